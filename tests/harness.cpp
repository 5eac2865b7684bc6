/* Test support: running the programs, temporary folders, field files and images. */
#include "harness.h"
#include "field_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace testkit {

std::string program(const std::string &name)
{
	return std::string(VARNEL_BIN_DIR) + "/" + name;
}

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	std::ostringstream s;
	// An empty file makes this insertion set the fail bit of s, but str() still gives the empty
	// string, so an empty file is read as "" and not as an error.
	s << in.rdbuf();
	return s.str();
}

void spit(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(data.data(), static_cast<std::streamsize>(data.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string &path)
{
	// lstat looks at the name itself, so a symbolic link counts as existing even when its target
	// does not.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

long resident_kib(const void *map)
{
	std::ifstream smaps("/proc/self/smaps");
	std::string line;
	bool in = false;
	while (std::getline(smaps, line)) {
		size_t dash = line.find('-');
		// A mapping opens with a line such as "7f12a000-7f13b000 r--p ...", whose first dash comes
		// before its first space; a field line such as "Rss:  12 kB" has no such dash. Only the
		// Rss line after the header whose start equals map is returned.
		if (dash != std::string::npos && dash > 0 && line.find(' ') > dash && isxdigit(static_cast<unsigned char>(line[0])))
			in = std::stoull(line.substr(0, dash), nullptr, 16) == reinterpret_cast<uintptr_t>(map);
		else if (in && line.rfind("Rss:", 0) == 0)
			return std::stol(line.substr(4));
	}
	return -1;
}

result run(const std::vector<std::string> &argv, const options &opt)
{
	char outname[] = "/tmp/varnel-out.XXXXXX";
	char errname[] = "/tmp/varnel-err.XXXXXX";
	// Output goes to files, not pipes, so the child can write any amount while the parent merely
	// waits.
	int outfd = mkstemp(outname);
	int errfd = mkstemp(errname);
	if (outfd < 0 || errfd < 0)
		throw std::runtime_error("mkstemp");

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork");
	if (pid == 0) {
		dup2(outfd, 1);
		dup2(errfd, 2);
		int nullfd = open("/dev/null", O_RDONLY);
		dup2(nullfd, 0);
		// The directory is entered before privileges are dropped, so it need not be searchable by
		// the unprivileged user. Status 126 means this step failed, 125 the dropping of privileges
		// and 127 the exec.
		if (!opt.cwd.empty() && !change_dir(opt.cwd))
			_exit(126);
		if (opt.unprivileged)
			drop_privileges();
		if (opt.umask)
			umask(static_cast<mode_t>(*opt.umask));
		struct rlimit nocore = { 0, 0 };
		setrlimit(RLIMIT_CORE, &nocore);
		if (opt.fsize_limit) {
			// An ignored signal stays ignored across exec, so a write past the limit fails with
			// EFBIG; with the default action the signal ends the program instead. The limit also
			// binds the captured standard output and error, which are regular files.
			signal(SIGXFSZ, opt.ignore_xfsz ? SIG_IGN : SIG_DFL);
			struct rlimit rl;
			rl.rlim_cur = rl.rlim_max = *opt.fsize_limit;
			setrlimit(RLIMIT_FSIZE, &rl);
		}
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	result r;
	// A child ended by SIGKILL (9) gives 137.
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	r.out = slurp(outname);
	r.err = slurp(errname);
	close(outfd);
	close(errfd);
	unlink(outname);
	unlink(errname);
	return r;
}

int in_child(const std::function<int()> &body)
{
	// The child inherits a copy of unflushed stdio buffers; emptied here, they cannot be printed a
	// second time if body flushes. What body itself leaves buffered is lost at _exit.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork");
	if (pid == 0) {
		struct rlimit nocore = { 0, 0 };
		setrlimit(RLIMIT_CORE, &nocore);
		_exit(body());
	}
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

const uid_t nobody = 65534;

} // namespace

void drop_privileges()
{
	if (geteuid() != 0)
		return;
	// The order matters: once setuid has given up root, the process may no longer change its
	// groups. The last test makes sure that root is really gone.
	if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 || geteuid() == 0)
		_exit(125);
}

void hand_over(const std::string &path)
{
	if (geteuid() != 0)
		return;
	/* The user must be able to reach the tree, too. */
	for (fs::path up = fs::absolute(path).parent_path(); !up.empty(); up = up.parent_path()) {
		struct stat st;
		if (stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
			throw std::runtime_error(up.string() + " cannot be searched by an unprivileged user; "
			                         "set TMPDIR to a directory that can");
		// The parent of the root is the root itself, so the loop would never end without this
		// break.
		if (up == up.root_path())
			break;
	}
	// lchown changes a symbolic link itself, never the file it points to, which may lie outside
	// the tree.
	if (lchown(path.c_str(), nobody, nobody) != 0)
		throw std::runtime_error("lchown " + path);
	for (const auto &e : fs::recursive_directory_iterator(path))
		if (lchown(e.path().c_str(), nobody, nobody) != 0)
			throw std::runtime_error("lchown " + e.path().string());
}

bool change_dir(const std::string &path)
{
	// PATH_MAX counts the terminating null, so only a shorter path can go to chdir whole.
	if (path.size() < PATH_MAX)
		return chdir(path.c_str()) == 0;
	// A failure from here on can leave the working directory part of the way down.
	if (path[0] == '/' && chdir("/") != 0)
		return false;
	std::istringstream parts(path);
	std::string part;
	while (std::getline(parts, part, '/'))
		if (!part.empty() && chdir(part.c_str()) != 0)
			return false;
	return true;
}

namespace {

/*
 * Removes name in dir and everything below it, reaching each directory
 * through a descriptor, so that trees deeper than PATH_MAX go too, and
 * giving back write and search permission that a test took away.
 */
void remove_tree(int dir, const char *name)
{
	struct stat st;
	// A link to a directory is not followed: it is unlinked below like a plain file, and its
	// target stays.
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (S_ISDIR(st.st_mode)) {
		fchmodat(dir, name, 0700, 0);
		int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
		if (d != nullptr) {
			// The names are gathered before anything is removed, so the directory does not change
			// while it is being read.
			std::vector<std::string> names;
			while (struct dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
					names.push_back(e->d_name);
			for (const std::string &n : names)
				remove_tree(dirfd(d), n.c_str());
			// The stream owns fd after fdopendir and closes it here; the branch below closes it
			// only when no stream was made.
			closedir(d);
		} else if (fd >= 0) {
			close(fd);
		}
		unlinkat(dir, name, AT_REMOVEDIR);
	} else {
		unlinkat(dir, name, 0);
	}
}

} // namespace

tempdir::tempdir()
{
	const char *base = getenv("TMPDIR");
	std::string name = std::string(base && *base ? base : "/tmp") + "/varnel-test.XXXXXX";
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) == nullptr)
		throw std::runtime_error("mkdtemp");
	dir = buf.data();
}

tempdir::~tempdir()
{
	remove_tree(AT_FDCWD, dir.c_str());
}

std::vector<std::string> tempdir::list() const
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

field::field(int32_t w, int32_t h, int32_t m) : width(w), height(h), maxiter(m)
{
	size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
	counts.assign(n, 0);
	trans.assign(n, 0.0f);
}

void field::set(int i, int j, int32_t count, float term)
{
	// With height 3, point (2, 1) is at 1 + 2 * 3 = 7.
	size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * static_cast<size_t>(height);
	counts.at(k) = count;
	trans.at(k) = term;
}

void field::value(int i, int j, double v)
{
	if (v >= maxiter) {
		interior(i, j);
		return;
	}
	// The term runs against the fraction: 12.25 gives count 12 and term 0.75, and count + (1 -
	// term) is 12.25 again. A whole 12 gets term 1.
	double c = std::floor(v);
	set(i, j, static_cast<int32_t>(c), static_cast<float>(1 - (v - c)));
}

std::string field::bytes() const
{
	return testfile::field_bytes(width, height, iterdiv, keys, maxiter, counts, trans);
}

field from_rows(const std::vector<std::vector<double>> &rows, int32_t maxiter)
{
	int h = static_cast<int>(rows.size());
	// The first row sets the width; a shorter later row makes at() throw, as does an empty list of
	// rows.
	int w = static_cast<int>(rows.at(0).size());
	field f(w, h, maxiter);
	for (int j = 0; j < h; j++)
		for (int i = 0; i < w; i++)
			f.value(i, j, rows[j].at(i));
	return f;
}

int image::at(int i, int j, int c) const
{
	int channels = magic == "P6" ? 3 : 1;
	// In a P6 image 4 wide, channel 1 of pixel (1, 2) is byte (1 + 2 * 4) * 3 + 1 = 28.
	size_t k = (static_cast<size_t>(i) + static_cast<size_t>(j) * width) * channels + c;
	return static_cast<unsigned char>(pixels.at(k));
}

image parse_image(const std::string &bytes)
{
	image im;
	std::istringstream in(bytes);
	in >> im.magic >> im.width >> im.height >> im.maxval;
	EXPECT_TRUE(in && (im.magic == "P5" || im.magic == "P6")) << "not a PGM or PPM file";
	// Just one byte is taken, since a first pixel may have the value of a white-space character.
	in.get(); /* the single newline after the maximum value */
	size_t at = static_cast<size_t>(in.tellg());
	im.header = bytes.substr(0, at);
	im.pixels = bytes.substr(at);
	return im;
}

std::string render(const tempdir &dir, int w, int h)
{
	std::string path = dir / "sample.zel";
	// Seven arguments without a frame count make the renderer write a single field.
	result r = run({ program("zel-render"), std::to_string(w), std::to_string(h), "-0.75", "0.1", "0.6", "200", path });
	EXPECT_EQ(r.status, 0) << r.err;
	return path;
}

} // namespace testkit
