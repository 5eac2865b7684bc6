#!/bin/sh
# Runs the tests of the Python module with a python3 that has NumPy (the
# first of those given, then python3 on the PATH), against the shared
# library of the build; exits 77, which CTest counts as skipped, where there
# is none.
# usage: run.sh library bin-dir source-dir [python...]
set -eu
library=$1
bin=$2
source=$3
shift 3
# A library built with the sanitizers needs their runtimes loaded ahead of
# it in a python3 that has none; python3 itself leaks by design.
preload=$(ldd "$library" 2>/dev/null | awk '/lib(asan|ubsan|tsan)\.so/ { printf "%s ", $3 }')
if [ -n "$preload" ]; then
	export LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0"
fi
for python in "$@" python3; do
	if [ -n "$python" ] && "$python" -c 'import numpy' 2>/dev/null; then
		VARNEL_LIBRARY=$library VARNEL_BIN_DIR=$bin PYTHONPATH=$source/python \
			exec "$python" -B "$source/tests/python/test_varnel.py" -v
	fi
done
echo "skipped: no python3 with NumPy (scripts/deps.sh installs Debian's python3-numpy)"
exit 77
