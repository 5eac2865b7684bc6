#!/bin/sh
# Installs the build into a temporary prefix, runs an installed program and
# its manual page, and builds a small program against the installed library
# with find_package.  usage: run.sh build-dir source-dir [c-flags [cxx-flags [link-flags]]]
set -eu
build=$1
source=$2
cflags=${3-}
cxxflags=${4-}
ldflags=${5-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# An installed program runs from the prefix.
status=0
"$prefix/bin/zel-stretch" 2>"$scratch/usage" || status=$?
[ "$status" -eq 1 ]
grep -q "^usage: $prefix/bin/zel-stretch input.zel output.pgm\$" "$scratch/usage"

# Every program has its manual page, which renders without warnings.
for page in "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man5/*.5; do
	[ -f "$page" ]
	warnings=$(groff -ww -z -t -man "$page" 2>&1)
	[ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done
for tool in zel-stretch zel-pseudo-de zel-histogram zel-rainbow zel-expmap zel-resize zel-to-mmit; do
	[ -x "$prefix/bin/$tool" ] || { echo "$tool is not installed"; exit 1; }
	[ -f "$prefix/share/man/man1/$tool.1" ] || { echo "no manual page for $tool"; exit 1; }
done
# man finds the pages under the prefix, as it will under /usr/local.
if command -v man >/dev/null; then
	[ "$(MANPATH="$prefix/share/man" man -w zel-expmap)" = "$prefix/share/man/man1/zel-expmap.1" ]
	[ "$(MANPATH="$prefix/share/man" man -w 5 zel)" = "$prefix/share/man/man5/zel.5" ]
fi

# Another program builds against the installed library and package.
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G Ninja \
	-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
	-DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
out=$("$scratch/consumer/consumer" "$scratch/f.zel")
[ "$out" = "5.75 100" ] || { echo "consumer printed: $out"; exit 1; }
echo "install test passed"
