/* Field files: reading (with reload and the placement of the point arrays) and writing. */

/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "le.h"
#include "mapguard.h"
#include "out.h"
#include "pool.h"
#include "save.h"
#include "size.h"
#include "zel.h"
#include "zel_door.h"
#include "zel_record.h"

using zel_record::fail;
using zel_record::page;

namespace {

/*
 * Where in a block from point_block to put an array read from the stream's
 * present position.  The kernel copies the file's pages into memory slowest
 * when the destination lies a little ahead of the source within a page: the
 * processor then takes loads for ones that depend on the stores just made
 * (they alias in the low address bits).  Half a page apart is as far from
 * that as can be.
 */
template <class T>
T *place(void *block, FILE *in)
{
	off_t pos = ftello(in);
	uint64_t at = pos > 0 ? static_cast<uint64_t>(pos) : 0;
	uint64_t offset = (at + page / 2 - reinterpret_cast<uintptr_t>(block)) % page;
	return reinterpret_cast<T *>(static_cast<char *>(block) + (offset & ~uint64_t{ 15 }));
}

/* Bytes left in a regular file from the stream's position, or -1 if unknown. */
int64_t remaining(FILE *in)
{
	struct stat st;
	int fd = fileno(in);
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	off_t pos = ftello(in);
	if (pos < 0 || pos > st.st_size)
		return -1;
	return static_cast<int64_t>(st.st_size - pos);
}

/*
 * le_read_block of a point array of bytes bytes.  From a regular file a
 * large array is read in pieces on the pool's threads, so that the copy
 * from the page cache and the first touch of the memory it lands in run on
 * every processor.  Each piece but the first starts at a huge-page boundary
 * of the array, so that no two threads fault in one page.  A short file
 * fails as a short read does; a stream, a small array or a big-endian host
 * (which converts as it reads) takes one read.
 */
int read_array(FILE *in, void *data, size_t bytes)
{
	const size_t piece = size_t{ 4 } << 20, huge = size_t{ 2 } << 20;
	int64_t left = remaining(in);
	off_t pos = ftello(in);
	if (std::endian::native != std::endian::little || bytes < 2 * piece || pos < 0 || left < 0 ||
	    static_cast<uint64_t>(left) < bytes || pool_threads() < 2)
		return le_read_block(in, data, 4, bytes / 4);

	int fd = fileno(in);
	char *array = static_cast<char *>(data);
	uintptr_t start = reinterpret_cast<uintptr_t>(data);
	auto boundary = [&](size_t k) {
		if (k == 0)
			return size_t{ 0 };
		size_t b = ((start + k * piece) & ~uintptr_t{ huge - 1 }) - start;
		return b < bytes ? b : bytes;
	};
	std::atomic<bool> ok{ true };
	pool_for(static_cast<int>(bytes / piece + 2), [&](int begin, int end) {
		for (int k = begin; k < end && ok; k++) {
			size_t at = boundary(static_cast<size_t>(k)), to = boundary(static_cast<size_t>(k) + 1);
			while (at < to) {
				ssize_t r = pread(fd, array + at, to - at, pos + static_cast<off_t>(at));
				if (r < 0 && errno == EINTR)
					continue;
				if (r <= 0) {
					ok = false;
					break;
				}
				at += static_cast<size_t>(r);
			}
		}
	});
	return ok && fseeko(in, pos + static_cast<off_t>(bytes), SEEK_SET) == 0;
}

/*
 * read_array of the points [first, end) of an array of bytes bytes at the
 * stream's position, which is left just past the whole array.  Only a
 * regular file can skip; a stream is read whole.
 */
int read_points(FILE *in, char *data, size_t bytes, int64_t first, int64_t end)
{
	off_t pos = ftello(in);
	if (first == 0 && static_cast<size_t>(end) * 4 == bytes)
		return read_array(in, data, bytes);
	if (pos < 0 || remaining(in) < 0)
		return read_array(in, data, bytes);
	size_t from = static_cast<size_t>(first) * 4, to = static_cast<size_t>(end) * 4;
	return fseeko(in, pos + static_cast<off_t>(from), SEEK_SET) == 0 && read_array(in, data + from, to - from) &&
	       fseeko(in, pos + static_cast<off_t>(bytes), SEEK_SET) == 0;
}

/*
 * Maps the whole of a regular file for z's point arrays, in place of
 * blocks: the arrays are then read where the file has them, straight from
 * the page cache, with no copy and no fresh memory to clear.  The mapping
 * is private and writable, so that zel_set works on a loaded field without
 * touching the file.  The mapping is guarded: should the file be cut
 * while the field is read, the lost points read as zeros and no output is
 * published afterwards.  False, with nothing mapped, where the host does
 * not store the file's byte order, the stream is not a regular file or
 * the file system cannot map it; the arrays are then read.
 */
bool map_file(FILE *in, zel *z)
{
	struct stat st;
	int fd = fileno(in);
	if (std::endian::native != std::endian::little || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX)
		return false;
	size_t bytes = static_cast<size_t>(st.st_size);
	void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	if (map == MAP_FAILED)
		return false;
	if (!guard_map(map, bytes)) {
		munmap(map, bytes);
		return false;
	}
	zel_record::free_blocks(z);
	z->map = map;
	z->map_bytes = bytes;
	z->stored = false;
	return true;
}

/*
 * The place in z's mapping of an array of bytes bytes at the stream's
 * position, and the stream moved past it; null if the mapping does not
 * hold it all (the file was cut after the checks).
 */
template <class T>
T *mapped_array(FILE *in, const zel *z, size_t bytes)
{
	off_t pos = ftello(in);
	if (pos < 0 || static_cast<uint64_t>(pos) > z->map_bytes || bytes > z->map_bytes - static_cast<size_t>(pos) ||
	    fseeko(in, pos + static_cast<off_t>(bytes), SEEK_SET) != 0)
		return nullptr;
	return reinterpret_cast<T *>(static_cast<char *>(z->map) + pos);
}

/*
 * A point array of bytes bytes at the stream's position, the stream left
 * just past it: in z's mapping when mapped, else read into block, only the
 * points [first, end) where the stream can skip.  Null when the stream
 * cannot give it.
 */
template <class T>
T *take_points(FILE *in, zel *z, bool mapped, void *block, size_t bytes, int64_t first, int64_t end)
{
	if (mapped)
		return mapped_array<T>(in, z, bytes);
	T *data = place<T>(block, in);
	return read_points(in, reinterpret_cast<char *>(data), bytes, first, end) ? data : nullptr;
}

/*
 * zel_read, which may take over the record and the point arrays of spare, a
 * field to be released in any case (or null).  Its arrays are used when the
 * new field has as many points; otherwise they are released before the new
 * ones are allocated, so that memory never holds two fields.  With disc,
 * only the columns that disc_columns gives are read from a regular file;
 * the other points hold whatever the memory held.
 */
zel *read_field(FILE *in, zel *spare, bool disc = false)
{
	int z0 = getc(in), z1 = getc(in), z2 = getc(in);
	if (z0 != 'Z' || z1 != 'E' || z2 != 'L')
		return fail(spare);

	zel *z = spare;
	if (z != nullptr) {
		free(z->keys);
		z->keys = nullptr;
	} else {
		z = static_cast<zel *>(calloc(1, sizeof *z));
		if (z == nullptr)
			return nullptr;
	}
	if (!le_read32(in, &z->width) || !le_read32(in, &z->height))
		return fail(z);

	size_t nbytes;
	if (!size_array(z->width, z->height, 4, &nbytes))
		return fail(z);
	/*
	 * In a regular file, refuse a header whose sections cannot fit before
	 * allocating for them: counts, iterdiv, parts, at least one key,
	 * maxiter and trans.
	 */
	int64_t left = remaining(in);
	uint64_t need = 2 * static_cast<uint64_t>(nbytes) + 15;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z);

	bool mapped = !disc && map_file(in, z);
	/*
	 * The spare's blocks serve only a field of as many points: a larger one
	 * would not fit, and a smaller one would keep memory it does not need.
	 */
	if (!mapped && (z->counts_block == nullptr || z->block_bytes != nbytes + page)) {
		if (!zel_record::point_blocks(z, nbytes))
			return fail(z);
	}
	int64_t first = 0, end = static_cast<int64_t>(nbytes / 4);
	if (disc) {
		zel_disc_columns(z->width, z->height, &first, &end);
		first *= z->height;
		end *= z->height;
	}
	z->trans = nullptr;
	z->counts = take_points<point_count>(in, z, mapped, z->counts_block, nbytes, first, end);
	if (z->counts == nullptr)
		return fail(z);
	if (!le_read32(in, &z->iterdiv) || !le_read32(in, &z->parts))
		return fail(z);

	size_t nkeys;
	if (!size_array(z->parts, 1, 3, &nkeys))
		return fail(z);
	left = remaining(in);
	need = static_cast<uint64_t>(nkeys) + 4 + nbytes;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z);
	z->keys = static_cast<colour *>(malloc(nkeys));
	if (z->keys == nullptr || fread(z->keys, 1, nkeys, in) != nkeys)
		return fail(z);
	if (!le_read32(in, &z->maxiter))
		return fail(z);

	z->trans = take_points<point_term>(in, z, mapped, z->trans_block, nbytes, first, end);
	return z->trans != nullptr ? z : fail(z);
}

} // namespace

zel *zel_read(FILE *in)
{
	assert(in);
	return read_field(in, nullptr);
}

zel *zel_load(const char *filename)
{
	return zel_reload(nullptr, filename);
}

zel *zel_reload(zel *old, const char *filename)
{
	FILE *in = in_open(filename);
	if (in == nullptr)
		return fail(old);
	zel *z = read_field(in, old);
	fclose(in);
	return z;
}

void zel_disc_columns(int width, int height, int64_t *first, int64_t *end)
{
	assert(width > 0 && height > 0);
	int64_t w = width, h = height;
	/* Below zero the quotient's rounding does not matter: it is clamped. */
	int64_t low = (w - h) / 2 - 1;
	int64_t high = (w + h + 1) / 2 + 1;
	*first = low > 0 ? low : 0;
	*end = high + 1 < w ? high + 1 : w;
}

zel *zel_reload_disc(zel *old, const char *filename)
{
	FILE *in = in_open(filename);
	if (in == nullptr)
		return fail(old);
	zel *z = read_field(in, old, true);
	fclose(in);
	return z;
}

namespace {

void put32(std::vector<unsigned char> &bytes, int32_t v)
{
	uint32_t u = static_cast<uint32_t>(v);
	for (int k = 0; k < 4; k++)
		bytes.push_back(static_cast<unsigned char>(u >> (8 * k)));
}

} // namespace

/* The one statement of the file's sections and their order: the head, the counts, the middle, the terms. */
std::vector<unsigned char> zel_door::file_head(int width, int height)
{
	std::vector<unsigned char> head = { 'Z', 'E', 'L' };
	put32(head, width);
	put32(head, height);
	return head;
}

std::vector<unsigned char> zel_door::file_middle(const zel *like)
{
	assert(like);
	std::vector<unsigned char> middle;
	put32(middle, like->iterdiv);
	put32(middle, like->parts);
	const unsigned char *keys = reinterpret_cast<const unsigned char *>(like->keys);
	middle.insert(middle.end(), keys, keys + static_cast<size_t>(like->parts) * 3);
	put32(middle, like->maxiter);
	return middle;
}

int zel_write(const zel *zel, FILE *out)
{
	assert(out);
	assert(zel);
	assert(zel->counts);
	assert(zel->keys);
	assert(zel->trans);
	size_t n = static_cast<size_t>(zel->width) * static_cast<size_t>(zel->height);
	std::vector<unsigned char> head = zel_door::file_head(zel->width, zel->height);
	std::vector<unsigned char> middle = zel_door::file_middle(zel);
	int ok = fwrite(head.data(), 1, head.size(), out) == head.size();
	ok &= le_write_block(out, zel->counts, 4, n);
	ok &= fwrite(middle.data(), 1, middle.size(), out) == middle.size();
	ok &= le_write_block(out, zel->trans, 4, n);
	return ok;
}

int zel_save(const zel *zel, const char *filename)
{
	/* Check the record before touching the file system. */
	assert(zel);
	assert(zel->counts);
	assert(zel->keys);
	assert(zel->trans);
	return save_output(filename, 0, [&](FILE *out) { return zel_write(zel, out); });
}
