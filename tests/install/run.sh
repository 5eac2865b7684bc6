#!/bin/sh
# Installs the build into a temporary prefix and checks what a user finds
# there: every program with its manual page, the licence, and the library,
# built into a C program by a C-only CMake project and by a plain compiler
# call with pkg-config, and into a C++ program.
# usage: run.sh build-dir source-dir [c-flags [cxx-flags [link-flags]]]
set -eu
build=$1
source=$2
cflags=${3-}
cxxflags=${4-}
ldflags=${5-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# An installed program runs from the prefix.
status=0
"$prefix/bin/zel-stretch" 2>"$scratch/usage" || status=$?
[ "$status" -eq 1 ] || fail "zel-stretch without arguments exited $status"
grep -q "^usage: $prefix/bin/zel-stretch input.zel output.pgm\$" "$scratch/usage" ||
	fail "zel-stretch printed: $(cat "$scratch/usage")"

# Every program has its manual page, which man finds under the prefix as it
# will under /usr/local.
for tool in zel-stretch zel-pseudo-de zel-histogram zel-rainbow zel-expmap zel-zoom zel-resize zel-to-mmit \
	zel-info zel-render; do
	[ -x "$prefix/bin/$tool" ] || fail "$tool is not installed"
	[ -f "$prefix/share/man/man1/$tool.1.gz" ] || fail "no manual page for $tool"
done
[ -f "$prefix/share/man/man5/zel.5.gz" ] || fail "no manual page zel(5)"
if command -v man >/dev/null; then
	found=$(MANPATH="$prefix/share/man" man -w zel-expmap)
	[ "$found" = "$prefix/share/man/man1/zel-expmap.1.gz" ] || fail "man -w zel-expmap: $found"
	found=$(MANPATH="$prefix/share/man" man -w 5 zel)
	[ "$found" = "$prefix/share/man/man5/zel.5.gz" ] || fail "man -w 5 zel: $found"
	# A function's name leads to the page of its group.
	found=$(MANPATH="$prefix/share/man" man -w zel_key)
	[ "$found" = "$prefix/share/man/man3/zel_get.3.gz" ] || fail "man -w zel_key: $found"
fi
cmp -s "$prefix/share/doc/varnel/LICENSE" "$source/LICENSE" || fail "the licence is not installed"

# A C program of someone else's builds against the installed library, the
# shared and the static one, once with CMake in a project that enables C
# alone ...
for kind in shared static; do
	target=varnel::varnel
	[ "$kind" = shared ] || target=varnel::static
	cmake -S "$source/tests/install/consumer" -B "$scratch/c-$kind" -G Ninja \
		-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DVARNEL_TARGET=$target \
		-DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
	cmake --build "$scratch/c-$kind" >"$scratch/log" ||
		{ cat "$scratch/log"; fail "the C consumer does not build with the $kind library"; }
done
readelf -d "$scratch/c-shared/consumer" | grep -q 'NEEDED.*\[libvarnel\.so\.0\]' ||
	fail "the consumer of the shared library does not load libvarnel.so.0"
! readelf -d "$scratch/c-static/consumer" | grep -q 'NEEDED.*libvarnel' ||
	fail "the consumer of the static library loads the shared one"

# ... once with pkg-config and a plain compiler call, to the shared library
# (found where it was installed, as ldconfig finds it in /usr) and, where
# the compiler may link a whole program statically (not with the
# sanitizers), with pkg-config --static ...
command -v pkg-config >/dev/null || fail "pkg-config is not installed (scripts/deps.sh test installs it)"
pc=$(find "$prefix" -name varnel.pc)
[ -n "$pc" ] || fail "varnel.pc is not installed"
export PKG_CONFIG_PATH="${pc%/varnel.pc}"
[ "$(pkg-config --variable=prefix varnel)" = "$prefix" ] || fail "varnel.pc names another prefix"
libdir=$(pkg-config --variable=libdir varnel)
pc_consumers=
for program in main clash; do
	# shellcheck disable=SC2046,SC2086
	cc $cflags -o "$scratch/pc-$program" "$source/tests/install/consumer/$program.c" \
		$(pkg-config --cflags --libs varnel) -Wl,-rpath,"$libdir" $ldflags
	case "$cflags $ldflags" in
	*-fsanitize*) ;;
	*)
		# shellcheck disable=SC2046,SC2086
		cc $cflags -static -o "$scratch/pc-static-$program" "$source/tests/install/consumer/$program.c" \
			$(pkg-config --static --cflags --libs varnel) $ldflags
		pc_consumers="$pc_consumers $scratch/pc-static-$program"
		;;
	esac
done

# ... and as C++, which the C++ compiler links with its own runtime, as it
# is told: here statically, which a libstdc++ named by the package would
# undo.
cmake -S "$source/tests/install/consumer-cxx" -B "$scratch/cxx" -G Ninja \
	-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags -static-libstdc++" >/dev/null
cmake --build "$scratch/cxx" >"$scratch/log" || { cat "$scratch/log"; fail "the C++ consumer does not build"; }
if readelf -d "$scratch/cxx/consumer" | grep -q 'NEEDED.*libstdc++'; then
	fail "the C++ consumer links libstdc++ as a shared library although it asked for it statically"
fi

# Each writes a field and reads it back; the installed zel-info reads it
# too.  The programs with their own out_open, big_alloc and pool_for link,
# and the library still uses its own.
for consumer in "$scratch"/c-*/consumer "$scratch/pc-main" "$scratch/cxx/consumer" \
	"$scratch"/c-*/clash "$scratch/pc-clash" $pc_consumers; do
	rm -f "$scratch/f.zel"
	out=$("$consumer" "$scratch/f.zel") || fail "$consumer failed"
	case $consumer in
	*clash)
		[ "$out" = "5.75 1 1 2" ] || fail "$consumer, with names of the library's insides, printed: $out"
		continue
		;;
	esac
	[ "$out" = "5.75 100 #ff8000 ENOENT" ] || fail "$consumer printed: $out"
	out=$("$prefix/bin/zel-info" "$scratch/f.zel")
	[ "$out" = "$scratch/f.zel: width 2 height 1 maxiter 100 keys 1 iterdiv 1" ] ||
		fail "zel-info printed: $out"
done

# Every call of the headers, as they describe it, with the shared and the
# static library, and built by clang too where it is (and no sanitizer,
# whose runtime is the C++ compiler's, is in the flags).
every="$scratch/c-shared/every_call $scratch/c-static/every_call"
case "$cflags $ldflags" in
*-fsanitize*) ;;
*)
	if command -v clang >/dev/null; then
		# shellcheck disable=SC2046,SC2086
		clang -std=c99 -pedantic -Wall -Wextra -Werror $cflags -o "$scratch/clang-every_call" \
			"$source/tests/install/consumer/every_call.c" $(pkg-config --cflags --libs varnel) \
			-Wl,-rpath,"$libdir" $ldflags || fail "every_call.c does not build with clang"
		every="$every $scratch/clang-every_call"
	fi
	;;
esac
count=0
for program in $every; do
	count=$((count + 1))
	out=$("$program" "$scratch/every-$count") || fail "$program: $out"
	case $out in
	"every call: "[0-9]*" checks passed") ;;
	*) fail "$program printed: $out" ;;
	esac
done
# The Python module from the prefix, with the shared library beside it,
# where a python3 with NumPy is.
module=$(find "$prefix" -path '*/varnel/__init__.py')
[ -n "$module" ] || fail "the Python module is not installed"
for python in /usr/bin/python3 python3; do
	"$python" -c 'import numpy' 2>/dev/null || continue
	rm -f "$scratch/py.zel"
	"$scratch/c-shared/consumer" "$scratch/py.zel" >/dev/null
	# A library built with the sanitizers needs their runtimes loaded ahead
	# of it in a python3 that has none; python3 itself leaks by design.
	preload=$(ldd "$libdir/libvarnel.so.0" | awk '/lib(asan|ubsan|tsan)\.so/ { printf "%s ", $3 }')
	out=$(cd "$scratch" && PYTHONPATH="${module%/varnel/__init__.py}" LD_PRELOAD="$preload" \
		ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" "$python" -B -c '
import os, sys, varnel
f = varnel.load(sys.argv[1])
print(os.path.realpath(varnel._lib._name), f.values.tolist()[:2], f.keys)' "$scratch/py.zel")
	[ "$out" = "$(realpath "$libdir/libvarnel.so.0") [[5.75], [100.0]] [(255, 128, 0)]" ] ||
		fail "the installed Python module printed: $out"
	break
done
echo "install test passed"
