#!/bin/sh
# Times every program on a 3840 x 2160 field against the machine's limit
# (bench-limit: the input mapped, one pass over it, the output written in
# bands through the safe output) and the old floor (bench-floor: the input
# read into fresh memory), with one thread and with the default, and reads
# the peak memory of each.  Then, where installed, the peers on upsampling,
# a batch of frames through xargs -P, and the image programs writing PNG
# against their Netpbm piped through netpbm's pnmtopng.
#
# usage: bench/run.sh [bin-dir]    (default build/release/bin)
# The processors are those of the affinity: taskset -c 0,1 bench/run.sh
# measures on two.  Needs python3; the peers need libvips-tools and
# python3-opencv, the batch xargs (scripts/deps.sh bench installs them).
# Fields and outputs go to $BENCH_DIR (default /tmp/varnel-bench); the
# rounds per measurement are $BENCH_RUNS (11).  BENCH_PARTS selects parts
# among "programs peers batch png" (all by default).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/release/bin}" && pwd)
work=${BENCH_DIR:-/tmp/varnel-bench}
parts=${BENCH_PARTS:-programs peers batch png}
mkdir -p "$work"
cpus=$(nproc)

# field W H PATH [FRAMES]: a sample field (or a zoom sequence of FRAMES fields and PATH.txt), made once.
field() {
	if [ $# -gt 3 ]; then
		[ -f "$3.txt" ] || "$bin/zel-render" "$1" "$2" -0.743643887037151 0.131825904205330 0.00003 5000 "$3" "$4" >/dev/null
	else
		[ -f "$3" ] || "$bin/zel-render" "$1" "$2" -0.743643887037151 0.131825904205330 0.00003 5000 "$3" >/dev/null
	fi
}

in=$work/field-3840x2160.zel
field 3840 2160 "$in"
echo "$in" > "$work/in.list"
results=$work/results.jsonl

# measure NAME OUTPUT COMMAND...: the program on the 3840 x 2160 field.
measure() {
	name=$1
	out=$2
	shift 2
	python3 "$here/measure.py" "$bin" "$results" "$name" "$out" "$work/in.list" -- "$@"
}

case " $parts " in *" programs "*)
	: > "$results"
	measure zel-stretch "$work/stretch.pgm" "$bin/zel-stretch" "$in" "$work/stretch.pgm"
	measure zel-pseudo-de "$work/pseudo-de.pgm" "$bin/zel-pseudo-de" "$in" "$work/pseudo-de.pgm"
	measure "zel-histogram 1" "$work/histogram.pgm" "$bin/zel-histogram" "$in" "$work/histogram.pgm"
	measure "zel-histogram 3" "$work/histogram3.pgm" "$bin/zel-histogram" "$in" "$work/histogram3.pgm" 3
	measure zel-rainbow "$work/rainbow.ppm" "$bin/zel-rainbow" "$in" "$work/rainbow.ppm"
	measure zel-to-mmit "$work/field.mmit" "$bin/zel-to-mmit" "$in" "$work/field.mmit"
	measure "zel-resize 1920x1080" "$work/down.zel" "$bin/zel-resize" "$in" 1920 1080 "$work/down.zel"
	measure "zel-resize 7680x4320" "$work/up.zel" "$bin/zel-resize" "$in" 7680 4320 "$work/up.zel"
	# An exponential map of a zoom sequence: 32 frames, each read whole by the limit and the floor.
	zoom=$work/zoom-1280x720
	field 1280 720 "$zoom" 32
	python3 "$here/measure.py" "$bin" "$results" "zel-expmap 32 frames" "$work/expmap.pgm" "$zoom.txt" -- \
		"$bin/zel-expmap" 32 "$zoom.txt" "$work/expmap.pgm"
	python3 "$here/report.py" "$results"
	;;
esac

# The peers on upsampling by 2, on the same field as doubles: libvips
# (vips resize, bicubic, its default threads) from its own format, and
# OpenCV (cv2.resize, INTER_CUBIC, float64, its default threads) from an
# array of the values, timed inside Python from reading the values to
# writing the result, without the start of the interpreter.  zel-resize is
# timed as a whole program, reading and writing field files.
case " $parts " in *" peers "*)
	python=
	for p in python3 /usr/bin/python3; do
		if "$p" -c "import cv2, numpy" 2>/dev/null; then
			python=$p
			break
		fi
	done
	have_vips=
	command -v vips >/dev/null 2>&1 && have_vips=1
	if [ -z "$have_vips$python" ]; then
		echo "peers: neither libvips nor OpenCV installed (scripts/deps.sh bench)"
	else
		small=$work/field-3840x2160.zel
		large=$work/peer-7680x4320.zel
		[ -f "$large" ] || "$bin/zel-resize" "$small" 7680 4320 "$large"
		echo
		echo "upsampling by 2 on $cpus processors, median ms of ${BENCH_PEER_RUNS:-5} runs (ratio to zel-resize)"
		for from in "$small 3840 2160" "$large 7680 4320"; do
			set -- $from
			src=$1 w=$2 h=$3
			W=$((2 * w)) H=$((2 * h))
			"$bin/zel-to-mmit" "$src" "$work/peer.mmit"
			python3 "$here/peers.py" zel "$work/peer-out.zel" "$bin/zel-resize" "$src" $W $H "$work/peer-out.zel" > "$work/peer-zel.txt"
			zel=$(cat "$work/peer-zel.txt")
			line="${w}x${h} -> ${W}x${H}: zel-resize $zel"
			if [ -n "$have_vips" ]; then
				vips rawload "$work/peer.mmit" "$work/peer.v" $w $h 1 --offset 8 --format double
				v=$(python3 "$here/peers.py" vips "$work/peer-out.v" vips resize "$work/peer.v" "$work/peer-out.v" 2 --kernel cubic)
				line="$line, vips $v ($(echo "$v $zel" | awk '{printf "%.2f", $1 / $2}'))"
				rm -f "$work/peer.v" "$work/peer-out.v"
			fi
			if [ -n "$python" ]; then
				c=$("$python" "$here/peers.py" opencv "$work/peer.mmit" $w $h "$work/peer-out.raw")
				line="$line, OpenCV $c ($(echo "$c $zel" | awk '{printf "%.2f", $1 / $2}'))"
				rm -f "$work/peer-out.raw"
			fi
			echo "$line"
			rm -f "$work/peer.mmit" "$work/peer-out.zel"
		done
	fi
	;;
esac

# A batch: 64 frames of 1920 x 1080 through zel-stretch, as many at once as
# there are processors, with the default threads and with one each.
case " $parts " in *" batch "*)
	batch=$work/batch-1920x1080
	field 1920 1080 "$batch" 64
	echo
	echo "batch of 64 frames of 1920x1080 through zel-stretch, xargs -P $cpus, median of 3 runs:"
	for threads in default 1; do
		python3 "$here/peers.py" batch "$batch.txt" "$bin/zel-stretch" "$cpus" "$threads" > "$work/batch.txt"
		echo "  VARNEL_THREADS=$threads: $(cat "$work/batch.txt") ms"
	done
	;;
esac

# PNG: every image program writing PNG by the output's name, against the
# same program writing Netpbm, and that piped through pnmtopng (libpng at
# its default level, filters chosen row by row), on the 3840 x 2160 field
# and on the 32-frame strip, with the threads of the affinity.
case " $parts " in *" png "*)
	echo
	if ! command -v pnmtopng >/dev/null 2>&1; then
		echo "png: netpbm's pnmtopng is not installed (scripts/deps.sh)"
	else
		zoom=$work/zoom-1280x720
		field 1280 720 "$zoom" 32
		echo "PNG on $cpus processors, median ms of ${BENCH_PEER_RUNS:-5} paired runs:"
		echo "  program: Netpbm, PNG (cost over Netpbm), | pnmtopng (its time over PNG's); PNG size over pnmtopng's"
		for case in "zel-stretch IN OUT" "zel-pseudo-de IN OUT" "zel-histogram IN OUT" \
			"zel-histogram IN OUT 3" "zel-rainbow IN OUT" "zel-expmap 32 LIST OUT"; do
			set -- $case
			program=$1
			shift
			args=
			for a; do
				case $a in
				IN) a=$in ;;
				LIST) a=$zoom.txt ;;
				esac
				args="$args $a"
			done
			set -- $(python3 "$here/peers.py" png "$work/png" "$bin/$program" $args)
			printf '  %s: ' "$case"
			echo "$*" | awk '{ printf "%d, %d (+%d), %d (%.1fx); %.3f\n", $1, $2, $2 - $1, $3, $3 / $2, $4 / $5 }'
		done
	fi
	;;
esac
