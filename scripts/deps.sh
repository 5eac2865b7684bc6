#!/bin/sh
# Installs from Debian's packages what a job needs and this machine lacks;
# packages already installed are left as they are.
#
#   demo      build the programs and run them on a rendered sample (the default)
#   test      build everything and run every test
#   package   build the Debian packages and check them
#   ci        all that continuous integration runs: the above, the sanitizers and the fuzzer
#   bench     the benchmark and the peers it compares with
#
# Run as root, or as a user who may use sudo.  Without either it names the
# missing packages and how to install them as root, and exits 1.
# usage: scripts/deps.sh [job ...]
set -eu

# The packages of one job, each job adding to the one before it; zlib
# compresses PNG images, libpng reads the keyframes of zel-zoom.
demo="cmake ninja-build g++ zlib1g-dev libpng-dev"
# The tests: GoogleTest; groff and man for the manual pages; pkg-config and
# make for the examples that build against the installed library; what the
# README's recipes call (netpbm and ImageMagick for PNG, GNU parallel and
# rsync, NumPy for reading mmit files in Python).
test="$demo libgtest-dev groff-base man-db pkgconf make netpbm imagemagick parallel rsync python3-numpy"
# CPack's Debian packages look at the programs with file and dpkg-shlibdeps.
package="$test dpkg-dev file"
# The fuzzer is clang's.
ci="$package clang libclang-rt-14-dev"
bench="$demo netpbm hyperfine time python3 libvips-tools python3-opencv"

packages=
for job in "${@:-demo}"; do
	case $job in
	demo) packages="$packages $demo" ;;
	test) packages="$packages $test" ;;
	package) packages="$packages $package" ;;
	ci) packages="$packages $ci" ;;
	bench) packages="$packages $bench" ;;
	*)
		echo "usage: $0 [demo | test | package | ci | bench] ..." >&2
		exit 1
		;;
	esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
	echo "$0: not a Debian system; install these or their like yourself:$packages" >&2
	exit 0
fi
missing=
for p in $packages; do
	case " $missing " in *" $p "*) continue ;; esac
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

install="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -eq 0 ]; then
	sh -c "$install"
elif command -v sudo >/dev/null 2>&1; then
	echo "$0: installing$missing through sudo" >&2
	sudo sh -c "$install"
else
	echo "$0: these packages are missing:$missing" >&2
	echo "Install them as root, for instance with" >&2
	echo "    su -c '$install'" >&2
	echo "or run $0 as root." >&2
	exit 1
fi
