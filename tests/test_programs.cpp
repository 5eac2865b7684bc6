/* What every program shares: --help, --version, and the sample renderer's limits. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "version.h"

using testkit::program;
using testkit::run;
using testkit::tempdir;

namespace {

const std::vector<std::string> programs = { "zel-stretch", "zel-pseudo-de", "zel-histogram", "zel-rainbow",
	                                    "zel-expmap",  "zel-resize",    "zel-to-mmit",   "zel-info",
	                                    "zel-render" };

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
