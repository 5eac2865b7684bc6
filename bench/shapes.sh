#!/bin/sh
# The peak memory of every program on fields of one row and of one column,
# against the sizes of its input and its output, so that the bound
#   peak <= input + output + a small term that does not grow with one
#   dimension alone
# can be read off: the last column is peak - (input + output).
#
# usage: bench/shapes.sh [bin-dir] [N]   (default build/release/bin, N = 10000000)
# Needs GNU time (/usr/bin/time).  Fields and outputs go to $BENCH_DIR
# (default /tmp/varnel-bench).  zel-expmap gets a list of two frames of
# N / 10 points; a strip from a frame of one column is enormous (1 x M gives
# about M x M / 4 bytes), so it writes to /dev/null and is stopped after
# $SHAPES_EXPMAP_SECONDS (10) seconds, by when its memory has settled (status
# 124 then).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/release/bin}" && pwd)
n=${2:-10000000}
work=${BENCH_DIR:-/tmp/varnel-bench}/shapes
mkdir -p "$work"
m=$((n / 10))

# render W H PATH: a sample field of that shape, made once.
render() {
	[ -f "$3" ] || "$bin/zel-render" "$1" "$2" -0.743643887037151 0.131825904205330 0.00003 200 "$3" >/dev/null
}
render 1 "$n" "$work/1x$n.zel"
render "$n" 1 "$work/${n}x1.zel"
render 1 "$m" "$work/1x$m.zel"
render "$m" 1 "$work/${m}x1.zel"
render 100 100 "$work/100x100.zel"

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

printf '%-16s %-12s %6s %10s %9s %10s %12s\n' program shape status "peak MiB" "in MiB" "out MiB" "peak-in-out"
# run NAME SHAPE INPUT-BYTES OUTPUT COMMAND...: the peak of one run.
run() {
	name=$1 shape=$2 inbytes=$3 out=$4
	shift 4
	rm -f "$out"
	status=0
	/usr/bin/time -o "$work/time" -f %M "$@" >/dev/null 2>&1 || status=$?
	peak=$(tail -n 1 "$work/time")
	outbytes=0
	[ -f "$out" ] && outbytes=$(wc -c < "$out")
	printf '%-16s %-12s %6s %10s %9s %10s %12s\n' "$name" "$shape" "$status" "$(mib $((peak * 1024)))" \
		"$(mib "$inbytes")" "$(mib "$outbytes")" "$(mib $((peak * 1024 - inbytes - outbytes)))"
	rm -f "$out"
}

for shape in "1x$n" "${n}x1"; do
	in=$work/$shape.zel
	size=$(wc -c < "$in")
	run zel-stretch "$shape" "$size" "$work/out.pgm" "$bin/zel-stretch" "$in" "$work/out.pgm"
	run zel-pseudo-de "$shape" "$size" "$work/out.pgm" "$bin/zel-pseudo-de" "$in" "$work/out.pgm"
	run "zel-histogram 1" "$shape" "$size" "$work/out.pgm" "$bin/zel-histogram" "$in" "$work/out.pgm"
	run "zel-histogram 3" "$shape" "$size" "$work/out.pgm" "$bin/zel-histogram" "$in" "$work/out.pgm" 3
	run zel-rainbow "$shape" "$size" "$work/out.ppm" "$bin/zel-rainbow" "$in" "$work/out.ppm"
	run zel-to-mmit "$shape" "$size" "$work/out.mmit" "$bin/zel-to-mmit" "$in" "$work/out.mmit"
	run zel-info "$shape" "$size" "$work/none" "$bin/zel-info" "$in"
	# The same field resized to its own shape, and a small field resized to it.
	w=${shape%x*} h=${shape#*x}
	run zel-resize "$shape" "$size" "$work/out.zel" "$bin/zel-resize" "$in" "$w" "$h" "$work/out.zel"
	small=$(wc -c < "$work/100x100.zel")
	run zel-resize "100x100>$shape" "$small" "$work/out.zel" "$bin/zel-resize" "$work/100x100.zel" "$w" "$h" "$work/out.zel"
done
for shape in "1x$m" "${m}x1"; do
	in=$work/$shape.zel
	printf '%s\n%s\n' "$in" "$in" > "$work/$shape.txt"
	run zel-expmap "2 x $shape" "$(wc -c < "$in")" "$work/none" \
		timeout "${SHAPES_EXPMAP_SECONDS:-10}" "$bin/zel-expmap" 2 "$work/$shape.txt" /dev/null
done
