#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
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
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

result run(const std::vector<std::string> &argv, const options &opt)
{
	char outname[] = "/tmp/varnel-out.XXXXXX";
	char errname[] = "/tmp/varnel-err.XXXXXX";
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
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
			_exit(126);
		if (opt.umask)
			umask(static_cast<mode_t>(*opt.umask));
		struct rlimit nocore = { 0, 0 };
		setrlimit(RLIMIT_CORE, &nocore);
		if (opt.fsize_limit) {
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
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	r.out = slurp(outname);
	r.err = slurp(errname);
	close(outfd);
	close(errfd);
	unlink(outname);
	unlink(errname);
	return r;
}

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
	std::error_code ec;
	/* Restore access to anything a test made unwritable, then remove it all. */
	for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
		if (it->is_directory(ec))
			fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
	fs::remove_all(dir, ec);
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
	double c = std::floor(v);
	set(i, j, static_cast<int32_t>(c), static_cast<float>(1 - (v - c)));
}

namespace {

void put32(std::string &s, uint32_t v)
{
	for (int b = 0; b < 4; b++)
		s.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}

} // namespace

std::string field::bytes() const
{
	std::string s = "ZEL";
	put32(s, static_cast<uint32_t>(width));
	put32(s, static_cast<uint32_t>(height));
	for (int32_t c : counts)
		put32(s, static_cast<uint32_t>(c));
	put32(s, static_cast<uint32_t>(iterdiv));
	put32(s, static_cast<uint32_t>(keys.size() / 3));
	s.append(keys.begin(), keys.end());
	put32(s, static_cast<uint32_t>(maxiter));
	for (float t : trans) {
		uint32_t u;
		std::memcpy(&u, &t, 4);
		put32(s, u);
	}
	return s;
}

field from_rows(const std::vector<std::vector<double>> &rows, int32_t maxiter)
{
	int h = static_cast<int>(rows.size());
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
	size_t k = (static_cast<size_t>(i) + static_cast<size_t>(j) * width) * channels + c;
	return static_cast<unsigned char>(pixels.at(k));
}

image parse_image(const std::string &bytes)
{
	image im;
	std::istringstream in(bytes);
	in >> im.magic >> im.width >> im.height >> im.maxval;
	EXPECT_TRUE(in && (im.magic == "P5" || im.magic == "P6")) << "not a PGM or PPM file";
	in.get(); /* the single newline after the maximum value */
	size_t at = static_cast<size_t>(in.tellg());
	im.header = bytes.substr(0, at);
	im.pixels = bytes.substr(at);
	return im;
}

std::string render(const tempdir &dir, int w, int h)
{
	std::string path = dir / "sample.zel";
	result r = run({ program("zel-render"), std::to_string(w), std::to_string(h), "-0.75", "0.1", "0.6", "200", path });
	EXPECT_EQ(r.status, 0) << r.err;
	return path;
}

} // namespace testkit
