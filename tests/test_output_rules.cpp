/*
 * The output rules as a user meets them, through the built programs: paths
 * that name descriptors, "-" for standard input and output, and regular
 * targets that are replaced by rename only, wherever they are.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

/*
 * One program with its arguments; IN and OUT stand for the input (a field,
 * or zel-expmap's list) and the output.
 */
struct tool {
	const char *name;
	std::vector<std::string> args;
};

const std::vector<tool> tools = {
	{ "zel-stretch", { "IN", "OUT" } },
	{ "zel-pseudo-de", { "IN", "OUT" } },
	{ "zel-histogram", { "IN", "OUT" } },
	{ "zel-rainbow", { "IN", "OUT" } },
	{ "zel-expmap", { "3", "IN", "OUT" } },
	{ "zel-resize", { "IN", "20", "15", "OUT" } },
	{ "zel-to-mmit", { "IN", "OUT" } },
};

/* The tool's command for the shell, run in a folder holding sample.zel and list.txt. */
std::string command(const tool &t, const std::string &in, const std::string &out)
{
	std::string c = "'" + program(t.name) + "'";
	for (const std::string &a : t.args)
		c += " " + (a == "IN" ? (in.empty() ? std::string(t.name) == "zel-expmap" ? "list.txt" : "sample.zel" : in)
		            : a == "OUT" ? out : a);
	return c;
}

/* A folder with a sample field, a list naming it three times, and each tool's output in ref-<tool>. */
struct workshop {
	tempdir dir;
	workshop()
	{
		testkit::render(dir, 40, 30);
		spit(dir / "list.txt", std::string("sample.zel\n") + "sample.zel\n" + "sample.zel\n");
		for (const tool &t : tools) {
			testkit::options here;
			here.cwd = dir.path();
			testkit::result r = run({ "/bin/sh", "-c", command(t, "", "ref-" + std::string(t.name)) }, here);
			EXPECT_EQ(r.status, 0) << t.name << ": " << r.err;
		}
	}
	std::string ref(const tool &t) const { return slurp(dir / ("ref-" + std::string(t.name))); }
	testkit::result sh(const std::string &script) const
	{
		testkit::options here;
		here.cwd = dir.path();
		return run({ "/bin/sh", "-c", "set -e; " + script }, here);
	}
};

TEST(OutputRules, DescriptorsAreWrittenThroughAsTheyAre)
{
	struct shape {
		const char *what;
		std::string script;          /* CMD(path) is the command writing to path */
		std::string before, after;   /* what surrounds the output in "result"; repeat times */
		int times = 1;
	};
	const std::vector<shape> shapes = {
		{ "grouped", "{ echo before; CMD(/dev/stdout); echo after; } > result", "before\n", "after\n" },
		{ "appended", "echo log > result; CMD(/dev/stdout) >> result", "log\n", "" },
		{ "looped", "for k in 1 2 3; do CMD(/dev/stdout); done > result", "", "", 3 },
		{ "dash", "echo log > result; CMD(-) >> result", "log\n", "" },
		{ "dev-fd", "echo log > result; CMD(/dev/fd/3) 3>> result", "log\n", "" },
		{ "proc-self-fd", "{ echo before; CMD(/proc/self/fd/1); } > result", "before\n", "" },
		{ "pipe", "CMD(/dev/stdout) | cat > result", "", "" },
		{ "dash-pipe", "CMD(-) | cat > result", "", "" },
	};
	workshop w;
	for (const tool &t : tools)
		for (const shape &s : shapes) {
			std::string script = s.script;
			std::string::size_type at = script.find("CMD(");
			std::string::size_type end = script.find(')', at);
			script.replace(at, end + 1 - at, command(t, "", script.substr(at + 4, end - at - 4)));
			testkit::result r = w.sh(script);
			EXPECT_EQ(r.status, 0) << t.name << " " << s.what << ": " << r.err;
			std::string expected = s.before;
			for (int k = 0; k < s.times; k++)
				expected += w.ref(t);
			expected += s.after;
			std::string got = slurp(w.dir / "result");
			EXPECT_TRUE(got == expected) << t.name << " " << s.what << ": " << got.size() << " bytes, "
			                             << expected.size() << " expected";
		}
	EXPECT_EQ(w.dir.list().size(), 3 + tools.size());
}

TEST(OutputRules, DashReadsStandardInput)
{
	workshop w;
	for (const tool &t : tools) {
		std::string file = std::string(t.name) == "zel-expmap" ? "list.txt" : "sample.zel";
		for (const std::string &script : { command(t, "-", "result") + " < " + file,
		                                   "cat " + file + " | " + command(t, "-", "-") + " > result" }) {
			std::remove((w.dir / "result").c_str());
			testkit::result r = w.sh(script);
			EXPECT_EQ(r.status, 0) << script << ": " << r.err;
			EXPECT_TRUE(slurp(w.dir / "result") == w.ref(t)) << script;
		}
	}
	/* A field of the list may come from standard input too. */
	spit(w.dir / "dash.txt", "sample.zel\n-\n");
	testkit::result r = w.sh("'" + program("zel-expmap") + "' 2 dash.txt result < sample.zel");
	EXPECT_EQ(r.status, 0);
	r = w.sh("'" + program("zel-expmap") + "' 2 list.txt expected");
	EXPECT_TRUE(slurp(w.dir / "result") == slurp(w.dir / "expected"));
}

/* Opens the directory rel below root, one component at a time, for paths beyond PATH_MAX. */
int open_below(const std::string &root, const std::string &rel)
{
	int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
	for (std::string::size_type at = 0; fd >= 0 && at < rel.size();) {
		std::string::size_type slash = rel.find('/', at);
		if (slash == std::string::npos)
			slash = rel.size();
		int next = openat(fd, rel.substr(at, slash - at).c_str(), O_RDONLY | O_DIRECTORY);
		close(fd);
		fd = next;
		at = slash + 1;
	}
	return fd;
}

/* The bytes and inode of name in the directory fd. */
std::string read_at(int dir, const std::string &name, ino_t *ino)
{
	int fd = openat(dir, name.c_str(), O_RDONLY);
	std::string data;
	if (fd < 0)
		return "(missing)";
	struct stat st;
	fstat(fd, &st);
	*ino = st.st_ino;
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		data.append(buf, static_cast<size_t>(n));
	close(fd);
	return data;
}

void write_at(int dir, const std::string &name, const std::string &data)
{
	int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	close(fd);
}

/*
 * Targets beside which a longer temporary name or a path-based one could not
 * be made: the old file is replaced by a new one when the run succeeds, and
 * stays as it was when it fails, never written in place.
 */
TEST(OutputRules, RegularTargetsAreReplacedOnlyByRename)
{
	tempdir root, other;
	std::string in = testkit::render(root, 200, 100);
	testkit::result r = run({ program("zel-stretch"), in, root / "ref.pgm" });
	ASSERT_EQ(r.status, 0);
	const std::string ref = slurp(root / "ref.pgm");

	/* A working directory of 24 names of 200 bytes, deeper than PATH_MAX. */
	std::string deep;
	{
		int fd = open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
		for (int k = 0; k < 24; k++) {
			std::string name(200, static_cast<char>('a' + k));
			ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
			int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
			close(fd);
			fd = next;
			deep += (k > 0 ? "/" : "") + name;
		}
		close(fd);
	}
	ASSERT_GT((root / deep).size(), static_cast<size_t>(PATH_MAX));
	/*
	 * A directory its user cannot write to, holding a file the user can; the
	 * program is copied beside it, so that the user can run it wherever the
	 * build is.
	 */
	testkit::spit(other / "sample.zel", slurp(in));
	std::filesystem::copy_file(program("zel-stretch"), other / "zel-stretch");
	ASSERT_EQ(mkdir((other / "closed").c_str(), 0755), 0);
	spit(other / "closed/out.pgm", "precious");
	ASSERT_EQ(chmod((other / "closed").c_str(), 0555), 0);
	testkit::hand_over(other.path());

	struct place {
		const char *what;
		std::string dir;    /* where the target is and the program runs */
		std::string name;   /* the target there */
		bool unprivileged;
		bool succeeds;      /* without a file size limit */
		std::vector<std::string> names; /* everything in dir afterwards */
	};
	const std::string longest = std::string(251, 'n') + ".pgm";
	const std::vector<place> places = {
		{ "longest name", root.path(), longest, false, true,
		  { std::string(200, 'a'), longest, "ref.pgm", "sample.zel" } },
		{ "deep working directory", root / deep, "out.pgm", false, true, { "out.pgm" } },
		{ "directory closed to its user", other / "closed", "out.pgm", true, false, { "out.pgm" } },
	};
	for (const place &p : places) {
		for (bool limited : { false, true }) {
			SCOPED_TRACE(std::string(p.what) + (limited ? " with a file size limit" : ""));
			int dir = open_below("/", p.dir.substr(1));
			ASSERT_GE(dir, 0);
			if (p.succeeds)
				write_at(dir, p.name, "precious");
			ino_t before = 0, after = 0;
			EXPECT_TRUE(read_at(dir, p.name, &before) == "precious");
			testkit::options opt;
			opt.cwd = p.dir;
			opt.unprivileged = p.unprivileged;
			if (limited)
				opt.fsize_limit = 4096;
			if (p.unprivileged)
				r = run({ other / "zel-stretch", other / "sample.zel", p.name }, opt);
			else
				r = run({ program("zel-stretch"), in, p.name }, opt);
			bool ok = p.succeeds && !limited;
			EXPECT_EQ(r.status, ok ? 0 : 1);
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(read_at(dir, p.name, &after) == (ok ? ref : "precious"));
			if (ok)
				EXPECT_NE(after, before) << "written in place";
			else
				EXPECT_EQ(after, before);
			DIR *d = fdopendir(dir);
			ASSERT_NE(d, nullptr);
			std::vector<std::string> names;
			while (struct dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
					names.push_back(e->d_name);
			closedir(d);
			std::sort(names.begin(), names.end());
			EXPECT_EQ(names, p.names);
		}
	}
}

TEST(OutputRules, ExpmapCanWriteOverALaterFieldOfItsList)
{
	/* The longest name leaves no room for a longer temporary beside it. */
	tempdir dir;
	std::string field = testkit::slurp(testkit::render(dir, 40, 30));
	const std::string later = std::string(251, 'z') + ".zel";
	spit(dir / later, field);
	spit(dir / "list.txt", "sample.zel\n" + later + "\nsample.zel\n");
	testkit::options here;
	here.cwd = dir.path();
	testkit::result r = run({ program("zel-expmap"), "3", "list.txt", "strip.pgm" }, here);
	ASSERT_EQ(r.status, 0) << r.err;
	r = run({ program("zel-expmap"), "3", "list.txt", later }, here);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(slurp(dir / later) == slurp(dir / "strip.pgm"));
}

/*
 * An input rewritten in place, with the same bytes, while the program
 * writes its output (held up by a pipe that nobody reads meanwhile): the
 * program must fail, as its output may be made of the old file and the new
 * one.  The input of each program, and the list of zel-expmap, which is
 * read as the strip is made.
 */
TEST(OutputRules, AnInputChangedDuringTheRunFailsIt)
{
	tempdir dir;
	testkit::render(dir, 600, 400);
	const std::string field = slurp(dir / "sample.zel");
	const std::string list = "sample.zel\nsample.zel\nsample.zel\n";
	spit(dir / "list.txt", list);
	ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
	for (tool t : tools) {
		bool expmap = std::string(t.name) == "zel-expmap";
		if (std::string(t.name) == "zel-resize")
			t.args = { "IN", "600", "400", "OUT" };
		for (bool change : { false, true }) {
			SCOPED_TRACE(std::string(t.name) + (change ? " with its input changed" : ""));
			std::vector<std::string> argv = { program(t.name) };
			for (const std::string &a : t.args)
				argv.push_back(a == "IN" ? (expmap ? "list.txt" : "sample.zel") : a == "OUT" ? "out.fifo" : a);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				std::vector<char *> args;
				for (std::string &a : argv)
					args.push_back(a.data());
				args.push_back(nullptr);
				if (chdir(dir.path().c_str()) == 0)
					execv(args[0], args.data());
				_exit(127);
			}
			int fd = open((dir / "out.fifo").c_str(), O_RDONLY);
			ASSERT_GE(fd, 0);
			std::string got;
			char buf[65536];
			ssize_t n = read(fd, buf, 1);
			if (n > 0)
				got.append(buf, 1);
			/* Past the clock's tick of the file's last change, so that the change shows in its times. */
			usleep(20000);
			if (change)
				spit(dir / (expmap ? "list.txt" : "sample.zel"), expmap ? list : field);
			while ((n = read(fd, buf, sizeof buf)) > 0)
				got.append(buf, static_cast<size_t>(n));
			close(fd);
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			EXPECT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), change ? 1 : 0);
			/* More than a pipe and a stream buffer hold, so the program was still writing when the input changed. */
			EXPECT_GT(got.size(), size_t{ 100000 });
		}
	}
}

/*
 * A file size limit that the output passes by one byte, with SIGXFSZ
 * ignored, so that only the failed write's result tells: every program
 * fails for every way it writes, a replaced or new target stays as it was,
 * and nothing is left beside it.  At the limit exactly, it succeeds.
 */
TEST(OutputRules, AFileSizeLimitFailsEveryWayOfWriting)
{
	tempdir dir;
	testkit::render(dir, 200, 100);
	spit(dir / "list.txt", "sample.zel\nsample.zel\nsample.zel\n");
	/* zel-zoom's keyframes: two images of one shape. */
	ASSERT_EQ(run({ program("zel-stretch"), dir / "sample.zel", dir / "key.pgm" }).status, 0);
	spit(dir / "keys.txt", "key.pgm\nkey.pgm\n");
	const std::vector<std::string> fixture = dir.list();
	std::vector<tool> all = tools;
	all.push_back({ "zel-zoom", { "2", "60", "40", "keys.txt", "OUT" } });
	struct way {
		const char *what;
		std::string file;      /* where the output goes */
		std::string out;       /* the output argument */
		std::string redirect;  /* of the command */
		std::string before;    /* the bytes of the file before */
		bool appends;          /* the output goes after those bytes */
	};
	const std::vector<way> ways = {
		{ "new file", "result", "result", "", "", false },
		{ "replaced file", "result", "result", "", "precious", false },
		{ "new PNG", "result.png", "result.png", "", "", false },
		{ "replaced PNG", "result.png", "result.png", "", "precious", false },
		{ "appended descriptor", "result", "-", ">> result", "log\n", true },
		{ "descriptor at its offset", "result", "/dev/fd/3", "3<> result", "log\n", false },
	};
	for (const tool &t : all) {
		bool zoom = std::string(t.name) == "zel-zoom";
		testkit::options here;
		here.cwd = dir.path();
		for (const way &w : ways) {
			/* A stream of frames is no image to be written as PNG. */
			if (zoom && w.file == "result.png")
				continue;
			std::string ref_name = w.file == "result.png" ? "ref.png" : "ref";
			testkit::result r = run({ "/bin/sh", "-c", command(t, "", ref_name) }, here);
			ASSERT_EQ(r.status, 0) << t.name;
			const std::string ref = slurp(dir / ref_name);
			std::remove((dir / ref_name).c_str());
			for (bool fits : { false, true }) {
				SCOPED_TRACE(std::string(t.name) + ", " + w.what + (fits ? ", at the limit" : ", past the limit"));
				std::remove((dir / w.file).c_str());
				if (!w.before.empty())
					spit(dir / w.file, w.before);
				testkit::options opt = here;
				opt.fsize_limit = (w.appends ? w.before.size() : 0) + ref.size() - (fits ? 0 : 1);
				r = run({ "/bin/sh", "-c", command(t, "", w.out) + " " + w.redirect }, opt);
				EXPECT_EQ(r.status, fits ? 0 : 1);
				if (std::string(t.name) != "zel-expmap") {
					EXPECT_EQ(r.err, "");
				}
				std::string got = testkit::exists(dir / w.file) ? slurp(dir / w.file) : "(none)";
				if (fits) {
					std::string expected = w.appends ? w.before + ref : ref;
					EXPECT_TRUE(got == expected) << got.size() << " bytes";
				} else if (w.redirect.empty()) {
					EXPECT_EQ(got, w.before.empty() ? "(none)" : w.before);
				}
				std::vector<std::string> names = fixture;
				if (got != "(none)")
					names.push_back(w.file);
				std::sort(names.begin(), names.end());
				EXPECT_EQ(dir.list(), names);
				std::remove((dir / w.file).c_str());
			}
		}
	}
}

} // namespace
