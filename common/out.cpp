/* The safe output: descriptors written through, regular files replaced whole by rename. */
#include "out.h"
#include "in.h"
#include "mapguard.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

/* A directory is opened only to be named in *at calls, which needs no read permission. */
#ifdef O_PATH
#define DIR_FLAGS (O_PATH | O_DIRECTORY | O_CLOEXEC)
#else
#define DIR_FLAGS (O_RDONLY | O_DIRECTORY | O_CLOEXEC)
#endif

namespace {

/*
 * A named temporary is ".varnel-" and six random characters, whatever the
 * target's name, so that it fits in a directory wherever the target does.
 */
constexpr char temp_prefix[] = ".varnel-";
constexpr size_t temp_size = sizeof temp_prefix - 1 + 6 + 1;

bool allow_unnamed = true;

} // namespace

struct outfile {
	FILE *fp = nullptr;
	int dir = -1;              /* the target's directory when the target is replaced */
	std::string name;          /* the target's name in dir */
	int unnamed = -1;          /* an unnamed temporary, kept open to be named at the end */
	char temp[temp_size] = {}; /* the temporary's name in dir while it has one */
	int slot = -1;             /* where a named temporary is registered for the signals */
};

namespace {

/*
 * The named temporaries being written, so that a program stopped by a signal
 * does not leave them behind.  A program has one or two outputs open at a
 * time.  Entries change only while the signals are held.
 */
constexpr int max_pending = 8;
struct pending_temp {
	volatile sig_atomic_t in_use;
	int dir;
	char name[temp_size];
};
pending_temp pending[max_pending];

const int caught[] = { SIGHUP, SIGINT, SIGTERM, SIGXFSZ };

/*
 * The threads inside a held step (held_signals), and the signal that ends
 * the program once the last of them is out, or 0.  A thread that holds the
 * signals may still see one taken on another thread of the program (one
 * that the program started itself, and that does not block them); that
 * thread must then not end the program under it, with a temporary just
 * made, or named for its rename, and not yet known to the handler.
 */
std::atomic<int> holding{ 0 };
std::atomic<int> dying{ 0 };
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these without locks");

/* Removes the named temporaries and ends the program as sig would have, once sig reaches this thread. */
void end_program(int sig)
{
	for (const pending_temp &p : pending)
		if (p.in_use)
			unlinkat(p.dir, p.name, 0);
	signal(sig, SIG_DFL);
	raise(sig);
}

void remove_pending(int sig)
{
	/* Seen by a thread that enters a held step next, or it is in one now and ends the program on leaving it. */
	dying.store(sig);
	if (holding.load() > 0)
		return;
	/* Raised again, it ends the program when this handler returns. */
	end_program(sig);
}

/* Catches the signals that end a program, unless they are ignored or caught already. */
void catch_signals()
{
	for (int sig : caught) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
			struct sigaction sa {};
			sa.sa_handler = remove_pending;
			sigemptyset(&sa.sa_mask);
			sigaction(sig, &sa, nullptr);
		}
	}
}

/*
 * Holds the caught signals back while a temporary is made, named or removed,
 * so that a signal never finds it half registered or a named file unknown
 * to the handler.
 */
class held_signals {
public:
	held_signals()
	{
		sigset_t set;
		sigemptyset(&set);
		out_caught_signals(&set);
		pthread_sigmask(SIG_BLOCK, &set, &old);
		holding.fetch_add(1);
		/* A signal taken meanwhile: the program ends; this step must not begin. */
		if (dying.load() != 0 && leave())
			for (;;)
				pause();
	}
	~held_signals()
	{
		leave();
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	held_signals(const held_signals &) = delete;
	held_signals &operator=(const held_signals &) = delete;

private:
	sigset_t old;

	/*
	 * Ends the step: the last thread out ends the program for a signal
	 * taken meanwhile, delivered to it at once.  False when the program
	 * goes on.
	 */
	static bool leave()
	{
		int sig = holding.fetch_sub(1) == 1 ? dying.load() : 0;
		if (sig == 0)
			return dying.load() != 0;
		end_program(sig);
		sigset_t one;
		sigemptyset(&one);
		sigaddset(&one, sig);
		pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
		return true;
	}
};

int register_temp(int dir, const char *name)
{
	catch_signals();
	for (int k = 0; k < max_pending; k++)
		if (!pending[k].in_use) {
			pending[k].dir = dir;
			memcpy(pending[k].name, name, temp_size);
			pending[k].in_use = 1;
			return k;
		}
	return -1;
}

/* A fresh temporary name; the caller retries with another while one exists. */
void random_name(char *name)
{
	static uint64_t counter = 0;
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 32 ^
	             static_cast<uint64_t>(getpid()) << 12 ^ ++counter * 0x9e3779b97f4a7c15u;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
	x ^= x >> 31;
	static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
	memcpy(name, temp_prefix, sizeof temp_prefix - 1);
	char *p = name + sizeof temp_prefix - 1;
	for (int k = 0; k < 6; k++, x /= 62)
		*p++ = digits[x % 62];
	*p = '\0';
}

/* The descriptor number that ends a descriptor path: decimal digits, no leading zero. */
int number(const char *s)
{
	if (*s == '\0' || (s[0] == '0' && s[1] != '\0'))
		return -1;
	long v = 0;
	for (; *s != '\0'; s++) {
		if (*s < '0' || *s > '9')
			return -1;
		v = v * 10 + (*s - '0');
		if (v > INT_MAX)
			return -1;
	}
	return static_cast<int>(v);
}

/* The descriptor that path names in this process, or -1 when it names none. */
int descriptor_named(const char *path)
{
	if (strcmp(path, "/dev/stdin") == 0)
		return 0;
	if (strcmp(path, "/dev/stdout") == 0)
		return 1;
	if (strcmp(path, "/dev/stderr") == 0)
		return 2;
	char own[40];
	snprintf(own, sizeof own, "/proc/%ld/fd/", static_cast<long>(getpid()));
	const char *const prefixes[] = { "/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", own };
	for (const char *prefix : prefixes) {
		size_t n = strlen(prefix);
		if (strncmp(path, prefix, n) == 0)
			return number(path + n);
	}
	return -1;
}

enum class kind { failed, descriptor, in_place, regular, missing };

struct target {
	kind k = kind::failed;
	int fd = -1;  /* descriptor: its number; in place: the descriptor opened */
	int dir = -1; /* regular or missing: the directory that holds the name */
	std::string name;
	struct stat st {}; /* regular: the file */
};

/* Opens the directory of path (relative to at) and gives its last component. */
int open_dir(int at, const std::string &path, std::string &name)
{
	std::string::size_type slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	name = slash == std::string::npos ? path : path.substr(slash + 1);
	if (name.empty() || name == "." || name == "..") {
		errno = EISDIR;
		return -1;
	}
	return openat(at, dir.c_str(), DIR_FLAGS);
}

bool read_link(int dir, const std::string &name, std::string &link)
{
	std::string buf(256, '\0');
	for (;;) {
		ssize_t n = readlinkat(dir, name.c_str(), buf.data(), buf.size());
		if (n < 0)
			return false;
		if (static_cast<size_t>(n) < buf.size()) {
			link.assign(buf.data(), static_cast<size_t>(n));
			return true;
		}
		if (buf.size() >= (size_t{ 1 } << 20)) {
			errno = ENAMETOOLONG;
			return false;
		}
		buf.resize(buf.size() * 2);
	}
}

/* Whether dir is this process's (or this thread's) directory of descriptors in /proc. */
bool own_fd_dir(int dir)
{
	struct stat d, own;
	if (fstat(dir, &d) != 0)
		return false;
	for (const char *fds : { "/proc/self/fd", "/proc/thread-self/fd" })
		if (stat(fds, &own) == 0 && own.st_dev == d.st_dev && own.st_ino == d.st_ino)
			return true;
	return false;
}

/*
 * The descriptor that name in dir is, when dir is the process's directory
 * of descriptors: a path that the kernel resolves there however it is
 * written (/dev/fd//1, /dev/./fd/1, /proc/self/fd/./1) is that descriptor,
 * as /dev/fd/1 is.  The kernel takes only canonical numbers there, so
 * /dev/fd/01 and /proc/self/fd/+1 name nothing, here as for any program.
 */
int descriptor_in(int dir, const std::string &name)
{
	return own_fd_dir(dir) ? number(name.c_str()) : -1;
}

/*
 * What path names.  A regular file, or a name that does not exist yet, is
 * given as the directory that holds it and its name there, after following
 * symbolic links as a plain open would (a dangling link leads to the file it
 * names).  A name that does not lead back to the file the path opens (a
 * descriptor link of another process, say) fails, as can a file system that
 * changes meanwhile.
 */
target locate(const char *path)
{
	target t;
	int fd = descriptor_named(path);
	if (fd < 0) {
		std::string name;
		int dir = open_dir(AT_FDCWD, path, name);
		if (dir >= 0) {
			fd = descriptor_in(dir, name);
			close(dir);
		}
	}
	if (fd >= 0) {
		t.k = kind::descriptor;
		t.fd = fd;
		return t;
	}
	struct stat opened;
	bool exists = stat(path, &opened) == 0;
	if (!exists && errno != ENOENT)
		return t;
	if (exists && !S_ISREG(opened.st_mode)) {
		int f = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
		struct stat st;
		if (f >= 0 && fstat(f, &st) == 0 && !S_ISREG(st.st_mode)) {
			t.k = kind::in_place;
			t.fd = f;
		} else if (f >= 0) {
			close(f);
		}
		return t;
	}

	std::string p = path;
	int at = AT_FDCWD;
	for (int hop = 0; hop <= 40; hop++) {
		std::string name;
		int dir = open_dir(at, p, name);
		if (at != AT_FDCWD)
			close(at);
		if (dir < 0)
			return t;
		if ((fd = descriptor_in(dir, name)) >= 0) {
			close(dir);
			t.k = kind::descriptor;
			t.fd = fd;
			return t;
		}
		struct stat st;
		if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno == ENOENT && !exists) {
				t.k = kind::missing;
				t.dir = dir;
				t.name = name;
			} else {
				close(dir);
			}
			return t;
		}
		if (!S_ISLNK(st.st_mode)) {
			if (exists && S_ISREG(st.st_mode) && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) {
				t.k = kind::regular;
				t.dir = dir;
				t.name = name;
				t.st = st;
			} else {
				close(dir);
			}
			return t;
		}
		std::string link;
		if (!read_link(dir, name, link)) {
			close(dir);
			return t;
		}
		if ((fd = descriptor_named(link.c_str())) >= 0) {
			close(dir);
			t.k = kind::descriptor;
			t.fd = fd;
			return t;
		}
		if (!link.empty() && link[0] == '/') {
			close(dir);
			at = AT_FDCWD;
		} else {
			at = dir;
		}
		p = link;
	}
	if (at != AT_FDCWD)
		close(at);
	errno = ELOOP;
	return t;
}

mode_t create_mode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

/* Whether an unnamed file can be given a name through its /proc link. */
bool linkable(int fd)
{
	char proc[40];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	struct stat a, b;
	return fstat(fd, &a) == 0 && stat(proc, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/*
 * A temporary in the target's directory: unnamed where the file system
 * allows, else named and registered for the signals.  Returns the
 * descriptor to write to, or -1.  Called with the signals held.
 */
int make_temp(outfile *out)
{
	/* An unnamed temporary is named for its rename: the handler must be there then too. */
	catch_signals();
#ifdef O_TMPFILE
	if (allow_unnamed) {
		int fd = openat(out->dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
		if (fd >= 0 && linkable(fd)) {
			int w = fcntl(fd, F_DUPFD_CLOEXEC, 0);
			if (w >= 0) {
				out->unnamed = fd;
				return w;
			}
		}
		if (fd >= 0)
			close(fd);
	}
#endif
	for (int tries = 0; tries < 100; tries++) {
		random_name(out->temp);
		int fd = openat(out->dir, out->temp, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
		if (fd >= 0) {
			out->slot = register_temp(out->dir, out->temp);
			return fd;
		}
		if (errno != EEXIST)
			break;
	}
	out->temp[0] = '\0';
	return -1;
}

/*
 * Puts the complete temporary in place of the target: an unnamed one gets a
 * temporary name first, since a link cannot replace a file.  Called with the
 * signals held.
 */
bool publish(outfile *out)
{
	if (out->unnamed >= 0) {
		char proc[40];
		snprintf(proc, sizeof proc, "/proc/self/fd/%d", out->unnamed);
		bool named = false;
		for (int tries = 0; tries < 100 && !named; tries++) {
			random_name(out->temp);
			named = linkat(AT_FDCWD, proc, out->dir, out->temp, AT_SYMLINK_FOLLOW) == 0;
			if (!named && errno != EEXIST)
				break;
		}
		if (!named) {
			out->temp[0] = '\0';
			return false;
		}
	}
	if (renameat(out->dir, out->temp, out->dir, out->name.c_str()) != 0)
		return false;
	out->temp[0] = '\0';
	return true;
}

/* Removes what is left of a temporary and frees the record.  Called with the signals held. */
void release(outfile *out)
{
	if (out->slot >= 0)
		pending[out->slot].in_use = 0;
	if (out->temp[0] != '\0')
		unlinkat(out->dir, out->temp, 0);
	if (out->unnamed >= 0)
		close(out->unnamed);
	if (out->dir >= 0)
		close(out->dir);
	delete out;
}

/* The stream of a descriptor path: a duplicate, so that closing it leaves the descriptor open. */
FILE *through(int fd)
{
	int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (d < 0)
		return nullptr;
	FILE *fp = fdopen(d, "wb");
	if (fp == nullptr)
		close(d);
	return fp;
}

} // namespace

outfile *out_open(const char *path)
{
	target t;
	if (strcmp(path, "-") == 0) {
		t.k = kind::descriptor;
		t.fd = 1;
	} else {
		t = locate(path);
	}
	if (t.k == kind::failed)
		return nullptr;
	if (t.k == kind::regular && faccessat(t.dir, t.name.c_str(), W_OK, AT_EACCESS) != 0) {
		close(t.dir);
		return nullptr;
	}

	outfile *out = new (std::nothrow) outfile;
	if (out == nullptr) {
		if (t.fd >= 0 && t.k == kind::in_place)
			close(t.fd);
		if (t.dir >= 0)
			close(t.dir);
		return nullptr;
	}
	if (t.k == kind::descriptor) {
		out->fp = through(t.fd);
	} else if (t.k == kind::in_place) {
		out->fp = fdopen(t.fd, "wb");
		if (out->fp == nullptr)
			close(t.fd);
	} else {
		out->dir = t.dir;
		out->name = t.name;
		mode_t mode = t.k == kind::regular ? t.st.st_mode & 07777 : create_mode();
		held_signals hold;
		int fd = make_temp(out);
		if (fd >= 0 && t.k == kind::regular) {
			/* Keeping the owner is possible only for the privileged; try. */
			if (t.st.st_uid != geteuid() || t.st.st_gid != getegid())
				(void)!fchown(fd, t.st.st_uid, t.st.st_gid);
		}
		if (fd >= 0 && fchmod(fd, mode) == 0)
			out->fp = fdopen(fd, "wb");
		if (out->fp == nullptr) {
			if (fd >= 0)
				close(fd);
			release(out);
			return nullptr;
		}
	}
	if (out->fp == nullptr) {
		delete out;
		return nullptr;
	}
	return out;
}

FILE *out_stream(outfile *out)
{
	return out->fp;
}

void out_reserve(outfile *out, long long bytes)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
	/* Only a temporary file, whose length the written bytes set; a failure leaves it as it was. */
	if (out->dir >= 0 && bytes > 0)
		(void)fallocate(fileno(out->fp), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
	(void)out;
	(void)bytes;
#endif
}

int out_close(outfile *out)
{
	if (out == nullptr)
		return 0;
	bool ok = fflush(out->fp) == 0;
	ok = !ferror(out->fp) && ok;
	ok = fclose(out->fp) == 0 && ok;
	/* An output made from an input file that was cut or changed meanwhile is wrong. */
	ok = !guard_any_cut() && !in_any_changed() && ok;
	held_signals hold;
	struct stat replaced;
	bool existed = ok && out->dir >= 0 && fstatat(out->dir, out->name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
	if (ok && out->dir >= 0)
		ok = publish(out);
	/* The output may replace one of its own inputs, which is no change to what was read of it. */
	if (ok && existed)
		in_replaced(replaced.st_dev, replaced.st_ino);
	release(out);
	return ok ? 1 : 0;
}

void out_discard(outfile *out)
{
	if (out == nullptr)
		return;
	fclose(out->fp);
	held_signals hold;
	release(out);
}

void out_caught_signals(sigset_t *set)
{
	for (int sig : caught)
		sigaddset(set, sig);
}

void out_allow_unnamed(int allow)
{
	allow_unnamed = allow != 0;
}

int out_write_at(int fd, const void *data, size_t bytes, long long at)
{
	const size_t piece = size_t{ 1 } << 20;
	const char *p = static_cast<const char *>(data);
	while (bytes > 0) {
		size_t room = piece - static_cast<size_t>(at) % piece;
		ssize_t n = pwrite(fd, p, bytes < room ? bytes : room, static_cast<off_t>(at));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return 0;
		}
		p += n;
		at += n;
		bytes -= static_cast<size_t>(n);
	}
	return 1;
}

int out_seekable(FILE *f)
{
	int fd = fileno(f);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && (flags & O_APPEND) == 0 && ftello(f) >= 0;
}
