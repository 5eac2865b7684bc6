#!/bin/sh
# Times every tool on a 3840 x 2160 sample field against the floor of
# reading its input and writing its output, and reads its peak memory.
#
# usage: bench/run.sh [bin-dir]    (default build/release/bin)
# Needs hyperfine and GNU time (scripts/deps.sh bench).  The sample field
# and the outputs go to $BENCH_DIR (default /tmp/varnel-bench).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/release/bin}" && pwd)
work=${BENCH_DIR:-/tmp/varnel-bench}
runs=${BENCH_RUNS:-10}
mkdir -p "$work"

W=3840
H=2160
points=$((W * H))
in=$work/field-${W}x${H}.zel
[ -f "$in" ] || "$bin/zel-render" $W $H -0.7436447860 0.1318252536 0.00003 2000 "$in"

results=$work/results.txt
: > "$results"

# measure NAME OUTPUT-BYTES COMMAND...: the command against the floor of
# reading its input ($in) and writing OUTPUT-BYTES bytes.  Figures per point
# are per output point: $opoints when set, else the input's.
measure() {
	name=$1
	bytes=$2
	shift 2
	hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/$name.json" \
		-n floor "$bin/bench-floor $in $work/floor.out $bytes" \
		-n "$name" "$*" >/dev/null
	peak=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
	echo "$name $peak ${opoints:-$points}" >> "$results"
}

pgm_bytes=$((15 + points))

measure zel-stretch $pgm_bytes "$bin/zel-stretch" "$in" "$work/stretch.pgm"
measure zel-pseudo-de $pgm_bytes "$bin/zel-pseudo-de" "$in" "$work/pseudo-de.pgm"
measure zel-histogram $pgm_bytes "$bin/zel-histogram" "$in" "$work/histogram.pgm"
measure zel-histogram-d3 $pgm_bytes "$bin/zel-histogram" "$in" "$work/histogram-d3.pgm" 3
measure zel-rainbow $((17 + 3 * points)) "$bin/zel-rainbow" "$in" "$work/rainbow.ppm"

# A field of w x h points with the sample's four palette keys.
zel_bytes() { echo $((23 + 8 * $1 * $2 + 3 * 4)); }
measure zel-to-mmit $((8 + 8 * points)) "$bin/zel-to-mmit" "$in" "$work/field.mmit"
opoints=$((1920 * 1080))
measure zel-resize-down "$(zel_bytes 1920 1080)" "$bin/zel-resize" "$in" 1920 1080 "$work/down.zel"
opoints=$((7680 * 4320))
measure zel-resize-up "$(zel_bytes 7680 4320)" "$bin/zel-resize" "$in" 7680 4320 "$work/up.zel"
unset opoints
# zel-expmap streams a zoom sequence: 32 frames of 1920 x 1080 (531 MB on
# disk) and the first 8 of them, each against the floor of reading every
# frame whole, one after another, and writing the strip.  Its peak memory
# should be that of one field however many frames there are.
ZW=1920
ZH=1080
zoom=$work/zoom-${ZW}x${ZH}
[ -f "$zoom.txt" ] || "$bin/zel-render" $ZW $ZH -0.7436447860 0.1318252536 0.00003 2000 "$zoom" 32
head -n 8 "$zoom.txt" > "$zoom-8.txt"

# measure_frames NAME LIST: zel-expmap on every frame of LIST.
measure_frames() {
	name=$1
	list=$2
	n=$(wc -l < "$list")
	out=$work/$name.pgm
	"$bin/zel-expmap" "$n" "$list" "$out" 2>/dev/null
	bytes=$(wc -c < "$out")
	frames=$(tr '\n' ' ' < "$list")
	hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/$name.json" \
		-n floor "$bin/bench-floor ${frames%% *} $work/floor.out $bytes ${frames#* }" \
		-n "$name" "$bin/zel-expmap $n $list $out" >/dev/null
	peak=$(/usr/bin/time -f %M "$bin/zel-expmap" "$n" "$list" "$out" 2>&1 >/dev/null | tail -1)
	echo "$name $peak $((ZW * ZH))" >> "$results"
}

measure_frames zel-expmap-8 "$zoom-8.txt"
measure_frames zel-expmap-32 "$zoom.txt"

python3 "$here/report.py" "$work" "$results"
