/*
 * bench-limit: the least the machine allows a tool to do.  Brings each input
 * into memory without the cost of small-page faults (read into huge-page
 * memory, or with -m mapped), passes once over its bytes as a tool passes
 * over the point arrays, and writes the given number of bytes through the
 * same safe output the tools use, from one band buffer made again for every
 * band as a tool that writes its output as it makes it.  Further inputs
 * after the byte count are taken the same way, one after another, into the
 * same memory.
 *
 * usage: bench-limit [-m] input output bytes [input...]
 */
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

namespace {

/* What the pass over the input adds up, so that it cannot be left out. */
uint64_t checksum;

void pass(const unsigned char *p, size_t n)
{
	uint64_t sum = 0;
	size_t words = n / 8;
	for (size_t k = 0; k < words; k++) {
		uint64_t w;
		memcpy(&w, p + 8 * k, 8);
		sum += w;
	}
	for (size_t k = words * 8; k < n; k++)
		sum += p[k];
	checksum += sum;
}

struct memory {
	unsigned char *data = nullptr;
	size_t capacity = 0;
};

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

/* Reads the file whole into huge-page memory, half a page from its file offset as the field reader places it. */
bool take_read(const char *path, memory *m)
{
	const size_t page = 4096;
	size_t size;
	int fd = open_sized(path, &size);
	if (fd < 0)
		return false;
	if (size + page > m->capacity) {
		big_free(m->data, m->capacity);
		m->capacity = size + page;
		m->data = static_cast<unsigned char *>(big_alloc(m->capacity));
		if (m->data == nullptr) {
			close(fd);
			return false;
		}
	}
	unsigned char *at = m->data + page / 2;
	size_t done = 0;
	while (done < size) {
		ssize_t r = read(fd, at + done, size - done);
		if (r <= 0)
			break;
		done += static_cast<size_t>(r);
	}
	close(fd);
	if (done != size)
		return false;
	pass(at, size);
	return true;
}

/* Maps the file and passes over it. */
bool take_mapped(const char *path)
{
	size_t size;
	int fd = open_sized(path, &size);
	if (fd < 0)
		return false;
	void *p = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
	close(fd);
	if (p == MAP_FAILED)
		return false;
	pass(static_cast<const unsigned char *>(p), size);
	if (p != nullptr)
		munmap(p, size);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	bool mapped = argc > 1 && strcmp(argv[1], "-m") == 0;
	if (mapped) {
		argv++;
		argc--;
	}
	if (argc < 4) {
		fprintf(stderr, "usage: bench-limit [-m] input output bytes [input...]\n");
		return 1;
	}
	memory m;
	for (int a = 1; a < argc; a = a == 1 ? 4 : a + 1)
		if (!(mapped ? take_mapped(argv[a]) : take_read(argv[a], &m)))
			return 1;

	size_t n = strtoull(argv[3], nullptr, 10);
	const size_t band = size_t{ 1 } << 20;
	unsigned char *buf = static_cast<unsigned char *>(malloc(band));
	outfile *out = buf != nullptr ? out_open(argv[2]) : nullptr;
	if (out == nullptr)
		return 1;
	FILE *f = out_stream(out);
	int ok = 1;
	for (size_t done = 0; done < n && ok; done += band) {
		size_t part = n - done < band ? n - done : band;
		/* Every byte of the output made anew, as a tool that computes it. */
		memset(buf, static_cast<int>(0x80 + (checksum & 1) + done / band % 2), part);
		ok = fwrite(buf, 1, part, f) == part;
	}
	if (!ok) {
		out_discard(out);
		return 1;
	}
	ok = out_close(out);
	free(buf);
	return ok ? 0 : 1;
}
