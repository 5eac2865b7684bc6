#!/bin/sh
# Renders a small sample field and zoom sequence and runs the tools on them.
# usage: demo.sh bin-dir out-dir
set -eu
bin=$1
out=$2
mkdir -p "$out"

"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/sample.zel"
"$bin/zel-stretch" "$out/sample.zel" "$out/stretch.pgm"

"$bin/zel-render" 640 360 -0.7436447860 0.1318252536 0.0001 1200 "$out/zoom" 6
"$bin/zel-expmap" 6 "$out/zoom.txt" "$out/expmap.pgm"

echo "demo images are in $out:"
ls "$out"
