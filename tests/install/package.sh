#!/bin/sh
# Checks the Debian package: every program, its manual page, the format
# page, the library, its headers and its CMake package.  usage: package.sh deb
set -eu
deb=$1
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for tool in zel-stretch zel-pseudo-de zel-histogram zel-rainbow zel-expmap zel-resize zel-to-mmit; do
	for f in ./usr/bin/$tool ./usr/share/man/man1/$tool.1; do
		echo "$contents" | grep -qx "$f" || { echo "$deb lacks $f"; exit 1; }
	done
done
for f in ./usr/share/man/man5/zel.5 ./usr/lib/libvarnel.a ./usr/include/varnel/zel.h \
	./usr/include/varnel/pgm.h ./usr/lib/cmake/varnel/varnelConfig.cmake; do
	echo "$contents" | grep -qx "$f" || { echo "$deb lacks $f"; exit 1; }
done
echo "package $deb holds everything"
