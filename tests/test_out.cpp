/* The safe output: one table of cases for descriptors, names, permissions, failures and signals. */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "in.h"
#include "out.h"
#include "pool.h"
#include "zel.h"

using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

/* ThreadSanitizer runs threads of its own and defers signals to points of its choosing. */
#if defined(__SANITIZE_THREAD__)
constexpr bool under_tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#else
constexpr bool under_tsan = false;
#endif

/* What every case writes: many stream buffers, so that part of it reaches the file mid-write. */
const std::string fresh = [] {
	std::string s;
	for (int k = 0; s.size() < 100000; k++)
		s += "line " + std::to_string(k) + "\n";
	return s;
}();
const std::string old = "old contents\n";
/* A field of a few pages, whose points a program reads through the file's mapping. */
const std::string small_field = testkit::field(100, 100).bytes();
/* The longest name a directory entry can have. */
const std::string long_name = std::string(251, 'n') + ".pgm";

/* One thing in a case's directory: a file with its bytes, a symbolic link with its target, or a directory. */
struct entry {
	std::string name;
	char type = 'f';
	std::string data;
	mode_t mode = 0644;
	bool operator==(const entry &) const = default;
};

entry file(const std::string &name, const std::string &data, mode_t mode = 0644)
{
	return { name, 'f', data, mode };
}

entry link(const std::string &name, const std::string &target)
{
	return { name, 'l', target, 0 };
}

entry dir(const std::string &name, mode_t mode = 0755)
{
	return { name, 'd', "", mode };
}

void PrintTo(const entry &e, std::ostream *os)
{
	*os << e.type << " " << e.name.substr(0, 40) << " ";
	if (e.type != 'l')
		*os << std::oct << e.mode << std::dec << " ";
	*os << e.data.size() << " bytes \"" << e.data.substr(0, 30) << "\"";
}

/* Makes the entries below root; directories get their modes last, once filled. */
void make(const std::string &root, const std::vector<entry> &entries)
{
	for (const entry &e : entries) {
		std::string path = root + "/" + e.name;
		if (e.type == 'd') {
			ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << e.name;
		} else if (e.type == 'l') {
			ASSERT_EQ(symlink(e.data.c_str(), path.c_str()), 0) << e.name;
		} else {
			spit(path, e.data);
			ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << e.name;
		}
	}
	for (auto e = entries.rbegin(); e != entries.rend(); ++e)
		EXPECT_TRUE(e->type != 'd' || chmod((root + "/" + e->name).c_str(), e->mode) == 0) << e->name;
}

/* Everything below root, sorted by name, with the inode of each file. */
std::vector<entry> snapshot(const std::string &root, std::map<std::string, ino_t> *inodes = nullptr)
{
	std::vector<entry> found;
	for (const auto &p : std::filesystem::recursive_directory_iterator(root)) {
		std::string path = p.path().string();
		struct stat st;
		EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
		entry e;
		e.name = path.substr(root.size() + 1);
		e.mode = st.st_mode & 07777;
		if (S_ISDIR(st.st_mode)) {
			e.type = 'd';
		} else if (S_ISLNK(st.st_mode)) {
			e = link(e.name, std::filesystem::read_symlink(p.path()).string());
		} else {
			e.data = slurp(path);
			if (inodes != nullptr)
				(*inodes)[e.name] = st.st_ino;
		}
		found.push_back(e);
	}
	std::sort(found.begin(), found.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
	return found;
}

/*
 * How a case ends its output: input_cut cuts the field "in.zel" (loaded
 * before the output is opened) to nothing mid-write and reads its last
 * point, as when another program truncates the input of a running one;
 * input_rewritten writes its bytes over it again, the same size and the
 * same bytes, which only its times tell; input_renamed_over puts a copy in
 * its place.
 */
enum class finish { close, discard, failed_close, signal, input_cut, input_rewritten, input_renamed_over };

/* The child's exit status when out_open refuses, and after out_discard; otherwise out_close's result. */
constexpr int refused = 2;
constexpr int discarded = 3;

struct output_case {
	const char *name;
	std::vector<entry> before;  /* the case's directory */
	std::string path;           /* what is written, relative to the directory unless absolute */
	int status;                 /* of the child that writes: out_close's result, refused, discarded or 128 + signal */
	std::vector<entry> after;   /* the directory afterwards */
	std::string replaced = {};  /* a file of before that must now be another file; every other keeps its inode */
	finish how = finish::close;
	int sig = 0;                /* raised mid-write, for finish::signal */
	rlim_t fsize = 0;           /* a file size limit, when not 0 */
	bool unprivileged = false;  /* written by an unprivileged user, so that permission bits bind */
	int fd = -1;                /* the descriptor "log" is opened on for the write */
	bool append = true;         /* opened for appending, else at offset 4 */
	mode_t umask = 022;
	bool unnamed_only = false;  /* only with unnamed temporaries: a named one outlives SIGKILL */
	bool loads_input = false;   /* loads "in.zel" first, as a program loads its input */
};

const std::vector<output_case> cases = {
	/* Outputs made. */
	{ .name = "NewFileHasThePlainCreateBits", .before = {}, .path = "new", .status = 1,
	  .after = { file("new", fresh, 0640) }, .umask = 027 },
	{ .name = "ReplacedFileKeepsItsBits", .before = { file("out", old, 0604) }, .path = "out", .status = 1,
	  .after = { file("out", fresh, 0604) }, .replaced = "out" },
	{ .name = "LinksAreFollowedFromTheirOwnDirectory",
	  .before = { dir("sub"), file("sub/real", old, 0640), link("link", "sub/hop"), link("sub/hop", "real") },
	  .path = "link", .status = 1,
	  .after = { link("link", "sub/hop"), dir("sub"), link("sub/hop", "real"), file("sub/real", fresh, 0640) },
	  .replaced = "sub/real" },
	{ .name = "DanglingLinkCreatesWhatItNames", .before = { dir("sub"), link("link", "sub/new") }, .path = "link",
	  .status = 1, .after = { link("link", "sub/new"), dir("sub"), file("sub/new", fresh) } },
	{ .name = "LongestName", .before = { file(long_name, old) }, .path = long_name, .status = 1,
	  .after = { file(long_name, fresh) }, .replaced = long_name },
	{ .name = "DiscardLeavesTheTarget", .before = { file("out", old) }, .path = "out", .status = discarded,
	  .after = { file("out", old) }, .how = finish::discard },
	{ .name = "DiscardCreatesNothing", .before = {}, .path = "new", .status = discarded, .after = {},
	  .how = finish::discard },
	{ .name = "DevNull", .before = {}, .path = "/dev/null", .status = 1, .after = {} },

	/* Failures: the target as it was and nothing beside it. */
	{ .name = "MissingDirectory", .before = {}, .path = "no/such/file", .status = refused, .after = {} },
	{ .name = "TargetIsADirectory", .before = { dir("d") }, .path = "d", .status = refused, .after = { dir("d") } },
	{ .name = "WriteCutShort", .before = { file("out", old) }, .path = "out", .status = 0,
	  .after = { file("out", old) }, .fsize = 4096 },
	{ .name = "WriteCutShortCreatesNothing", .before = {}, .path = "new", .status = 0, .after = {}, .fsize = 4096 },
	{ .name = "WriteCutShortUnderTheLongestName", .before = { file(long_name, old) }, .path = long_name,
	  .status = 0, .after = { file(long_name, old) }, .fsize = 4096 },
	{ .name = "CloseFails", .before = { file("out", old) }, .path = "out", .status = 0,
	  .after = { file("out", old) }, .how = finish::failed_close },
	{ .name = "CloseFailsCreatesNothing", .before = {}, .path = "new", .status = 0, .after = {},
	  .how = finish::failed_close },
	{ .name = "DevFull", .before = {}, .path = "/dev/full", .status = 0, .after = {} },

	/* Permissions, for a user they bind. */
	{ .name = "ReadOnlyTargetIsRefused", .before = { file("out", old, 0444) }, .path = "out", .status = refused,
	  .after = { file("out", old, 0444) }, .unprivileged = true },
	{ .name = "ClosedDirectoryIsNotWrittenInPlace", .before = { dir("closed", 0555), file("closed/out", old) },
	  .path = "closed/out", .status = refused, .after = { dir("closed", 0555), file("closed/out", old) },
	  .unprivileged = true },
	{ .name = "ClosedDirectoryGetsNoNewFile", .before = { dir("closed", 0555) }, .path = "closed/new",
	  .status = refused, .after = { dir("closed", 0555) }, .unprivileged = true },
	{ .name = "WritableTargetIsReplacedByItsUser", .before = { file("out", old, 0600) }, .path = "out",
	  .status = 1, .after = { file("out", fresh, 0600) }, .replaced = "out", .unprivileged = true },

	/* Signals mid-write. */
	{ .name = "SIGHUP", .before = { file("out", old) }, .path = "out", .status = 128 + SIGHUP,
	  .after = { file("out", old) }, .how = finish::signal, .sig = SIGHUP },
	{ .name = "SIGINT", .before = { file("out", old) }, .path = "out", .status = 128 + SIGINT,
	  .after = { file("out", old) }, .how = finish::signal, .sig = SIGINT },
	{ .name = "SIGTERM", .before = { file("out", old) }, .path = "out", .status = 128 + SIGTERM,
	  .after = { file("out", old) }, .how = finish::signal, .sig = SIGTERM },
	{ .name = "SIGXFSZ", .before = { file("out", old) }, .path = "out", .status = 128 + SIGXFSZ,
	  .after = { file("out", old) }, .how = finish::signal, .sig = SIGXFSZ },
	{ .name = "InputCut", .before = { file("out", old), file("in.zel", small_field) }, .path = "out", .status = 0,
	  .after = { file("in.zel", ""), file("out", old) }, .how = finish::input_cut, .loads_input = true },
	{ .name = "InputRewritten", .before = { file("out", old), file("in.zel", small_field) }, .path = "out",
	  .status = 0, .after = { file("in.zel", small_field), file("out", old) }, .how = finish::input_rewritten,
	  .loads_input = true },
	{ .name = "InputRenamedOver", .before = { file("out", old), file("in.zel", small_field) }, .path = "out",
	  .status = 0, .after = { file("in.zel", small_field), file("out", old) }, .replaced = "in.zel",
	  .how = finish::input_renamed_over, .loads_input = true },
	{ .name = "OutputReplacesItsOwnInput", .before = { file("in.zel", small_field) }, .path = "in.zel",
	  .status = 1, .after = { file("in.zel", fresh) }, .replaced = "in.zel", .loads_input = true },
	{ .name = "SIGBUSSentAfterLoading", .before = { file("out", old), file("in.zel", small_field) }, .path = "out",
	  .status = 128 + SIGBUS, .after = { file("in.zel", small_field), file("out", old) }, .how = finish::signal,
	  .sig = SIGBUS, .unnamed_only = true, .loads_input = true },
	{ .name = "SIGTERMCreatesNothing", .before = {}, .path = "new", .status = 128 + SIGTERM, .after = {},
	  .how = finish::signal, .sig = SIGTERM },
	{ .name = "SIGKILL", .before = { file("out", old) }, .path = "out", .status = 128 + SIGKILL,
	  .after = { file("out", old) }, .how = finish::signal, .sig = SIGKILL, .unnamed_only = true },

	/* Descriptors, written through as they are. */
	{ .name = "DashAppends", .before = { file("log", "log\n") }, .path = "-", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 1 },
	{ .name = "DevStdoutAtItsOffset", .before = { file("log", "0123456789") }, .path = "/dev/stdout", .status = 1,
	  .after = { file("log", "0123" + fresh) }, .fd = 1, .append = false },
	{ .name = "DevStderr", .before = { file("log", "log\n") }, .path = "/dev/stderr", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 2 },
	{ .name = "DevFd", .before = { file("log", "log\n") }, .path = "/dev/fd/7", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 7 },
	{ .name = "ProcSelfFd", .before = { file("log", "log\n") }, .path = "/proc/self/fd/7", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 7 },
	{ .name = "LinkToDevStdout", .before = { file("log", "log\n"), link("out", "/dev/stdout") }, .path = "out",
	  .status = 1, .after = { file("log", "log\n" + fresh), link("out", "/dev/stdout") }, .fd = 1 },
	{ .name = "DescriptorNotOpen", .before = {}, .path = "/dev/fd/987", .status = refused, .after = {} },
	/* Paths the kernel resolves to the descriptor, however written, and numbers it does not take. */
	{ .name = "DevFdDoubleSlash", .before = { file("log", "log\n") }, .path = "/dev/fd//7", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 7 },
	{ .name = "DotsInTheFdPath", .before = { file("log", "log\n") }, .path = "/dev/./fd/../fd/./7", .status = 1,
	  .after = { file("log", "log\n" + fresh) }, .fd = 7 },
	{ .name = "LinkToAnUnusualFdPath", .before = { file("log", "log\n"), link("out", "/proc/self//fd/./7") },
	  .path = "out", .status = 1, .after = { file("log", "log\n" + fresh), link("out", "/proc/self//fd/./7") },
	  .fd = 7 },
	{ .name = "DevFdLeadingZero", .before = { file("log", "log\n") }, .path = "/dev/fd/07", .status = refused,
	  .after = { file("log", "log\n") }, .fd = 7 },
	{ .name = "ProcSelfFdSign", .before = { file("log", "log\n") }, .path = "/proc/self/fd/+7", .status = refused,
	  .after = { file("log", "log\n") }, .fd = 7 },
	/* Links whose targets are longer than a first guess at their length, or just as long. */
	{ .name = "LinkTargetOf256Bytes", .before = { dir("sub"), file("sub/real", old), link("link", "sub" + std::string(249, '/') + "real") },
	  .path = "link", .status = 1,
	  .after = { link("link", "sub" + std::string(249, '/') + "real"), dir("sub"), file("sub/real", fresh) },
	  .replaced = "sub/real" },
	{ .name = "LinkTargetOf300Bytes", .before = { dir("sub"), file("sub/real", old), link("link", "sub" + std::string(293, '/') + "real") },
	  .path = "link", .status = 1,
	  .after = { link("link", "sub" + std::string(293, '/') + "real"), dir("sub"), file("sub/real", fresh) },
	  .replaced = "sub/real" },
};

void PrintTo(const output_case &c, std::ostream *os)
{
	*os << c.name;
}

/* The child's part: writes the case's output as a program would. */
int write_case(const output_case &c, const std::string &root, bool unnamed)
{
	/* A program started in the background may find these ignored; a program run as usual does not. */
	for (int sig : { SIGHUP, SIGINT, SIGTERM, SIGXFSZ }) {
		struct sigaction sa;
		if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
			signal(sig, SIG_DFL);
	}
	if (c.unprivileged)
		testkit::drop_privileges();
	umask(c.umask);
	out_allow_unnamed(unnamed);
	if (chdir(root.c_str()) != 0)
		return 124;
	/* The descriptor that DescriptorNotOpen names, whatever the child inherited. */
	close(987);
	if (c.fd >= 0) {
		int f = open("log", O_WRONLY | (c.append ? O_APPEND : 0));
		if (f < 0 || (!c.append && lseek(f, 4, SEEK_SET) != 4) || dup2(f, c.fd) < 0)
			return 124;
	}
	if (c.fsize != 0) {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl = { c.fsize, c.fsize };
		setrlimit(RLIMIT_FSIZE, &rl);
	}
	zel *in = c.loads_input ? zel_load("in.zel") : nullptr;
	if (c.loads_input && in == nullptr)
		return 124;
	outfile *out = out_open(c.path.c_str());
	if (out == nullptr)
		return refused;
	FILE *fp = out_stream(out);
	/* The result is not looked at here: out_close must notice a failed write by itself. */
	fwrite(fresh.data(), 1, fresh.size(), fp);
	switch (c.how) {
	case finish::discard:
		out_discard(out);
		return discarded;
	case finish::signal:
		fflush(fp);
		raise(c.sig);
		return 124;
	case finish::input_cut:
		/* The lost points read as zeros: count 0, term 0. */
		if (truncate("in.zel", 0) != 0 || zel_get(in, 99, 99) != 1)
			return 124;
		break;
	case finish::input_rewritten:
	case finish::input_renamed_over: {
		/* Past the clock's tick of the file's last change, so that the change shows in its times. */
		usleep(20000);
		bool done = false;
		if (c.how == finish::input_rewritten) {
			int fd = open("in.zel", O_WRONLY);
			done = fd >= 0 && pwrite(fd, small_field.data(), small_field.size(), 0) ==
			                          static_cast<ssize_t>(small_field.size());
			done = fd >= 0 && close(fd) == 0 && done;
		} else {
			spit("copy.zel", small_field);
			done = rename("copy.zel", "in.zel") == 0;
		}
		if (!done)
			return 124;
		break;
	}
	case finish::failed_close:
		/* The descriptor goes behind the stream's back, so closing the stream fails. */
		fflush(fp);
		close(fileno(fp));
		break;
	case finish::close:
		break;
	}
	return out_close(out);
}

struct Output : testing::TestWithParam<std::tuple<output_case, bool>> {};

TEST_P(Output, Case)
{
	/* Not a structured binding: clang 14 cannot capture one in the lambda below. */
	const output_case &c = std::get<0>(GetParam());
	bool unnamed = std::get<1>(GetParam());
	tempdir root;
	make(root.path(), c.before);
	if (c.unprivileged)
		testkit::hand_over(root.path());
	std::map<std::string, ino_t> before, after;
	snapshot(root.path(), &before);

	EXPECT_EQ(testkit::in_child([&] { return write_case(c, root.path(), unnamed); }), c.status);
	EXPECT_EQ(snapshot(root.path(), &after), c.after);
	for (const auto &[name, ino] : before)
		if (after.count(name) != 0) {
			if (name == c.replaced)
				EXPECT_NE(after[name], ino) << name << " was written in place";
			else
				EXPECT_EQ(after[name], ino) << name << " was replaced";
		}
}

/* Every case with unnamed and with named temporaries. */
std::vector<std::tuple<output_case, bool>> both_kinds()
{
	std::vector<std::tuple<output_case, bool>> runs;
	for (const output_case &c : cases) {
		runs.emplace_back(c, true);
		if (!c.unnamed_only)
			runs.emplace_back(c, false);
	}
	return runs;
}

INSTANTIATE_TEST_SUITE_P(SafeOutput, Output, testing::ValuesIn(both_kinds()),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).name) +
	                                (std::get<1>(info.param) ? "_unnamed" : "_named");
                         });

int write_all(const std::string &path, const std::string &data)
{
	outfile *out = out_open(path.c_str());
	if (out == nullptr)
		return -1;
	fwrite(data.data(), 1, data.size(), out_stream(out));
	return out_close(out);
}

TEST(SafeOutput, TwoWritersAtOnceLeaveOneWholeOutput)
{
	const std::string a(100000, 'a'), b(100000, 'b');
	for (int unnamed : { 1, 0 })
		for (const std::string &name : { std::string("out"), long_name }) {
			tempdir root;
			std::string path = root / name;
			spit(path, old);
			out_allow_unnamed(unnamed);
			outfile *first = out_open(path.c_str());
			outfile *second = out_open(path.c_str());
			ASSERT_NE(first, nullptr);
			ASSERT_NE(second, nullptr);
			for (size_t k = 0; k < a.size(); k += 1000) {
				fwrite(a.data() + k, 1, 1000, out_stream(first));
				fflush(out_stream(first));
				fwrite(b.data() + k, 1, 1000, out_stream(second));
				fflush(out_stream(second));
			}
			EXPECT_EQ(slurp(path), old);
			EXPECT_EQ(out_close(first), 1);
			EXPECT_EQ(slurp(path), a);
			EXPECT_EQ(out_close(second), 1);
			EXPECT_EQ(slurp(path), b);
			EXPECT_EQ(root.list(), std::vector<std::string>{ name });
		}
	out_allow_unnamed(1);
	out_discard(nullptr);
	EXPECT_EQ(out_close(nullptr), 0);
}

TEST(SafeOutput, ReplacementKeepsTheOwnerWhereItCan)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only the superuser can write a file that keeps another owner";
	for (int unnamed : { 1, 0 }) {
		tempdir root;
		spit(root / "out", old);
		ASSERT_EQ(chown((root / "out").c_str(), 65534, 65534), 0);
		ASSERT_EQ(chmod((root / "out").c_str(), 06750), 0);
		out_allow_unnamed(unnamed);
		EXPECT_EQ(write_all(root / "out", fresh), 1);
		struct stat st;
		ASSERT_EQ(stat((root / "out").c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 65534u);
		EXPECT_EQ(st.st_gid, 65534u);
		EXPECT_EQ(st.st_mode & 07777, 06750u);
	}
	out_allow_unnamed(1);
}

TEST(SafeOutput, RoomReservedChangesNoLength)
{
	/* More room than is written: the output is as long as what was written, over a file or none. */
	for (int unnamed : { 1, 0 }) {
		for (bool existing : { true, false }) {
			tempdir root;
			if (existing)
				spit(root / "out", old);
			out_allow_unnamed(unnamed);
			outfile *out = out_open((root / "out").c_str());
			ASSERT_NE(out, nullptr);
			out_reserve(out, 1 << 20);
			ASSERT_EQ(fwrite(fresh.data(), 1, fresh.size(), out_stream(out)), fresh.size());
			EXPECT_EQ(out_close(out), 1);
			EXPECT_EQ(testkit::slurp(root / "out"), fresh) << unnamed << existing;
		}
	}
	out_allow_unnamed(1);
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
}

/* The signals that the thread tid of this process blocks, from its status in /proc. */
uint64_t blocked_by(const std::string &tid)
{
	std::istringstream status(slurp("/proc/self/task/" + tid + "/status"));
	for (std::string line; std::getline(status, line);)
		if (line.rfind("SigBlk:", 0) == 0)
			return std::stoull(line.substr(7), nullptr, 16);
	return 0;
}

/*
 * Every thread but the caller keeps the signals that end a program blocked,
 * so that the caller alone takes them, and only once it has published.
 */
TEST(SafeOutput, OtherThreadsLeaveTheCaughtSignalsToTheCaller)
{
	if (under_tsan)
		GTEST_SKIP() << "ThreadSanitizer adds threads and delivers signals its own way";
	/* In a child, so that the test program starts no pool that later forks would copy. */
	int status = testkit::in_child([] {
		setenv("VARNEL_THREADS", "4", 1);
		std::atomic<int> ran{ 0 };
		pool_for(64, [&](int b, int e) { ran += e - b; });
		/* And a writer beside the pool, as zel-expmap and zel-zoom start. */
		std::atomic<bool> looked{ false };
		std::thread writer = pool_thread([&] {
			while (!looked)
				usleep(1000);
		});
		uint64_t caught = 0;
		for (int sig : { SIGHUP, SIGINT, SIGTERM, SIGXFSZ })
			caught |= uint64_t{ 1 } << (sig - 1);
		int others = 0, open = 0;
		std::string self = std::to_string(gettid());
		DIR *d = opendir("/proc/self/task");
		if (d == nullptr || ran.load() != 64)
			return 2;
		while (struct dirent *e = readdir(d)) {
			std::string tid = e->d_name;
			if (tid == "." || tid == ".." || tid == self)
				continue;
			others++;
			open += (blocked_by(tid) & caught) != caught;
		}
		closedir(d);
		looked = true;
		writer.join();
		return others < 4 ? 3 : open > 0 ? 4 : 0;
	});
	/* 3: the pool or the writer started no thread; 4: one of them takes the caught signals. */
	EXPECT_EQ(status, 0);

	/*
	 * A signal sent while the caller holds the signals back, as out_close
	 * does while it names and renames: with the pool's threads waiting, it
	 * must wait for the caller, which publishes and then dies of it.
	 */
	for (int unnamed : { 1, 0 }) {
		tempdir root;
		spit(root / "out", old);
		int status = testkit::in_child([&] {
			signal(SIGTERM, SIG_DFL);
			setenv("VARNEL_THREADS", "4", 1);
			pool_for(64, [](int, int) {});
			out_allow_unnamed(unnamed);
			outfile *out = out_open((root / "out").c_str());
			if (out == nullptr)
				return 2;
			fwrite(fresh.data(), 1, fresh.size(), out_stream(out));
			sigset_t set;
			sigemptyset(&set);
			out_caught_signals(&set);
			pthread_sigmask(SIG_BLOCK, &set, nullptr);
			kill(getpid(), SIGTERM);
			/* Time for another thread to take it, were one open to it. */
			usleep(200000);
			int ok = out_close(out);
			pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
			return ok + 10;
		});
		EXPECT_EQ(status, 128 + SIGTERM) << unnamed;
		EXPECT_TRUE(slurp(root / "out") == fresh) << unnamed;
		EXPECT_EQ(root.list(), std::vector<std::string>{ "out" }) << unnamed;
	}
}

/* Changes to a file that its watch must see, each made past the clock's tick of its last change. */
TEST(Inputs, AWatchSeesEveryChangeOfItsFile)
{
	struct change {
		const char *what;
		std::function<void(const std::string &)> make; /* null: none */
	};
	const std::vector<change> changes = {
		{ "none", nullptr },
		{ "same bytes written over", [](const std::string &p) { spit(p, small_field); } },
		{ "extended", [](const std::string &p) { spit(p, small_field + "x"); } },
		{ "cut", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); } },
		{ "mode changed", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); } },
		{ "removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); } },
		{ "renamed over", [](const std::string &p) {
			 spit(p + ".new", small_field);
			 ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
		 } },
	};
	for (const change &c : changes)
		for (bool kept : { false, true }) {
			SCOPED_TRACE(std::string(c.what) + (kept ? ", watch kept past the stream" : ""));
			tempdir dir;
			spit(dir / "in.zel", small_field);
			FILE *in = in_open((dir / "in.zel").c_str());
			ASSERT_NE(in, nullptr);
			int handle = kept ? in_keep(in) : -1;
			EXPECT_EQ(handle >= 0, kept);
			if (kept) {
				EXPECT_EQ(in_close(in), 1);
			}
			EXPECT_FALSE(in_any_changed());
			usleep(20000);
			if (c.make)
				c.make(dir / "in.zel");
			EXPECT_EQ(in_any_changed(), c.make != nullptr);
			if (kept) {
				in_release(handle);
			} else {
				EXPECT_EQ(in_close(in), c.make != nullptr ? 0 : 1);
			}
			EXPECT_FALSE(in_any_changed()) << "the watch outlived its end";
		}

	/* Standard input through a pipe is not watched; a file on it is. */
	for (bool pipe_in : { true, false }) {
		tempdir dir;
		spit(dir / "in.zel", small_field);
		int status = testkit::in_child([&] {
			int fds[2];
			if (pipe_in ? pipe(fds) != 0 || dup2(fds[0], 0) < 0 : freopen((dir / "in.zel").c_str(), "rb", stdin) == nullptr)
				return 124;
			FILE *in = in_open("-");
			if (in == nullptr)
				return 124;
			usleep(20000);
			spit(dir / "in.zel", small_field);
			if (pipe_in && write(fds[1], "x", 1) != 1)
				return 124;
			return in_any_changed() ? 1 : 0;
		});
		EXPECT_EQ(status, pipe_in ? 0 : 1) << (pipe_in ? "pipe" : "file");
	}

	/* An output that replaces its own input changes nothing the program reads of it. */
	tempdir dir;
	spit(dir / "in.zel", small_field);
	zel *z = zel_load((dir / "in.zel").c_str());
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(zel_save(z, (dir / "in.zel").c_str()), 1);
	EXPECT_EQ(zel_save(z, (dir / "again.zel").c_str()), 1);
	EXPECT_FALSE(in_any_changed());
	zel_free(z);
	EXPECT_TRUE(slurp(dir / "again.zel") == small_field);
}

volatile sig_atomic_t own_handler_ran = 0;
void own_handler(int)
{
	own_handler_ran = 1;
}

/* Whether SIGBUS goes to own_handler, as the program set it. */
bool own_handler_in_place()
{
	struct sigaction now;
	return sigaction(SIGBUS, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == own_handler;
}

/*
 * A program with a SIGBUS handler of its own: while fields are mapped the
 * guard stands in front of it and passes it every fault not its own; once
 * the last is freed the program's handler is back, and a later load guards
 * again.
 */
TEST(Guard, TheProgramsOwnHandlerComesBackWithTheLastField)
{
	tempdir dir;
	spit(dir / "a.zel", small_field);
	spit(dir / "b.zel", small_field);
	int status = testkit::in_child([&] {
		signal(SIGBUS, own_handler);
		zel *a = zel_load((dir / "a.zel").c_str());
		zel *b = zel_load((dir / "b.zel").c_str());
		if (a == nullptr || b == nullptr)
			return 2;
		if (own_handler_in_place())
			return 3;
		raise(SIGBUS);
		if (!own_handler_ran)
			return 4;
		zel_free(a);
		if (own_handler_in_place())
			return 5;
		zel_free(b);
		if (!own_handler_in_place())
			return 6;
		own_handler_ran = 0;
		raise(SIGBUS);
		if (!own_handler_ran)
			return 7;
		/* Guarded again: a cut file reads as zeros, and the handler is not called. */
		own_handler_ran = 0;
		a = zel_load((dir / "a.zel").c_str());
		if (a == nullptr || truncate((dir / "a.zel").c_str(), 0) != 0 || zel_get(a, 99, 99) != 1 || own_handler_ran)
			return 8;
		zel_free(a);
		return own_handler_in_place() ? 0 : 9;
	});
	/* 3, 5: no guard while mapped; 6, 7: the program's handler not given back; 8: not guarded again. */
	EXPECT_EQ(status, 0);
}

/*
 * Stops thread tid of another process, which this one traces, writes a
 * byte to go, which lets the thread on, and runs it until it enters a
 * rename, holding it there: true when it does.  Stopped first, it cannot
 * be past the rename before it is watched.
 */
bool stop_at_rename(pid_t tid, int go)
{
	if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
		return false;
	int st, sig = 0;
	if (waitpid(tid, &st, __WALL) != tid || write(go, "g", 1) != 1)
		return false;
	for (;;) {
		if (ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig))) != 0 ||
		    waitpid(tid, &st, __WALL) != tid || !WIFSTOPPED(st))
			return false;
		sig = 0;
		if (WSTOPSIG(st) == (SIGTRAP | 0x80)) {
			struct __ptrace_syscall_info info {};
			if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void *>(sizeof info), &info) <= 0)
				return false;
			bool rename = false;
#ifdef SYS_renameat
			rename |= info.entry.nr == SYS_renameat;
#endif
#ifdef SYS_renameat2
			rename |= info.entry.nr == SYS_renameat2;
#endif
			if (info.op == PTRACE_SYSCALL_INFO_ENTRY && rename)
				return true;
		} else if (WSTOPSIG(st) != SIGTRAP && (st >> 16) == 0) {
			/* A signal for the thread: it gets it. */
			sig = WSTOPSIG(st);
		}
	}
}

/*
 * A signal that the program takes on a thread of its own that does not
 * block it, while another thread publishes an output: the thread that
 * publishes is held at its rename (traced) while the signal comes, so the
 * signal meets the temporary named and not yet renamed.  The output must
 * be published and the program then die of the signal, leaving nothing.
 */
TEST(SafeOutput, ASignalOnAnotherThreadWaitsForTheRename)
{
	if (under_tsan)
		GTEST_SKIP() << "ThreadSanitizer delivers signals its own way";
	for (int unnamed : { 1, 0 }) {
		SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
		tempdir root;
		spit(root / "out", old);
		int ready[2], go[2];
		ASSERT_EQ(pipe(ready), 0);
		ASSERT_EQ(pipe(go), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			alarm(20);
			signal(SIGTERM, SIG_DFL);
			out_allow_unnamed(unnamed);
			std::thread writer([&] {
				outfile *out = out_open((root / "out").c_str());
				if (out == nullptr)
					_exit(2);
				fwrite(fresh.data(), 1, fresh.size(), out_stream(out));
				pid_t tid = gettid();
				char c;
				if (write(ready[1], &tid, sizeof tid) != sizeof tid || read(go[0], &c, 1) != 1)
					_exit(2);
				out_close(out);
			});
			/* The main thread blocks nothing and waits: the signal goes to it. */
			writer.join();
			_exit(3);
		}
		pid_t tid = 0;
		ASSERT_EQ(read(ready[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
		if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD)) != 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			GTEST_SKIP() << "threads cannot be traced here";
		}
		EXPECT_TRUE(stop_at_rename(tid, go[1]));
		kill(pid, SIGTERM);
		/* Time for the main thread to take it. */
		usleep(200000);
		ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
		/* The traced thread's end comes to this process too, should the program end under it. */
		int status = 0;
		for (pid_t w = 0; w != pid;) {
			w = waitpid(-1, &status, __WALL);
			ASSERT_GT(w, 0);
		}
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
		EXPECT_TRUE(slurp(root / "out") == fresh);
		EXPECT_EQ(root.list(), std::vector<std::string>{ "out" });
		for (int fd : { ready[0], ready[1], go[0], go[1] })
			close(fd);
	}
}

} // namespace
