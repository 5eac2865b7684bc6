#!/bin/sh
# Renders a small sample zoom sequence and runs every program on it.
# usage: demo.sh bin-dir out-dir
# With netpbm's pnmtopng on the PATH, every image is also written as PNG;
# without it the demo still makes every other image.
set -eu
bin=$1
out=$2
mkdir -p "$out"

# Six frames of 640 x 360, each twice the extent of the one before; the
# colouring tools show the deepest, zoom-0000.zel.
"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/zoom" 6
frame=$out/zoom-0000.zel

"$bin/zel-stretch" "$frame" "$out/stretch.pgm"
"$bin/zel-pseudo-de" "$frame" "$out/pseudo-de.pgm"
"$bin/zel-histogram" "$frame" "$out/histogram.pgm"
"$bin/zel-histogram" "$frame" "$out/histogram-3.pgm" 3
"$bin/zel-rainbow" "$frame" "$out/rainbow.ppm"
"$bin/zel-expmap" 6 "$out/zoom.txt" "$out/expmap.pgm" 2> "$out/expmap.txt"
"$bin/zel-resize" "$frame" 1280 720 "$out/resized.zel"
"$bin/zel-pseudo-de" "$out/resized.zel" "$out/resized-pseudo-de.pgm"
"$bin/zel-to-mmit" "$frame" "$out/zoom-0000.mmit"
(cd "$out" && "$bin/zel-info" -s zoom-*.zel > info.txt)

if command -v pnmtopng > /dev/null; then
	for image in "$out"/*.pgm "$out"/*.ppm; do
		pnmtopng "$image" > "${image%.*}.png"
	done
fi

echo "The images are in $out:"
for image in "$out"/*.pgm "$out"/*.ppm "$out"/*.png; do
	[ ! -e "$image" ] || echo "${image##*/}"
done
echo "The report of zel-expmap is in $out/expmap.txt,"
echo "what zel-info says about the frames in $out/info.txt."
