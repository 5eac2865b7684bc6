#!/bin/sh
# Checks the Debian packages in a folder: varnel with every program and
# manual page, libvarnel0 with the shared library in the multiarch folder,
# its symbols and its shlibs, libvarnel-dev with the headers, the library's
# manual pages, the static library, the link to the shared one, the CMake
# package and varnel.pc, python3-varnel with the Python module that finds
# that library; each with its copyright file, changelog and long
# description, and the manual pages compressed.  With --install (as root,
# on a machine without varnel) it also installs them with dpkg -i, runs the
# installed programs and the Python module, asks man for their pages,
# builds C programs against the installed library, shared and static, and
# removes them again.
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
lib=$(ls "$dir"/libvarnel0_*.deb)
python=$(ls "$dir"/python3-varnel_*.deb)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT

# has deb path...: the package holds every path; lacks deb path...: none.
has() {
	deb=$1
	shift
	for f in "$@"; do
		dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -x "$f" >/dev/null || fail "$deb lacks $f"
	done
}
lacks() {
	deb=$1
	shift
	for f in "$@"; do
		! dpkg-deb -c "$deb" | awk '{ print $6 }' | grep "^$f" >/dev/null || fail "$deb holds $f"
	done
}

programs="zel-stretch zel-pseudo-de zel-histogram zel-rainbow zel-expmap zel-zoom zel-resize zel-to-mmit zel-info zel-render"
for p in $programs; do
	has "$tools" "./usr/bin/$p" "./usr/share/man/man1/$p.1.gz"
done
has "$tools" ./usr/share/man/man5/zel.5.gz
lacks "$tools" ./usr/include/ ./usr/lib/ ./usr/share/man/man3/
has "$lib" "./usr/lib/$arch/libvarnel.so.0" "./usr/lib/$arch/libvarnel.so.0.1.0"
lacks "$lib" ./usr/bin/ ./usr/include/ "./usr/lib/$arch/libvarnel.a" \
	"./usr/lib/$arch/cmake/" "./usr/lib/$arch/pkgconfig/"
has "$dev" ./usr/include/varnel/zel.h ./usr/include/varnel/pgm.h \
	"./usr/lib/$arch/libvarnel.a" "./usr/lib/$arch/libvarnel.so" \
	"./usr/lib/$arch/cmake/varnel/varnelConfig.cmake" \
	"./usr/lib/$arch/cmake/varnel/varnelTargets.cmake" "./usr/lib/$arch/pkgconfig/varnel.pc"
# The library's pages, and a function's name linking to the page of its group.
has "$dev" ./usr/share/man/man3/varnel.3.gz ./usr/share/man/man3/zel_load.3.gz \
	./usr/share/man/man3/zel_get.3.gz ./usr/share/man/man3/zel_create.3.gz \
	./usr/share/man/man3/zel_resampler_create.3.gz ./usr/share/man/man3/pgm_alloc.3.gz
dpkg-deb -c "$dev" | grep ' \./usr/share/man/man3/zel_key\.3\.gz -> zel_get\.3\.gz$' >/dev/null ||
	fail "$dev has no zel_key(3) leading to zel_get(3)"
lacks "$dev" ./usr/bin/ ./usr/share/man/man1/ ./usr/share/man/man5/ ./usr/lib/libvarnel.a \
	"./usr/lib/$arch/libvarnel.so.0"

# The links, the library's name and exports, and what tells dpkg-shlibdeps
# and ldconfig of it.
dpkg-deb -x "$lib" "$scratch/lib"
dpkg-deb -x "$dev" "$scratch/dev"
[ "$(readlink "$scratch/lib/usr/lib/$arch/libvarnel.so.0")" = libvarnel.so.0.1.0 ] ||
	fail "$lib: libvarnel.so.0 does not lead to libvarnel.so.0.1.0"
[ "$(readlink "$scratch/dev/usr/lib/$arch/libvarnel.so")" = libvarnel.so.0 ] ||
	fail "$dev: libvarnel.so does not lead to libvarnel.so.0"
readelf -d "$scratch/lib/usr/lib/$arch/libvarnel.so.0.1.0" | grep -q 'SONAME.*\[libvarnel\.so\.0\]' ||
	fail "$lib: the library is not named libvarnel.so.0"
dpkg-deb -e "$lib" "$scratch/lib-control"
sh "$here/symbols.sh" "$scratch/lib/usr/lib/$arch/libvarnel.so.0.1.0" "$scratch/dev/usr/lib/$arch/libvarnel.a" \
	"$scratch/lib-control/symbols" >/dev/null || fail "$lib: the exports are not those of its symbols file"
[ "$(head -n 1 "$scratch/lib-control/symbols")" = "libvarnel.so.0 libvarnel0 #MINVER#" ] ||
	fail "$lib: the symbols file is not that of libvarnel.so.0"
grep -qx "libvarnel 0 libvarnel0 (>= $(dpkg-deb -f "$lib" Version))" "$scratch/lib-control/shlibs" ||
	fail "$lib: no shlibs line for libvarnel.so.0"
grep -q ldconfig "$scratch/lib-control/postinst" || fail "$lib: installing it runs no ldconfig"
# What each needs: the programs are linked statically; the development
# files need the library of their very version.
dpkg-deb -f "$tools" Depends | grep -qv libvarnel || fail "$tools depends on the library"
dpkg-deb -f "$dev" Depends | grep -q "libvarnel0 (= $(dpkg-deb -f "$lib" Version))" ||
	fail "$dev does not depend on its libvarnel0"
dpkg-deb -f "$lib" Depends | grep -q 'libstdc++6' || fail "$lib does not depend on the C++ runtime"

# The Python module, which finds the library of libvarnel0 where that
# package puts it.
module=./usr/lib/python3/dist-packages/varnel
has "$python" "$module/__init__.py" "$module/_library.py"
lacks "$python" ./usr/bin/ ./usr/include/ "./usr/lib/$arch/"
dpkg-deb -x "$python" "$scratch/python"
relative=$(sed -n 's/^relative = "\(.*\)"$/\1/p' "$scratch/python/$module/_library.py")
target=$(cd "$scratch/python/$module" && realpath -m "$relative")
[ "$target" = "$(realpath -m "$scratch/python/usr/lib/$arch/libvarnel.so.0")" ] ||
	fail "$python looks for the library at $relative"
for need in "libvarnel0 (= $(dpkg-deb -f "$lib" Version))" python3 python3-numpy; do
	dpkg-deb -f "$python" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$need" || fail "$python does not depend on $need"
done
dpkg-deb -e "$python" "$scratch/python-control"
[ -x "$scratch/python-control/prerm" ] || fail "$python: its prerm is not executable"

for deb in "$tools" "$lib" "$dev" "$python"; do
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
echo "packages $tools, $lib, $dev and $python hold everything"

[ -n "$install" ] || exit 0

# Install both into this machine, use them as a user would, and remove them.
[ "$(id -u)" -eq 0 ] || fail "--install needs root"
for package in varnel libvarnel0 libvarnel-dev python3-varnel; do
	if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
		fail "$package is installed already; remove it first (dpkg -r $package)"
	fi
done
trap 'dpkg -r python3-varnel libvarnel-dev libvarnel0 varnel >/dev/null 2>&1 || true; cleanup' EXIT
dpkg -i "$tools" "$lib" "$dev" "$python" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }

cd "$scratch"
/usr/bin/zel-render 64 36 -0.75 0 3 100 f.zel
out=$(/usr/bin/zel-info f.zel)
[ "$out" = "f.zel: width 64 height 36 maxiter 100 keys 4 iterdiv 1" ] || fail "zel-info printed: $out"
/usr/bin/zel-stretch f.zel f.pgm
[ "$(head -c 12 f.pgm)" = "$(printf 'P5\n64 36\n255')" ] || fail "zel-stretch wrote no image"
for page in 1:zel-info 1:zel-render 5:zel 3:varnel 3:zel_load; do
	found=$(man -w "${page%%:*}" "${page#*:}")
	[ "$found" = "/usr/share/man/man${page%%:*}/${page#*:}.${page%%:*}.gz" ] || fail "man -w $page: $found"
done

# The library, in C, with pkg-config and with CMake, shared and static; the
# program with names of the library's insides too.
# shellcheck disable=SC2046
cc -o pc-consumer "$here/consumer/main.c" $(pkg-config --cflags --libs varnel)
# shellcheck disable=SC2046
cc -static -o pc-static-consumer "$here/consumer/main.c" $(pkg-config --static --cflags --libs varnel)
cmake -S "$here/consumer" -B cmake-shared -G Ninja >/dev/null
cmake --build cmake-shared >/dev/null
cmake -S "$here/consumer" -B cmake-static -G Ninja -DVARNEL_TARGET=varnel::static >/dev/null
cmake --build cmake-static >/dev/null
for consumer in ./pc-consumer ./pc-static-consumer ./cmake-shared/consumer ./cmake-static/consumer; do
	out=$("$consumer" g.zel)
	[ "$out" = "5.75 100 #ff8000 ENOENT" ] || fail "$consumer printed: $out"
done
for consumer in ./cmake-shared/clash ./cmake-static/clash; do
	out=$("$consumer" g.zel)
	[ "$out" = "5.75 1 1 2" ] || fail "$consumer printed: $out"
done

# The Python module with Debian's python3, on the field rendered above.
out=$(/usr/bin/python3 -c 'import varnel; f = varnel.load("f.zel"); print(f.width, f.height, f.maxiter, f.values.shape)')
[ "$out" = "64 36 100 (64, 36)" ] || fail "the Python module printed: $out"

dpkg -r python3-varnel libvarnel-dev libvarnel0 varnel >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r failed"; }
[ ! -e /usr/bin/zel-info ] && [ ! -e "/usr/lib/$arch/libvarnel.a" ] && [ ! -e "/usr/lib/$arch/libvarnel.so.0" ] &&
	[ ! -e /usr/lib/python3/dist-packages/varnel ] ||
	fail "dpkg -r left files behind"
echo "packages installed, used and removed"
