/* Inputs: "-" for standard input, and the check that a file did not change while it was read. */
#include "in.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/*
 * A watched file: a descriptor of its own, so that it is found again
 * however its name changes or whatever the stream's descriptor becomes
 * after the stream is closed, and its state when opened.  The stream it
 * was opened for, until it is closed or its watch handed to a handle.
 */
struct watch {
	int fd = -1;
	const FILE *stream = nullptr;
	struct stat st {};
};

std::mutex watch_lock;
std::vector<watch> watches; /* a free entry has fd -1 */

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Whether the file of w is as it was when it was opened. */
bool unchanged(const watch &w)
{
	struct stat now;
	if (fstat(w.fd, &now) != 0)
		return false;
	return now.st_dev == w.st.st_dev && now.st_ino == w.st.st_ino && now.st_size == w.st.st_size &&
	       same_time(now.st_mtim, w.st.st_mtim) && same_time(now.st_ctim, w.st.st_ctim);
}

/* The entry of stream, or -1. Called with the lock held. */
int find(const FILE *stream)
{
	for (size_t k = 0; k < watches.size(); k++)
		if (watches[k].fd >= 0 && watches[k].stream == stream)
			return static_cast<int>(k);
	return -1;
}

/* Ends the watch at k: 1 when its file is as it was. Called with the lock held. */
int end_watch(int k)
{
	watch &w = watches[static_cast<size_t>(k)];
	int same = unchanged(w);
	close(w.fd);
	w = watch{};
	return same;
}

/* Watches the file open on the stream's descriptor; false (errno set) when a regular file cannot be. */
bool start_watch(FILE *in)
{
	struct stat st;
	if (fstat(fileno(in), &st) != 0)
		return false;
	if (!S_ISREG(st.st_mode))
		return true;
	std::lock_guard<std::mutex> hold(watch_lock);
	/* A stream left open by a caller that closed it with fclose: its address may come again. */
	int stale = find(in);
	if (stale >= 0)
		end_watch(stale);
	int fd = fcntl(fileno(in), F_DUPFD_CLOEXEC, 0);
	if (fd < 0)
		return false;
	watch w;
	w.fd = fd;
	w.stream = in;
	w.st = st;
	for (watch &free : watches)
		if (free.fd < 0) {
			free = w;
			return true;
		}
	try {
		watches.push_back(w);
	} catch (const std::bad_alloc &) {
		close(fd);
		errno = ENOMEM;
		return false;
	}
	return true;
}

} // namespace

FILE *in_open(const char *path)
{
	FILE *in = nullptr;
	if (strcmp(path, "-") != 0) {
		in = fopen(path, "rbe");
	} else {
		int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
		if (fd < 0)
			return nullptr;
		in = fdopen(fd, "rb");
		if (in == nullptr)
			close(fd);
	}
	if (in != nullptr && !start_watch(in)) {
		int error = errno;
		fclose(in);
		errno = error;
		return nullptr;
	}
	return in;
}

int in_close(FILE *in)
{
	int same = 1;
	{
		std::lock_guard<std::mutex> hold(watch_lock);
		int k = find(in);
		if (k >= 0)
			same = end_watch(k);
	}
	return fclose(in) == 0 && same;
}

int in_keep(FILE *in)
{
	std::lock_guard<std::mutex> hold(watch_lock);
	int k = find(in);
	if (k >= 0)
		watches[static_cast<size_t>(k)].stream = nullptr;
	return k;
}

void in_release(int handle)
{
	std::lock_guard<std::mutex> hold(watch_lock);
	if (handle >= 0 && static_cast<size_t>(handle) < watches.size() && watches[static_cast<size_t>(handle)].fd >= 0)
		end_watch(handle);
}

bool in_any_changed(void)
{
	std::lock_guard<std::mutex> hold(watch_lock);
	for (const watch &w : watches)
		if (w.fd >= 0 && !unchanged(w))
			return true;
	return false;
}

void in_replaced(dev_t dev, ino_t ino)
{
	std::lock_guard<std::mutex> hold(watch_lock);
	for (watch &w : watches)
		if (w.fd >= 0 && w.st.st_dev == dev && w.st.st_ino == ino)
			fstat(w.fd, &w.st);
}
