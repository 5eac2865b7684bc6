#!/bin/sh
# Installs what building, testing, fuzzing and benchmarking need, from
# Debian's packages.  Run as root; already-installed packages are left as
# they are.
set -eu

# Building and testing; clang for the fuzzer.
packages="cmake ninja-build g++ libgtest-dev clang libclang-rt-14-dev"
# zlib for the compression of PNG images.
packages="$packages zlib1g-dev"
# The manual pages and the Debian packages.
packages="$packages groff-base man-db dpkg-dev pkgconf"
# What the examples of the README and the manual pages call: netpbm and
# ImageMagick for PNG, GNU parallel (and rsync, with which it sends frames
# to other hosts), NumPy for reading mmit files in Python.
packages="$packages netpbm imagemagick parallel rsync python3-numpy"
# The benchmark, and the peers it compares zel-resize with where installed.
if [ "${1-}" = bench ]; then
	packages="$packages hyperfine time python3 libvips-tools python3-opencv"
fi

missing=
for p in $packages; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends $missing ||
	{ apt-get update && apt-get install -y --no-install-recommends $missing; }
