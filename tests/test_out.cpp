#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "out.h"

using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

int write_all(const std::string &path, const std::string &data)
{
	outfile *out = out_open(path.c_str());
	if (out == nullptr)
		return -1;
	fwrite(data.data(), 1, data.size(), out_stream(out));
	return out_close(out);
}

mode_t mode_of(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

TEST(SafeOutput, NewFileGetsThePlainCreateBits)
{
	tempdir dir;
	mode_t old = umask(027);
	EXPECT_EQ(write_all(dir / "new", "data"), 1);
	umask(old);
	EXPECT_EQ(slurp(dir / "new"), "data");
	EXPECT_EQ(mode_of(dir / "new"), 0640u);
	EXPECT_EQ(dir.list(), std::vector<std::string>{ "new" });
}

TEST(SafeOutput, ReplacementKeepsTheOldBitsAndLeavesNothingBeside)
{
	tempdir dir;
	spit(dir / "old", "old contents");
	chmod((dir / "old").c_str(), 0604);
	EXPECT_EQ(write_all(dir / "old", "new"), 1);
	EXPECT_EQ(slurp(dir / "old"), "new");
	EXPECT_EQ(mode_of(dir / "old"), 0604u);
	EXPECT_EQ(dir.list(), std::vector<std::string>{ "old" });
}

TEST(SafeOutput, DiscardedOutputLeavesTheTargetAsItWas)
{
	tempdir dir;
	spit(dir / "keep", "precious");
	outfile *out = out_open((dir / "keep").c_str());
	ASSERT_NE(out, nullptr);
	fputs("half of it", out_stream(out));
	fflush(out_stream(out));
	EXPECT_EQ(slurp(dir / "keep"), "precious");
	out_discard(out);
	EXPECT_EQ(slurp(dir / "keep"), "precious");
	EXPECT_EQ(dir.list(), std::vector<std::string>{ "keep" });

	out = out_open((dir / "fresh").c_str());
	ASSERT_NE(out, nullptr);
	out_discard(out);
	EXPECT_EQ(dir.list(), std::vector<std::string>{ "keep" });
	out_discard(nullptr);
	EXPECT_EQ(out_close(nullptr), 0);
}

TEST(SafeOutput, LinksAreFollowedToTheFileTheyName)
{
	tempdir dir;
	mkdir((dir / "sub").c_str(), 0755);
	spit(dir / "sub/real", "old");
	ASSERT_EQ(symlink("sub/real", (dir / "link").c_str()), 0);
	EXPECT_EQ(write_all(dir / "link", "through the link"), 1);
	EXPECT_EQ(slurp(dir / "sub/real"), "through the link");
	struct stat st;
	ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(dir.list(), (std::vector<std::string>{ "link", "sub" }));

	/* A dangling link creates the file it names, as a plain create would. */
	ASSERT_EQ(symlink("sub/target", (dir / "dangling").c_str()), 0);
	EXPECT_EQ(write_all(dir / "dangling", "made"), 1);
	EXPECT_EQ(slurp(dir / "sub/target"), "made");
}

TEST(SafeOutput, FailuresCreateNothing)
{
	tempdir dir;
	EXPECT_EQ(write_all(dir / "no/such/file", "x"), -1);
	EXPECT_EQ(write_all(dir.path(), "x"), -1); /* a directory */
	EXPECT_EQ(write_all("/dev/full", "x"), 0);
	EXPECT_TRUE(dir.list().empty());
}

TEST(SafeOutput, PipesAreWrittenInPlace)
{
	tempdir dir;
	std::string fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string got;
	std::thread reader([&] {
		int fd = open(fifo.c_str(), O_RDONLY);
		char buf[256];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			got.append(buf, static_cast<size_t>(n));
		close(fd);
	});
	EXPECT_EQ(write_all(fifo, "down the pipe"), 1);
	reader.join();
	EXPECT_EQ(got, "down the pipe");
	EXPECT_EQ(dir.list(), std::vector<std::string>{ "fifo" });
	EXPECT_EQ(write_all("/dev/null", "gone"), 1);
}

TEST(SafeOutput, PermissionsOfAPlainCreateStillApply)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "permission bits do not bind the superuser";
	tempdir dir;
	spit(dir / "readonly", "keep");
	chmod((dir / "readonly").c_str(), 0444);
	EXPECT_EQ(write_all(dir / "readonly", "x"), -1);
	EXPECT_EQ(slurp(dir / "readonly"), "keep");

	/* No temporary can be made in a closed directory: the file is written in place. */
	mkdir((dir / "closed").c_str(), 0755);
	spit(dir / "closed/file", "old");
	chmod((dir / "closed").c_str(), 0555);
	EXPECT_EQ(write_all(dir / "closed/file", "in place"), 1);
	EXPECT_EQ(slurp(dir / "closed/file"), "in place");
	chmod((dir / "closed").c_str(), 0755);
}

} // namespace
