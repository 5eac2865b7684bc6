#!/bin/sh
# Runs every example of the README and of the manual pages as a user would
# copy it, with the build installed into a temporary prefix, and checks that
# every manual page renders at 80 columns without a warning.
#
# The README: every code block runs, in document order, in one folder that
# holds sample frames (see the fixture below), by its marker:
#   indented, or fenced as sh, bash or shell   run by bash with set -e -o pipefail
#   c                                          compiled as C99 and run
#   python                                     run by a python3 that has NumPy
#   text                                       not run (synopses, printed output, file contents)
#   a second word after the marker             saved under that name, not run; a script
#                                              (#! on its first line) is checked by bash -n
# Any other marker fails.  The sections below are not run, as CI runs their
# commands itself; there are no other exceptions.
# A manual page: every .EX block of its EXAMPLES section runs, as the page
# renders it, in a folder of its own with the same frames: C if it begins
# with #include (linked against the installed library), Python if it begins
# with import, shell otherwise.  A page installed as a link to another (a
# function's name for the page of its group) must lead to a page, and every
# function that the installed headers declare must have a page by its name.
#
# After each document, a strip.pgm must be the strip of the zoom.txt beside
# it (the list the sample renderer wrote) and a frames-strip.pgm the strip
# of frames/ taken deepest first.  The Slurm recipe and the GNU parallel
# recipe across hosts also run on their own, the first through a stand-in
# sbatch that runs the array's tasks here (as the README asks, and as three
# tasks for the four frames), the second with a stand-in ssh
# for which every host is a folder here, so that the frames really travel;
# every frame must come back with its image.  Then each batch recipe runs
# again with a frame in the middle of frames/ cut short: it must make every
# other frame's image, name the bad one and fail.
#
# usage: examples.sh build-dir source-dir [c-flags [link-flags]]
set -eu
build=$1
source=$2
cflags=${3-}
ldflags=${4-}
skipped_sections="Quick start|Development"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0
blocks=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# What the examples call, named when missing rather than failing an
# example with a message about something else.
lacking=
for tool in cc make pkg-config man groff pnmtopng convert parallel rsync; do
	command -v "$tool" >/dev/null || lacking="$lacking $tool"
done
if [ -n "$lacking" ]; then
	echo "examples: not installed:$lacking (scripts/deps.sh test installs them)"
	exit 1
fi

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name varnel.pc)

# What a user has after installing: the programs on the PATH, the manual
# pages, the library for CMake and pkg-config.  A sanitizer build needs its
# flags for every program linked against the library, so a cc on the PATH
# adds them; the sanitizers' runtimes cannot be linked statically, so there
# it drops -static and the example's static program is linked dynamically.
mkdir -p "$scratch/bin" "$scratch/home"
cp "$source/tests/docs/sbatch" "$scratch/bin/"
if [ -n "$cflags$ldflags" ]; then
	real_cc=$(command -v cc)
	{
		printf '#!/bin/sh\n'
		case "$cflags $ldflags" in
		*-fsanitize=*) printf 'for a; do shift; [ "$a" = -static ] || set -- "$@" "$a"; done\n' ;;
		esac
		printf 'exec %s %s "$@" %s\n' "$real_cc" "$cflags" "$ldflags"
	} > "$scratch/bin/cc"
	chmod +x "$scratch/bin/cc"
fi
export PATH="$prefix/bin:$scratch/bin:$PATH"
export MANPATH="$prefix/share/man"
export CMAKE_PREFIX_PATH="$prefix"
export PKG_CONFIG_PATH="${pc%/varnel.pc}"
# The shared library where it was installed, as ldconfig makes it found
# after an install to /usr/local.
LD_LIBRARY_PATH=$(pkg-config --variable=libdir varnel)
export LD_LIBRARY_PATH
# The Python module where it was installed.
module=$(find "$prefix" -path '*/varnel/__init__.py')
export PYTHONPATH="${module%/varnel/__init__.py}"
# A library built with the sanitizers needs their runtimes loaded ahead of
# it in a python3 that has none; python3 itself leaks by design.
python_preload=$(ldd "$LD_LIBRARY_PATH/libvarnel.so.0" | awk '/lib(asan|ubsan|tsan)\.so/ { printf "%s ", $3 }')
export HOME="$scratch/home"
export LC_ALL=C.UTF-8
export MANWIDTH=80
unset MAN_KEEP_FORMATTING CFLAGS LDFLAGS || true

python=
for p in python3 /usr/bin/python3; do
	if "$p" -c 'import numpy' 2>/dev/null; then
		python=$p
		break
	fi
done

# The sample frames: those of the README's section on sample fields, the
# mmit file of one, a zoom sequence numbered from the outermost frame in (as
# some renderers number them), a folder of previews and a hosts file naming
# this machine.
fixture=$scratch/fixture
mkdir -p "$fixture/frames" "$fixture/previews" "$scratch/ref"
(
	cd "$fixture"
	zel-render 640 360 -0.7436447860 0.1318252536 0.0001 1200 frame-0001.zel
	zel-render 640 360 -0.7436447860 0.1318252536 0.0001 1200 zoom 6
	zel-to-mmit frame-0001.zel frame-0001.mmit
	zel-render 160 90 -0.7436447860 0.1318252536 0.001 600 "$scratch/ref/deep" 4
	for k in 0 1 2 3; do
		cp "$scratch/ref/deep-000$k.zel" "frames/frame-000$((3 - k)).zel"
	done
	cp frames/frame-0000.zel previews/a.zel
	cp frames/frame-0003.zel previews/b.zel
	echo : > hosts.txt
	zel-expmap 4 "$scratch/ref/deep.txt" "$scratch/ref/frames-strip.pgm" 2>/dev/null
)

# number file: the number of a block from its file name, 007.block for 7.
number() {
	basename "$1" | sed 's/^0*\([0-9][0-9]*\).*/\1/'
}

# run_block doc number kind file workdir: runs one example, which must
# succeed.
run_block() {
	doc=$1 number=$2 kind=$3 file=$4
	exec_block "$@"
	if [ "$status" -ne 0 ]; then
		fail "$doc, example $number ($kind) exited $status:"
		sed 's/^/    | /' "$file"
		sed 's/^/    > /' "$log"
	fi
}

# exec_block doc number kind file workdir: runs one example, its exit
# status in $status and what it printed in $log.
exec_block() {
	kind=$3 file=$4 work=$5
	blocks=$((blocks + 1))
	log=$scratch/log
	status=0
	case $kind in
	sh)
		{ echo 'set -e -o pipefail'; cat "$file"; } > "$scratch/example.sh"
		(cd "$work" && timeout 300 bash "$scratch/example.sh") </dev/null >"$log" 2>&1 || status=$?
		;;
	c)
		cp "$file" "$scratch/example.c"
		# shellcheck disable=SC2046 # the flags are words
		{ cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$scratch/example" "$scratch/example.c" \
			$(pkg-config --cflags --libs varnel) &&
			(cd "$work" && timeout 300 "$scratch/example"); } </dev/null >"$log" 2>&1 || status=$?
		;;
	python)
		if [ -z "$python" ]; then
			echo "no python3 with NumPy (scripts/deps.sh test installs it)" >"$log"
			status=1
		else
			(cd "$work" && LD_PRELOAD="$python_preload" ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" \
				timeout 300 "$python" "$file") </dev/null >"$log" 2>&1 || status=$?
		fi
		;;
	*)
		echo "unknown kind of block: $kind" >"$log"
		status=1
		;;
	esac
}

# check_outputs doc workdir: the strips must be seamless.
check_outputs() {
	doc=$1 work=$2
	if [ -f "$work/strip.pgm" ]; then
		(cd "$work" && zel-expmap "$(wc -l < zoom.txt)" zoom.txt "$scratch/strip.pgm") 2>/dev/null
		cmp -s "$work/strip.pgm" "$scratch/strip.pgm" ||
			fail "$doc: strip.pgm is not the strip of zoom.txt, deepest frame first"
	fi
	if [ -f "$work/frames-strip.pgm" ]; then
		cmp -s "$work/frames-strip.pgm" "$scratch/ref/frames-strip.pgm" ||
			fail "$doc: frames-strip.pgm is not the strip of frames/, deepest frame first"
	fi
}

# frames_made workdir: every frame of frames/ has its image; the first
# frame without one is named in $missing.
frames_made() {
	missing=
	for f in "$1"/frames/*.zel; do
		zel-pseudo-de "$f" "$scratch/frame.pgm"
		if [ ! -f "${f%.zel}.pgm" ]; then
			missing="no image for $f"
		elif ! cmp -s "${f%.zel}.pgm" "$scratch/frame.pgm"; then
			missing="the image of $f is not its pseudo-DE image"
		else
			continue
		fi
		return 1
	done
}

# check_frames doc workdir: every frame of frames/ has its image, or the
# example's output says why not.
check_frames() {
	frames_made "$2" && return
	fail "$1: $missing; the example printed:"
	sed 's/^/    > /' "$scratch/log"
}

# The README, split into blocks: n.block with n.meta holding the marker,
# the file name and whether the section is run.
readme=$scratch/readme
mkdir -p "$readme"
awk -v dir="$readme" -v skipped="^($skipped_sections)\$" '
BEGIN { skip = "run" }
function start(marker, name) {
	n++
	file = sprintf("%s/%03d.block", dir, n)
	printf "" > file
	printf "%s %s %s\n", (marker == "" ? "sh" : marker), (name == "" ? "-" : name), skip > sprintf("%s/%03d.meta", dir, n)
}
{
	if (fenced) {
		if ($0 ~ /^```[ \t]*$/) {
			fenced = 0
			close(file)
		} else {
			print > file
		}
		blank = 0
		next
	}
	if (indented) {
		if ($0 ~ /^(    |\t)/) {
			line = $0
			sub(/^(    |\t)/, "", line)
			print line > file
			next
		}
		if ($0 ~ /^[ \t]*$/) {
			print "" > file
			next
		}
		indented = 0
		close(file)
	}
	if ($0 ~ /^## /) {
		section = substr($0, 4)
		skip = section ~ skipped ? "skip" : "run"
	} else if ($0 ~ /^```/) {
		split(substr($0, 4), word, " ")
		start(word[1], word[2])
		fenced = 1
	} else if (blank && $0 ~ /^(    |\t)/) {
		start("", "")
		indented = 1
		line = $0
		sub(/^(    |\t)/, "", line)
		print line > file
		next
	}
	blank = $0 ~ /^[ \t]*$/
}' "$source/README.md"

work=$scratch/work-readme
cp -R "$fixture" "$work"
for meta in "$readme"/*.meta; do
	read -r kind name skip < "$meta"
	block=${meta%.meta}.block
	[ "$skip" = run ] || continue
	case $kind in
	text) continue ;;
	bash | shell) kind=sh ;;
	esac
	if [ "$name" != - ]; then
		cp "$block" "$work/$name"
		if head -n 1 "$block" | grep -q '^#!'; then
			blocks=$((blocks + 1))
			bash -n "$work/$name" 2>"$scratch/log" || { fail "README: $name does not parse:"; cat "$scratch/log"; }
		fi
		continue
	fi
	run_block README "$(number "$meta")" "$kind" "$block" "$work"
done
check_outputs README "$work"

# The Slurm recipe alone, in a fresh folder: the script and its submission.
work=$scratch/work-slurm
cp -R "$fixture" "$work"
script=$(grep -l 'SLURM_ARRAY_TASK_ID' "$readme"/*.block | head -n 1)
submit=$(grep -l '^sbatch ' "$readme"/*.block | head -n 1)
if [ -z "$script" ] || [ -z "$submit" ]; then
	fail "README: no Slurm recipe"
else
	read -r kind name skip < "${script%.block}.meta"
	cp "$script" "$work/$name"
	run_block "README (Slurm)" "$(number "$submit")" sh "$submit" "$work"
	check_frames "README (Slurm)" "$work"
	# Again with the four frames among three tasks, so that one task has two.
	rm -f "$work"/frames/*.pgm
	VARNEL_ARRAY=0-2 run_block "README (Slurm, 3 tasks)" "$(number "$submit")" sh "$submit" "$work"
	check_frames "README (Slurm, 3 tasks)" "$work"
fi

# The GNU parallel recipe across hosts, with two hosts that are folders here.
work=$scratch/work-hosts
cp -R "$fixture" "$work"
recipe=$(grep -l -- '--sshloginfile' "$readme"/*.block | head -n 1)
if [ -z "$recipe" ]; then
	fail "README: no GNU parallel recipe across hosts"
else
	mkdir -p "$scratch/remote"
	printf '2/render1\n2/render2\n' > "$work/hosts.txt"
	PARALLEL_SSH=$source/tests/docs/ssh VARNEL_REMOTE=$scratch/remote \
		run_block "README (parallel across hosts)" "$(number "$recipe")" sh "$recipe" "$work"
	check_frames "README (parallel across hosts)" "$work"
	[ -z "$(ls -A "$scratch/remote")" ] || fail "README (parallel across hosts): files left on the hosts"
fi

# Each batch recipe again, over frames/ with a frame in the middle cut
# short: it must go on past that frame, make every other frame's image,
# name the bad frame and fail.  Slurm's tasks are two here, so that the bad
# frame is the first of a task's share and the one after it must still be
# made.
bad=frames/frame-0001.zel
batch() {
	label=$1 block=$2
	work=$scratch/work-batch
	rm -rf "$work" "$scratch/remote"
	cp -R "$fixture" "$work"
	mkdir -p "$scratch/remote"
	printf '2/render1\n2/render2\n' > "$work/hosts.txt"
	head -c 1000 "$fixture/$bad" > "$work/$bad"
	[ -n "$block" ] || { fail "README: no $label recipe"; return; }
	if [ "$label" = Slurm ]; then
		read -r kind name skip < "${script%.block}.meta"
		cp "$script" "$work/$name"
	fi
	PARALLEL_SSH=$source/tests/docs/ssh VARNEL_REMOTE=$scratch/remote VARNEL_ARRAY=0-1 \
		exec_block "README ($label)" "$(number "$block")" sh "$block" "$work"
	if [ "$status" -eq 0 ]; then
		fail "README ($label): exited 0 with $bad cut short"
	elif ! grep -q "$bad" "$log"; then
		fail "README ($label): $bad is not named; the example printed:"
		sed 's/^/    > /' "$log"
	fi
	[ ! -e "$work/${bad%.zel}.pgm" ] || fail "README ($label): an image of $bad"
	mv "$work/$bad" "$scratch/bad.zel"
	cp "$fixture/$bad" "$work/$bad"
	cp "$fixture/$bad" "$scratch/frame.zel"
	zel-pseudo-de "$scratch/frame.zel" "$work/${bad%.zel}.pgm"
	frames_made "$work" || fail "README ($label): $missing"
}
batch xargs "$(grep -l 'xargs -P 4 .*zel-pseudo-de' "$readme"/*.block | head -n 1)"
batch "GNU parallel" "$(grep -l "^VARNEL_THREADS=1 parallel 'zel-pseudo-de" "$readme"/*.block | head -n 1)"
batch "GNU parallel across hosts" "$recipe"
batch Slurm "$submit"

# The functions' names: every one declared in the installed headers is a
# page of section 3, a link to the page of its group.
for header in "$prefix"/include/varnel/*.h; do
	for function in $(sed -n 's/^[a-z].*[ *]\([a-z][a-z0-9_]*\)(.*/\1/p' "$header"); do
		[ -e "$prefix/share/man/man3/$function.3.gz" ] ||
			fail "$(basename "$header") declares $function, which has no manual page"
	done
done

# The manual pages: rendering, then their examples.
for page in "$prefix"/share/man/man*/*.gz; do
	name=$(basename "$page" .gz)
	if [ -L "$page" ]; then
		[ -f "$page" ] || fail "man $name links to no page"
		continue
	fi
	man --warnings=w -l "$page" >"$scratch/page" 2>"$scratch/log" || fail "man $name exited $?"
	[ ! -s "$scratch/log" ] || { fail "man $name warns:"; cat "$scratch/log"; }
	width=$(wc -L < "$scratch/page")
	[ "$width" -le 80 ] || fail "man $name is $width columns wide"
	warnings=$(gzip -dc "$page" | groff -ww -z -t -man 2>&1)
	[ -z "$warnings" ] || fail "groff -ww $name warns: $warnings"

	# The examples as the page shows them: marks around every .EX block of
	# EXAMPLES, rendered, and the lines between the marks.
	gzip -dc "$page" | awk '
		/^\.SH/ { examples = $0 ~ /^\.SH "?EXAMPLES?"?$/ }
		examples && /^\.EX/ { print ".PP"; print "@@begin@@"; print; next }
		examples && /^\.EE/ { print; print "@@end@@"; print ".br"; next }
		{ print }' > "$scratch/marked.man"
	rm -rf "$scratch/examples"
	mkdir "$scratch/examples"
	man -l "$scratch/marked.man" 2>/dev/null | awk -v dir="$scratch/examples" '
		/^ *@@begin@@$/ { n++; match($0, /^ */); indent = RLENGTH; file = sprintf("%s/%03d", dir, n); printf "" > file; next }
		/^ *@@end@@$/ { close(file); file = ""; next }
		file != "" { print substr($0, indent + 1) > file }'
	work=$scratch/work-$name
	cp -R "$fixture" "$work"
	for example in "$scratch"/examples/*; do
		[ -f "$example" ] || continue
		first=$(grep -m 1 -v '^[[:space:]]*$' "$example" || true)
		case $first in
		'#include'*) kind=c ;;
		'import '*) kind=python ;;
		*) kind=sh ;;
		esac
		run_block "man $name" "$(number "$example")" "$kind" "$example" "$work"
	done
	check_outputs "man $name" "$work"
	rm -rf "$work"
done

echo "examples: $blocks ran, $failures failed"
[ "$failures" -eq 0 ]
