#!/bin/sh
# Renders a small sample zoom sequence and runs every program on it.
# usage: demo.sh bin-dir out-dir
# Every image is written twice, as PGM or PPM and, by its name, as PNG.
set -eu
bin=$1
out=$2
mkdir -p "$out"

# Six frames of 640 x 360, each twice the extent of the one before; the
# colouring tools show the deepest, zoom-0000.zel.
"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/zoom" 6
frame=$out/zoom-0000.zel

"$bin/zel-resize" "$frame" 1280 720 "$out/resized.zel"
for grey in pgm png; do
	colour=ppm
	[ "$grey" = pgm ] || colour=$grey
	"$bin/zel-stretch" "$frame" "$out/stretch.$grey"
	"$bin/zel-pseudo-de" "$frame" "$out/pseudo-de.$grey"
	"$bin/zel-histogram" "$frame" "$out/histogram.$grey"
	"$bin/zel-histogram" "$frame" "$out/histogram-3.$grey" 3
	"$bin/zel-rainbow" "$frame" "$out/rainbow.$colour"
	"$bin/zel-expmap" 6 "$out/zoom.txt" "$out/expmap.$grey" 2> "$out/expmap.txt"
	"$bin/zel-pseudo-de" "$out/resized.zel" "$out/resized-pseudo-de.$grey"
done
"$bin/zel-to-mmit" "$frame" "$out/zoom-0000.mmit"
(cd "$out" && "$bin/zel-info" -s zoom-*.zel > info.txt)

# With ffmpeg, a short video of the zoom from the rainbow colouring of every
# frame: the list of fields becomes the list of their images.
if command -v ffmpeg > /dev/null; then
	while read -r f; do "$bin/zel-rainbow" "$f" "${f%.zel}.ppm"; done < "$out/zoom.txt"
	sed 's/\.zel$/.ppm/' "$out/zoom.txt" > "$out/zoom-colours.txt"
	"$bin/zel-zoom" 24 640 360 "$out/zoom-colours.txt" - |
		ffmpeg -loglevel error -y -f image2pipe -framerate 24 -i - -pix_fmt yuv420p "$out/zoom.mp4"
fi

echo "The images are in $out:"
for image in "$out"/*.pgm "$out"/*.ppm "$out"/*.png; do
	[ ! -e "$image" ] || echo "${image##*/}"
done
echo "The report of zel-expmap is in $out/expmap.txt,"
echo "what zel-info says about the frames in $out/info.txt."
if [ -f "$out/zoom.mp4" ]; then
	echo "The zoom video is $out/zoom.mp4."
fi
