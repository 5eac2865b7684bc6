#!/bin/sh
# Checks the two Debian packages in a folder: varnel with every program and
# manual page, libvarnel-dev with the headers, the static library in the
# multiarch folder, the CMake package and varnel.pc; each with its copyright
# file, changelog and long description, and the manual pages compressed.
# With --install (as root, on a machine without varnel) it also installs both
# with dpkg -i, runs the installed programs, asks man for their pages, builds
# C programs against the installed library, and removes both again.
# usage: package.sh [--install] folder
set -eu
install=
if [ "${1-}" = --install ]; then
	install=1
	shift
fi
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "package check: $*"; exit 1; }

tools=$(ls "$dir"/varnel_*.deb)
dev=$(ls "$dir"/libvarnel-dev_*.deb)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

# has deb path...: the package holds every path; lacks deb path...: none.
has() {
	deb=$1
	shift
	for f in "$@"; do
		dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -qx "$f" || fail "$deb lacks $f"
	done
}
lacks() {
	deb=$1
	shift
	for f in "$@"; do
		! dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -q "^$f" || fail "$deb holds $f"
	done
}

programs="zel-stretch zel-pseudo-de zel-histogram zel-rainbow zel-expmap zel-zoom zel-resize zel-to-mmit zel-info zel-render"
for p in $programs; do
	has "$tools" "./usr/bin/$p" "./usr/share/man/man1/$p.1.gz"
done
has "$tools" ./usr/share/man/man5/zel.5.gz
lacks "$tools" ./usr/include/ ./usr/lib/
has "$dev" ./usr/include/varnel/zel.h ./usr/include/varnel/pgm.h \
	"./usr/lib/$arch/libvarnel.a" "./usr/lib/$arch/cmake/varnel/varnelConfig.cmake" \
	"./usr/lib/$arch/cmake/varnel/varnelTargets.cmake" "./usr/lib/$arch/pkgconfig/varnel.pc"
lacks "$dev" ./usr/bin/ ./usr/share/man/ ./usr/lib/libvarnel.a

for deb in "$tools" "$dev"; do
	package=$(dpkg-deb -f "$deb" Package)
	has "$deb" "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.gz"
	dpkg-deb -x "$deb" "$scratch/root"
	grep -q "^Copyright (c) 2026 The varnel authors\$" "$scratch/root/usr/share/doc/$package/copyright" ||
		fail "$deb: the copyright file names no licence holder"
	grep -q "^MIT License\$" "$scratch/root/usr/share/doc/$package/copyright" ||
		fail "$deb: the copyright file holds no licence"
	# A summary line and a long description of several lines.
	lines=$(dpkg-deb -f "$deb" Description | wc -l)
	[ "$lines" -ge 4 ] || fail "$deb has no long description"
done
for page in "$scratch"/root/usr/share/man/man*/* "$scratch"/root/usr/share/doc/*/changelog.gz; do
	gzip -t "$page" 2>/dev/null || fail "$page is not compressed with gzip"
done
echo "packages $tools and $dev hold everything"

[ -n "$install" ] || exit 0

# Install both into this machine, use them as a user would, and remove them.
[ "$(id -u)" -eq 0 ] || fail "--install needs root"
for package in varnel libvarnel-dev; do
	if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
		fail "$package is installed already; remove it first (dpkg -r $package)"
	fi
done
trap 'dpkg -r libvarnel-dev varnel >/dev/null 2>&1 || true; cleanup' EXIT
dpkg -i "$tools" "$dev" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }

cd "$scratch"
/usr/bin/zel-render 64 36 -0.75 0 3 100 f.zel
out=$(/usr/bin/zel-info f.zel)
[ "$out" = "f.zel: width 64 height 36 maxiter 100 keys 4 iterdiv 1" ] || fail "zel-info printed: $out"
/usr/bin/zel-stretch f.zel f.pgm
[ "$(head -c 12 f.pgm)" = "$(printf 'P5\n64 36\n255')" ] || fail "zel-stretch wrote no image"
for page in 1:zel-info 1:zel-render 5:zel; do
	found=$(man -w "${page%%:*}" "${page#*:}")
	[ "$found" = "/usr/share/man/man${page%%:*}/${page#*:}.${page%%:*}.gz" ] || fail "man -w $page: $found"
done

# The library, in C, with pkg-config and with CMake.
# shellcheck disable=SC2046
cc -o pc-consumer "$here/consumer/main.c" $(pkg-config --cflags --libs varnel)
cmake -S "$here/consumer" -B cmake-consumer -G Ninja >/dev/null
cmake --build cmake-consumer >/dev/null
for consumer in ./pc-consumer ./cmake-consumer/consumer; do
	out=$("$consumer" g.zel)
	[ "$out" = "5.75 100" ] || fail "$consumer printed: $out"
done

dpkg -r libvarnel-dev varnel >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r failed"; }
[ ! -e /usr/bin/zel-info ] && [ ! -e "/usr/lib/$arch/libvarnel.a" ] || fail "dpkg -r left files behind"
echo "packages installed, used and removed"
