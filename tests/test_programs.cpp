/*
 * What every program shares, as one table over the programs: the usage
 * banner, bad input, failed output, --help and --version; and the sample
 * renderer's limits.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "version.h"

using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

/*
 * How a program is called.  In the argument lists IN stands for the input
 * and OUT for the output; the input of zel-expmap is a list that names one
 * field three times, that of the others the field itself.  zel-info writes
 * to standard output and prints no banner.
 */
struct tool {
	std::string name;
	std::string usage;                                 /* the usage, @ standing for the program's path */
	std::vector<std::vector<std::string>> too_few;     /* argument lists that give the usage */
	std::vector<std::string> args;                     /* a full argument list */
	bool list = false;                                 /* the input is a list of fields */
	bool report = false;                               /* prints a report on standard error */
	bool to_stdout = false;                            /* writes to standard output, not to OUT */
};

const std::vector<tool> tools = {
	{ "zel-stretch", "varnel stretch colouring image generator\nusage: @ input.zel output.pgm\n", { {}, { "IN" } },
	  { "IN", "OUT" } },
	{ "zel-pseudo-de", "varnel pseudo-distance-estimate colouring image generator\nusage: @ input.zel output.pgm\n",
	  { {}, { "IN" } }, { "IN", "OUT" } },
	{ "zel-histogram", "varnel histogram colouring image generator\nusage: @ input.zel output.pgm density=1\n",
	  { {}, { "IN" } }, { "IN", "OUT", "3" } },
	{ "zel-rainbow", "varnel rainbow slope colouring image generator\nusage: @ input.zel output.ppm\n",
	  { {}, { "IN" } }, { "IN", "OUT" } },
	{ "zel-expmap",
	  "varnel exponential map image generator\nusage: @ count list-of-zel.txt output.pgm\n"
	  "there should be count lines in the list with one .zel per line\n",
	  { {}, { "3" }, { "3", "IN" } }, { "3", "IN", "OUT" }, true, true },
	{ "zel-resize", "varnel zel cubic resize\nusage: @ input.zel width height output.zel\n",
	  { {}, { "IN" }, { "IN", "180" }, { "IN", "180", "90" } }, { "IN", "180", "90", "OUT" } },
	{ "zel-to-mmit", "varnel experimental zel to mmit (mandelmachine) converter\nusage: @ input.zel output.mmit\n",
	  { {}, { "IN" } }, { "IN", "OUT" } },
	{ "zel-info", "varnel field file inspector\nusage: @ [-p] [-s] file.zel ...\n", { {}, { "-s" } }, { "-s", "IN" },
	  false, false, true },
};

/* The usage of t as printed, its path in place of @. */
std::string usage(const tool &t)
{
	std::string text = t.usage, path = program(t.name);
	for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
		text.replace(at, 1, path);
	return text;
}

/* The input of t for the field at path, made in dir: the field, or a list naming it three times. */
std::string input(const tool &t, const tempdir &dir, const std::string &path)
{
	if (!t.list)
		return path;
	spit(dir / "list.txt", path + "\n" + path + "\n" + path + "\n");
	return dir / "list.txt";
}

/* The command line of t: its path, then args with in and out put in. */
std::vector<std::string> command(const tool &t, const std::vector<std::string> &args, const std::string &in,
                                 const std::string &out)
{
	std::vector<std::string> argv = { program(t.name) };
	for (const std::string &a : args)
		argv.push_back(a == "IN" ? in : a == "OUT" ? out : a);
	return argv;
}

TEST(Programs, TooFewArgumentsPrintTheUsageAndWriteNothing)
{
	tempdir dir;
	std::string field = testkit::render(dir, 40, 30);
	for (const tool &t : tools) {
		std::string in = input(t, dir, field);
		std::vector<std::string> before = dir.list();
		for (const std::vector<std::string> &args : t.too_few) {
			testkit::result r = run(command(t, args, in, dir / "out"));
			EXPECT_EQ(r.status, 1) << t.name << " with " << args.size() << " arguments";
			EXPECT_EQ(r.err, usage(t)) << t.name;
			EXPECT_EQ(r.out, "") << t.name;
		}
		EXPECT_EQ(dir.list(), before) << t.name;
	}
}

/* An input that is missing, not a field file, or cut short: exit 1, no output, silent but for zel-info. */
TEST(Programs, BadInputExitsOneAndWritesNothing)
{
	tempdir dir;
	spit(dir / "bad.zel", std::string("ZEX\1\0\0\0\1\0\0\0", 11));
	spit(dir / "short.zel", std::string("ZEL\1\0\0\0", 7));
	for (const tool &t : tools)
		for (const char *name : { "missing.zel", "bad.zel", "short.zel" }) {
			std::string in = input(t, dir, dir / name);
			std::vector<std::string> before = dir.list();
			testkit::result r = run(command(t, t.args, in, dir / "out"));
			EXPECT_EQ(r.status, 1) << t.name << " " << name;
			EXPECT_EQ(r.out, "") << t.name << " " << name;
			if (t.to_stdout) {
				EXPECT_EQ(r.err.rfind("zel-info: " + dir / name + ": ", 0), 0u) << r.err;
			} else {
				EXPECT_EQ(r.err, "") << t.name << " " << name;
			}
			EXPECT_EQ(dir.list(), before) << t.name << " " << name;
		}
}

/*
 * An output that cannot be written in full fails the run and leaves the
 * target as it was: a missing folder, a full device, a file size limit
 * (with SIGXFSZ ignored, so that only the failed write tells, and taken,
 * so that the signal ends the run); no temporary file is left.
 */
TEST(Programs, OutputFailuresExitOneAndDamageNothing)
{
	tempdir dir;
	std::string field = testkit::render(dir, 200, 100);
	for (const tool &t : tools) {
		std::string in = input(t, dir, field);
		if (t.to_stdout) {
			testkit::result r = run({ "/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", program(t.name), in });
			EXPECT_EQ(r.status, 1) << t.name;
			EXPECT_EQ(r.err, "zel-info: standard output: No space left on device\n");
			continue;
		}
		testkit::result r = run(command(t, t.args, in, dir / "no/such/dir/out"));
		EXPECT_EQ(r.status, 1) << t.name;
		EXPECT_FALSE(testkit::exists(dir / "no")) << t.name;
		EXPECT_EQ(run(command(t, t.args, in, "/dev/full")).status, 1) << t.name;

		spit(dir / "out", "precious");
		std::vector<std::string> before = dir.list();
		testkit::options small;
		small.fsize_limit = 4096;
		r = run(command(t, t.args, in, dir / "out"), small);
		EXPECT_EQ(r.status, 1) << t.name;
		if (!t.report) {
			EXPECT_EQ(r.err, "") << t.name;
		}
		EXPECT_EQ(slurp(dir / "out"), "precious") << t.name;
		EXPECT_EQ(dir.list(), before) << t.name;

		small.ignore_xfsz = false;
		r = run(command(t, t.args, in, dir / "out"), small);
		EXPECT_EQ(r.status, 128 + SIGXFSZ) << t.name;
		EXPECT_EQ(slurp(dir / "out"), "precious") << t.name;
		EXPECT_EQ(dir.list(), before) << t.name;
		std::remove((dir / "out").c_str());

		/* The same when the output is the program's own input. */
		small.ignore_xfsz = true;
		std::string copy = dir / "copy.zel";
		spit(copy, slurp(field));
		std::string own = input(t, dir, copy);
		before = dir.list();
		EXPECT_EQ(run(command(t, t.args, own, copy), small).status, 1) << t.name;
		EXPECT_TRUE(slurp(copy) == slurp(field)) << t.name;
		EXPECT_EQ(dir.list(), before) << t.name;
		std::remove(copy.c_str());
	}
}

/*
 * The same bytes to a file, into a pipe, over the program's own input, and
 * with an argument beyond the last that is read.
 */
TEST(Programs, PipesOwnInputAndExtraArgumentsGiveTheSameBytes)
{
	tempdir dir;
	std::string field = testkit::render(dir, 96, 64);
	for (const tool &t : tools) {
		if (t.to_stdout)
			continue;
		std::string in = input(t, dir, field);
		ASSERT_EQ(run(command(t, t.args, in, dir / "ref")).status, 0) << t.name;
		std::string ref = slurp(dir / "ref");
		EXPECT_GT(ref.size(), 64u) << t.name;

		std::vector<std::string> piped = command(t, t.args, in, "/dev/stdout");
		piped.insert(piped.begin(), { "/bin/sh", "-c", "\"$@\" | cat > \"$0\"", dir / "piped" });
		EXPECT_EQ(run(piped).status, 0) << t.name;
		EXPECT_EQ(slurp(dir / "piped"), ref) << t.name;

		std::vector<std::string> extra = t.args;
		extra.push_back("extra");
		EXPECT_EQ(run(command(t, extra, in, dir / "extra")).status, 0) << t.name;
		EXPECT_EQ(slurp(dir / "extra"), ref) << t.name;

		std::string copy = dir / "copy.zel";
		spit(copy, slurp(field));
		EXPECT_EQ(run(command(t, t.args, input(t, dir, copy), copy)).status, 0) << t.name;
		EXPECT_EQ(slurp(copy), ref) << t.name;
		for (const char *name : { "ref", "piped", "extra", "copy.zel" })
			std::remove((dir / name).c_str());
	}
}

const std::vector<std::string> programs = { "zel-stretch", "zel-pseudo-de", "zel-histogram", "zel-rainbow",
	                                    "zel-expmap",  "zel-resize",    "zel-to-mmit",   "zel-info",
	                                    "zel-zoom",    "zel-render" };

/*
 * --help alone prints on standard output what a run without arguments
 * prints on standard error, and exits 0; --version alone the release.  A
 * standard output that cannot take them fails the run, and with any other
 * argument beside it --help is an argument like any other.
 */
TEST(Programs, HelpAndVersionAlone)
{
	tempdir dir;
	for (const std::string &name : programs) {
		std::string path = program(name);
		testkit::result bare = run({ path });
		EXPECT_EQ(bare.status, 1) << name;
		EXPECT_EQ(bare.out, "") << name;
		EXPECT_EQ(bare.err.rfind("varnel ", 0), 0u) << name << ": " << bare.err;

		testkit::result help = run({ path, "--help" });
		EXPECT_EQ(help.status, 0) << name;
		EXPECT_EQ(help.out, bare.err) << name;
		EXPECT_EQ(help.err, "") << name;

		testkit::result version = run({ path, "--version" });
		EXPECT_EQ(version.status, 0) << name;
		EXPECT_EQ(version.out, "varnel " VARNEL_VERSION "\n") << name;
		EXPECT_EQ(version.err, "") << name;

		for (const char *option : { "--help", "--version" })
			EXPECT_EQ(run({ "/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", path, option }).status, 1)
				<< name << " " << option;

		/* Not alone, the words are what they always were: names of files here. */
		testkit::result more = run({ path, "--help", dir / "out" });
		EXPECT_EQ(more.status, 1) << name;
		EXPECT_EQ(more.out.find("usage"), std::string::npos) << name;
	}
	EXPECT_TRUE(dir.list().empty());
}

/*
 * The largest iteration limit a field can hold ends: the interior points
 * of a bulb off the main cardioid, which the renderer's shortcut does not
 * catch, are found interior, and the points that escape get their values.
 */
TEST(Render, TheLargestLimitEnds)
{
	tempdir dir;
	testkit::result r = run({ program("zel-render"), "24", "16", "-0.1226", "0.7449", "0.2", "2147483647", dir / "f.zel" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = run({ program("zel-info"), "-s", dir / "f.zel" });
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find(" maxiter 2147483647 "), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find(" interior 0 "), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find(" escaped - -"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" nonfinite 0"), std::string::npos) << r.out;
}

/* The sample renderer follows VARNEL_THREADS like the programs, with the same frame for every count. */
TEST(Render, TheSameFrameForEveryThreadCount)
{
	tempdir dir;
	std::string reference;
	for (const char *threads : { "1", "2", "3", "7", "" }) {
		setenv("VARNEL_THREADS", threads, 1);
		testkit::result r = run({ program("zel-render"), "53", "31", "-0.75", "0.1", "0.6", "300", dir / "f.zel" });
		unsetenv("VARNEL_THREADS");
		ASSERT_EQ(r.status, 0) << threads;
		std::string bytes = testkit::slurp(dir / "f.zel");
		if (reference.empty())
			reference = bytes;
		EXPECT_EQ(bytes, reference) << "VARNEL_THREADS=" << threads;
	}
}

} // namespace
