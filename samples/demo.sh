#!/bin/sh
# Renders a small sample field and zoom sequence and runs the tools on them.
# usage: demo.sh bin-dir out-dir
set -eu
bin=$1
out=$2
mkdir -p "$out"

"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/sample.zel"
"$bin/zel-stretch" "$out/sample.zel" "$out/stretch.pgm"
"$bin/zel-resize" "$out/sample.zel" 1280 720 "$out/resized.zel"
"$bin/zel-stretch" "$out/resized.zel" "$out/resized-stretch.pgm"
"$bin/zel-to-mmit" "$out/sample.zel" "$out/sample.mmit"

"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/zoom" 6
"$bin/zel-expmap" 6 "$out/zoom.txt" "$out/expmap.pgm"

echo "demo images are in $out:"
ls "$out"
