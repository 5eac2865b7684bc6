#include "out.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

struct outfile {
	FILE *fp = nullptr;
	std::string target; /* the file that is finally written */
	std::string temp;   /* the temporary beside it; empty when in place */
	bool created = false; /* written in place and did not exist before */
	int slot = -1;        /* where the temporary is registered for signals */
};

namespace {

/*
 * The temporaries being written, so that a program stopped by a signal does
 * not leave them behind.  A program has one or two outputs open at a time.
 */
constexpr int max_pending = 8;
char pending[max_pending][PATH_MAX];
volatile sig_atomic_t in_use[max_pending];

void remove_pending(int sig)
{
	for (int k = 0; k < max_pending; k++)
		if (in_use[k])
			unlink(pending[k]);
	signal(sig, SIG_DFL);
	raise(sig);
}

/* Catches the signals that end a program, unless they are ignored. */
void catch_signals()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	for (int sig : { SIGHUP, SIGINT, SIGTERM, SIGXFSZ }) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
			struct sigaction sa {};
			sa.sa_handler = remove_pending;
			sigemptyset(&sa.sa_mask);
			sigaction(sig, &sa, nullptr);
		}
	}
}

int register_temp(const std::string &path)
{
	catch_signals();
	if (path.size() >= PATH_MAX)
		return -1;
	for (int k = 0; k < max_pending; k++)
		if (!in_use[k]) {
			memcpy(pending[k], path.c_str(), path.size() + 1);
			in_use[k] = 1;
			return k;
		}
	return -1;
}

void release_temp(outfile *out)
{
	if (out->slot >= 0)
		in_use[out->slot] = 0;
	out->slot = -1;
}

enum class kind { missing, regular, other };

struct target {
	kind k = kind::other;
	std::string path;
	struct stat st {};
};

std::string dir_of(const std::string &path)
{
	std::string::size_type slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/*
 * The name a plain create would make when path does not exist: a dangling
 * symbolic link creates the file it names.
 */
std::string follow_dangling(std::string path)
{
	for (int hop = 0; hop < 40; hop++) {
		struct stat st;
		if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return path;
		std::vector<char> buf(PATH_MAX + 1);
		ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
		if (n < 0)
			return path;
		std::string link(buf.data(), static_cast<size_t>(n));
		path = link[0] == '/' ? link : dir_of(path) + link;
	}
	return path;
}

target classify(const char *path)
{
	target t;
	t.path = path;
	if (stat(path, &t.st) != 0) {
		if (errno == ENOENT) {
			t.k = kind::missing;
			t.path = follow_dangling(path);
		}
		return t;
	}
	if (!S_ISREG(t.st.st_mode))
		return t;
	/*
	 * Rename over the file itself, not over a link to it.  A name that does
	 * not lead back to the same file (a descriptor link to a deleted file,
	 * say) is written in place.
	 */
	char *real = realpath(path, nullptr);
	if (real == nullptr)
		return t;
	struct stat rst;
	if (stat(real, &rst) == 0 && rst.st_dev == t.st.st_dev && rst.st_ino == t.st.st_ino) {
		t.k = kind::regular;
		t.path = real;
	}
	free(real);
	return t;
}

mode_t create_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

/* A temporary file beside path, with the bits the finished file must have. */
FILE *make_temp(const target &t, std::string &temp)
{
	std::string dir = dir_of(t.path);
	std::string base = t.path.substr(dir.size());
	std::string name = dir + "." + base + ".XXXXXX";
	std::vector<char> buf(name.begin(), name.end());
	buf.push_back('\0');
	int fd = mkstemp(buf.data());
	if (fd < 0)
		return nullptr;
	temp = buf.data();
	mode_t mode = create_mode();
	if (t.k == kind::regular) {
		mode = t.st.st_mode & 07777;
		/* Keeping the owner is possible only for the privileged; try. */
		if (t.st.st_uid != geteuid() || t.st.st_gid != getegid())
			(void)!fchown(fd, t.st.st_uid, t.st.st_gid);
	}
	FILE *fp = nullptr;
	if (fchmod(fd, mode) == 0)
		fp = fdopen(fd, "wb");
	if (fp == nullptr) {
		int e = errno;
		close(fd);
		unlink(temp.c_str());
		temp.clear();
		errno = e;
	}
	return fp;
}

} // namespace

outfile *out_open(const char *path)
{
	target t = classify(path);
	if (t.k == kind::regular && access(path, W_OK) != 0)
		return nullptr;

	outfile *out = new (std::nothrow) outfile;
	if (out == nullptr)
		return nullptr;
	out->target = t.path;
	if (t.k != kind::other)
		out->fp = make_temp(t, out->temp);
	if (out->fp == nullptr) {
		out->fp = fopen(t.path.c_str(), "wb");
		out->created = t.k == kind::missing;
	}
	if (out->fp == nullptr) {
		delete out;
		return nullptr;
	}
	if (!out->temp.empty())
		out->slot = register_temp(out->temp);
	return out;
}

FILE *out_stream(outfile *out)
{
	return out->fp;
}

int out_close(outfile *out)
{
	if (out == nullptr)
		return 0;
	bool ok = fflush(out->fp) == 0;
	ok = !ferror(out->fp) && ok;
	ok = fclose(out->fp) == 0 && ok;
	if (!out->temp.empty()) {
		ok = ok && rename(out->temp.c_str(), out->target.c_str()) == 0;
		if (!ok)
			unlink(out->temp.c_str());
		release_temp(out);
	} else if (!ok && out->created) {
		unlink(out->target.c_str());
	}
	delete out;
	return ok ? 1 : 0;
}

void out_discard(outfile *out)
{
	if (out == nullptr)
		return;
	fclose(out->fp);
	if (!out->temp.empty()) {
		unlink(out->temp.c_str());
		release_temp(out);
	} else if (out->created)
		unlink(out->target.c_str());
	delete out;
}
