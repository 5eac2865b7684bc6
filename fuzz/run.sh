#!/bin/sh
# Runs every fuzz target over its seed corpus and the inputs that once made
# it fail, then for a short while on new inputs.  Whatever fails is left in
# the build folder as <target>-crash-... (or -leak-, -timeout-, ...).
# usage: fuzz/run.sh build-dir [seconds-per-target]
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in zel_read_fuzz expmap_list_fuzz keyframe_read_fuzz zel_histogram_fuzz zel_rainbow_fuzz zel_resize_fuzz zel_expmap_fuzz; do
	bin="$build/fuzz/$target"
	seeds="$here/corpus/$target"
	crashers="$here/crashers/$target"
	[ -d "$crashers" ] || crashers=
	# Frame lists need lines past 3999 bytes; the other inputs are choices, few of them used.
	case $target in
	expmap_list_fuzz) max_len=12000 ;;
	*) max_len=4096 ;;
	esac
	echo "== $target: seed corpus"
	"$bin" -runs=0 "$seeds" $crashers
	echo "== $target: ${seconds}s of new inputs"
	mkdir -p "$scratch/$target"
	"$bin" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
		-artifact_prefix="$build/$target-" "$scratch/$target" "$seeds"
done
