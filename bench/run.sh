#!/bin/sh
# Times every program on a 3840 x 2160 field against the machine's limit
# (bench-limit: the input mapped, the passes the program needs over it, the
# output made in pieces on the same threads and written into a reserved
# temporary), at 1, 2 and 4 threads and on every processor of the
# affinity, and reads the peak memory of each.  Then, where installed, the
# peers on upsampling, a batch of frames through xargs -P, a zoom video
# from 4K keyframes, and the image programs writing PNG against their
# Netpbm piped through netpbm's pnmtopng.
#
# usage: bench/run.sh [bin-dir]    (default build/release/bin)
# The processors are those of the affinity: taskset -c 0,1 bench/run.sh
# measures on two.  Needs python3; the peers need libvips-tools and
# python3-opencv, the batch xargs (scripts/deps.sh bench installs them),
# the video's comparison ffmpeg (skipped without it).
# Fields and outputs go to $BENCH_DIR (default /tmp/varnel-bench); the
# rounds per measurement are $BENCH_RUNS (11).  BENCH_PARTS selects parts
# among "programs peers batch zoom png" (all by default).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/release/bin}" && pwd)
work=${BENCH_DIR:-/tmp/varnel-bench}
parts=${BENCH_PARTS:-programs peers batch zoom png}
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

# measure NAME PASSES OUTPUT COMMAND...: the program on the 3840 x 2160
# field, against the limit making PASSES passes over it.
measure() {
	name=$1
	passes=$2
	out=$3
	shift 3
	python3 "$here/measure.py" "$bin" "$results" "$name" "$passes" "$out" "$work/in.list" -- "$@"
}

case " $parts " in *" programs "*)
	: > "$results"
	measure zel-stretch 2 "$work/stretch.pgm" "$bin/zel-stretch" "$in" "$work/stretch.pgm"
	measure zel-pseudo-de 1 "$work/pseudo-de.pgm" "$bin/zel-pseudo-de" "$in" "$work/pseudo-de.pgm"
	measure "zel-histogram 1" 2 "$work/histogram.pgm" "$bin/zel-histogram" "$in" "$work/histogram.pgm"
	measure "zel-histogram 3" 2 "$work/histogram3.pgm" "$bin/zel-histogram" "$in" "$work/histogram3.pgm" 3
	measure zel-rainbow 1 "$work/rainbow.ppm" "$bin/zel-rainbow" "$in" "$work/rainbow.ppm"
	measure zel-to-mmit 1 "$work/field.mmit" "$bin/zel-to-mmit" "$in" "$work/field.mmit"
	measure "zel-resize 1920x1080" 1 "$work/down.zel" "$bin/zel-resize" "$in" 1920 1080 "$work/down.zel"
	measure "zel-resize 7680x4320" 1 "$work/up.zel" "$bin/zel-resize" "$in" 7680 4320 "$work/up.zel"
	# An exponential map of a zoom sequence: 32 frames, each mapped whole by the limit.
	zoom=$work/zoom-1280x720
	field 1280 720 "$zoom" 32
	python3 "$here/measure.py" "$bin" "$results" "zel-expmap 32 frames" 1 "$work/expmap.pgm" "$zoom.txt" -- \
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

# A batch: 64 frames of 1920 x 1080 through zel-stretch and zel-rainbow,
# as many at once as there are processors, with the default threads and
# with one each, against the limit run the same way (one thread a frame),
# in frames per second; then the fixed cost of a run, on a 1 x 1 field,
# against /bin/true.
case " $parts " in *" batch "*)
	batch=$work/batch-1920x1080
	field 1920 1080 "$batch" 64
	frames=$(wc -l < "$batch.txt")
	echo
	echo "batch of $frames frames of 1920x1080, xargs -P $cpus, median of 3 runs, frames per second:"
	fps() { awk -v n="$frames" -v ms="$1" 'BEGIN { printf "%.1f", 1000 * n / ms }'; }
	"$bin/zel-stretch" "$batch-0000.zel" "$work/batch.pgm"
	bytes=$(wc -c < "$work/batch.pgm")
	limit=$(python3 "$here/peers.py" batch "$batch.txt" "$cpus" 1 "$bin/bench-limit" "$bytes" -p 2)
	for program in zel-stretch zel-rainbow; do
		for threads in default 1; do
			ms=$(python3 "$here/peers.py" batch "$batch.txt" "$cpus" "$threads" "$bin/$program")
			echo "  $program VARNEL_THREADS=$threads: $(fps "$ms") (limit $(fps "$limit"))"
		done
	done
	"$bin/zel-render" 1 1 -0.75 0.1 2.5 100 "$work/one.zel" >/dev/null
	true=$(python3 "$here/peers.py" fixed 101 /bin/true)
	for program in zel-stretch zel-histogram zel-rainbow; do
		ms=$(python3 "$here/peers.py" fixed 101 "$bin/$program" "$work/one.zel" "$work/one.out")
		echo "  fixed cost of $program on a 1 x 1 field: $ms ms (/bin/true $true ms)"
	done
	rm -f "$work/one.out" "$batch"-*.pgm
	;;
esac

# A zoom video as an artist makes one: 60 frames a doubling of 1920 x 1080
# from three rainbow keyframes of 3840 x 2160 (121 frames), zel-zoom alone
# into /dev/null, and then piped into ffmpeg encoding H.264 at its defaults:
# when the pipe runs at ffmpeg's pace, the frames come faster than ffmpeg
# encodes them.  One run each, in frames a second.
case " $parts " in *" zoom "*)
	keys=$work/keys-3840x2160
	field 3840 2160 "$keys" 3
	[ -f "$keys-colours.txt" ] || {
		while read -r f; do "$bin/zel-rainbow" "$f" "${f%.zel}.ppm"; done < "$keys.txt"
		sed 's/\.zel$/.ppm/' "$keys.txt" > "$keys-colours.txt"
	}
	# fps COMMAND: the frames a second of a run of the shell command.
	fps() {
		start=$(date +%s%N)
		sh -c "$1"
		end=$(date +%s%N)
		awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", 121 / (ns / 1e9) }'
	}
	zoom="\"$bin/zel-zoom\" 60 1920 1080 \"$keys-colours.txt\""
	echo
	echo "zoom video, 121 frames of 1920x1080 from 3840x2160 keyframes, on $cpus processors (frames a second):"
	echo "  zel-zoom: $(fps "$zoom /dev/null")"
	echo "  zel-zoom, VARNEL_THREADS=1: $(fps "VARNEL_THREADS=1 $zoom /dev/null")"
	if command -v ffmpeg >/dev/null 2>&1; then
		echo "  zel-zoom | ffmpeg libx264: $(fps "$zoom - | ffmpeg -loglevel error -y -f image2pipe -i - -c:v libx264 -pix_fmt yuv420p \"$work/zoom.mp4\"")"
		rm -f "$work/zoom.mp4"
	else
		echo "  ffmpeg: not installed"
	fi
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
