#!/bin/sh
# Runs every fuzz target over its seed corpus and the inputs that once made
# it fail, then for a short while on new inputs.
# usage: fuzz/run.sh build-dir [seconds]
set -eu
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in zel_read_fuzz; do
	bin="$build/fuzz/$target"
	echo "== $target: seed corpus"
	"$bin" -runs=0 "$here/corpus" "$here/crashers"
	echo "== $target: ${seconds}s of new inputs"
	mkdir -p "$scratch/$target"
	"$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" "$scratch/$target" "$here/corpus"
done
