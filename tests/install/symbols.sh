#!/bin/sh
# Checks that the shared library and the archive to be installed offer the
# public names and nothing else: every name they define for a program to
# link is one of the symbols file of the libvarnel0 package, which lists the
# zel_* and pgm_* calls of the headers, and every name listed there is
# defined by both.
# usage: symbols.sh libvarnel.so libvarnel.a libvarnel0.symbols
set -eu
so=$1
archive=$2
symbols=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "symbols: $*"; exit 1; }

sed -n 's/^ \([^ @]*\).*/\1/p' "$symbols" | sort > "$scratch/listed"
grep -qv '^\(zel\|pgm\)_' "$scratch/listed" && fail "$symbols lists a name that is not public"
nm -D --defined-only "$so" | awk '{ print $NF }' | sort > "$scratch/so"
nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort > "$scratch/archive"
for lib in so archive; do
	if ! cmp -s "$scratch/listed" "$scratch/$lib"; then
		echo "symbols: the $lib defines (+) or lacks (-) against $symbols:"
		diff "$scratch/listed" "$scratch/$lib" | sed -n 's/^> /  + /p; s/^< /  - /p'
		exit 1
	fi
done
echo "symbols: $(wc -l < "$scratch/listed") public names, nothing else"
