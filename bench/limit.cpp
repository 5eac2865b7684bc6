/*
 * bench-limit: the least the machine allows a tool to do, on as many
 * threads as the tool (VARNEL_THREADS, or the default of the pool).  Maps
 * each input (or with -r reads it into huge-page memory), makes the given
 * number of passes over its bytes split over the threads, as a tool passes
 * over the point arrays, and makes the output in pieces on the threads,
 * each byte stored once, written at its offset into the safe output's
 * temporary, whose room is reserved first, and then renamed over the
 * target.  Further inputs after the byte count are taken the same way, one
 * after another.  It leaves out the turn from the columns of a field to
 * the rows of an image, so it is a lower bound for the image programs.
 *
 * usage: bench-limit [-r] [-p passes] input output bytes [input...]
 */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bigmem.h"
#include "out.h"
#include "pool.h"

namespace {

/* What the passes over the inputs add up, so that they cannot be left out. */
std::atomic<uint64_t> checksum;

/* The bytes a thread takes at once, in passes and in pieces of the output. */
const size_t piece = size_t{ 1 } << 20;

/* passes passes over p[0] to p[n - 1], each split over the pool's threads. */
void pass(const unsigned char *p, size_t n, int passes)
{
	int pieces = static_cast<int>((n + piece - 1) / piece);
	for (int k = 0; k < passes; k++)
		pool_for(pieces, [&](int begin, int end) {
			uint64_t sum = 0;
			size_t to = static_cast<size_t>(end) * piece < n ? static_cast<size_t>(end) * piece : n;
			size_t at = static_cast<size_t>(begin) * piece;
			for (; at + 8 <= to; at += 8) {
				uint64_t w;
				memcpy(&w, p + at, 8);
				sum += w;
			}
			for (; at < to; at++)
				sum += p[at];
			checksum += sum;
		});
}

/* The file opened for reading, and its size: the descriptor, or -1. */
int open_sized(const char *path, size_t *size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	*size = static_cast<size_t>(st.st_size);
	return fd;
}

/* Reads the file whole into huge-page memory and passes over it. */
bool take_read(const char *path, int passes)
{
	size_t size;
	int fd = open_sized(path, &size);
	if (fd < 0)
		return false;
	unsigned char *at = static_cast<unsigned char *>(big_alloc(size + 1));
	size_t done = 0;
	while (at != nullptr && done < size) {
		ssize_t r = read(fd, at + done, size - done);
		if (r <= 0)
			break;
		done += static_cast<size_t>(r);
	}
	close(fd);
	bool ok = at != nullptr && done == size;
	if (ok)
		pass(at, size, passes);
	big_free(at, size + 1);
	return ok;
}

/* Maps the file and passes over it. */
bool take_mapped(const char *path, int passes)
{
	size_t size;
	int fd = open_sized(path, &size);
	if (fd < 0)
		return false;
	void *p = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
	close(fd);
	if (p == MAP_FAILED)
		return false;
	pass(static_cast<const unsigned char *>(p), size, passes);
	if (p != nullptr)
		munmap(p, size);
	return true;
}

/* n bytes made in pieces on the threads, each written at its offset of the output's temporary. */
bool write_output(const char *path, size_t n)
{
	outfile *out = out_open(path);
	if (out == nullptr)
		return false;
	out_reserve(out, static_cast<long long>(n));
	int fd = fileno(out_stream(out));
	std::atomic<bool> ok{ true };
	int pieces = static_cast<int>((n + piece - 1) / piece);
	pool_for(pieces, [&](int begin, int end) {
		unsigned char *buf = static_cast<unsigned char *>(malloc(piece));
		if (buf == nullptr) {
			ok = false;
			return;
		}
		for (int k = begin; k < end; k++) {
			size_t at = static_cast<size_t>(k) * piece, part = n - at < piece ? n - at : piece;
			/* Every byte of the output made anew, as a tool that computes it. */
			memset(buf, static_cast<int>(0x80 + (checksum & 1) + static_cast<size_t>(k) % 2), part);
			if (pwrite(fd, buf, part, static_cast<off_t>(at)) != static_cast<ssize_t>(part))
				ok = false;
		}
		free(buf);
	});
	if (!ok) {
		out_discard(out);
		return false;
	}
	/* The stream wrote nothing; its end is where the pieces left the file. */
	if (n > 0 && fseeko(out_stream(out), 0, SEEK_END) != 0) {
		out_discard(out);
		return false;
	}
	return out_close(out) != 0;
}

} // namespace

int main(int argc, char **argv)
{
	/* The options may stand anywhere, so that a batch can put them after a frame's own arguments. */
	bool read_whole = false;
	int passes = 1;
	int n = 0;
	for (int a = 1; a < argc; a++) {
		if (strcmp(argv[a], "-r") == 0)
			read_whole = true;
		else if (strcmp(argv[a], "-p") == 0 && a + 1 < argc)
			passes = atoi(argv[++a]);
		else
			argv[++n] = argv[a];
	}
	if (n < 3 || passes < 1) {
		fprintf(stderr, "usage: bench-limit [-r] [-p passes] input output bytes [input...]\n");
		return 1;
	}
	for (int a = 1; a <= n; a = a == 1 ? 4 : a + 1)
		if (!(read_whole ? take_read(argv[a], passes) : take_mapped(argv[a], passes)))
			return 1;
	return write_output(argv[2], strtoull(argv[3], nullptr, 10)) ? 0 : 1;
}
