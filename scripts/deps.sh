#!/bin/sh
# Installs what building, testing, fuzzing and benchmarking need, from
# Debian's packages.  Run as root (or through sudo); already-installed
# packages are left as they are.
set -eu

packages="cmake ninja-build g++ libgtest-dev clang libclang-rt-14-dev groff-base dpkg-dev"
if [ "${1-}" = bench ]; then
	packages="$packages hyperfine time python3"
fi

missing=
for p in $packages; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends $missing ||
	{ apt-get update && apt-get install -y --no-install-recommends $missing; }
