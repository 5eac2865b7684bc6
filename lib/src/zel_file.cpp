/* Field files: reading (with reload and the placement of the point arrays) and writing. */

#include "check.h"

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

#include "in.h"
#include "le.h"
#include "mapguard.h"
#include "out.h"
#include "pool.h"
#include "save.h"
#include "size.h"
#include "zel.h"
#include "zel_door.h"
#include "zel_record.h"

using zel_record::page;

namespace {

/*
 * The failure paths of a read.  A failed read leaves errno at its reason,
 * which the release of what was read so far (munmap, free) must not change.
 */
zel *fail(zel *z, int reason)
{
	zel_record::fail(z);
	errno = reason;
	return nullptr;
}

/* A field of sizes no field file can have, or some other byte no field file holds. */
zel *not_a_field(zel *z)
{
	return fail(z, EINVAL);
}

/*
 * Runs read, a read of in; false when it came short, with errno at the
 * stream's error as the read set it, or at EIO for the end of the input.
 * errno is cleared first, so that what calls before it left there is not
 * taken for the read's error.
 */
template <class Read>
bool reads(FILE *in, Read read)
{
	errno = 0;
	if (read())
		return true;
	int err = errno;
	errno = ferror(in) && err != 0 ? err : EIO;
	return false;
}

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
		return reads(in, [&] { return le_read_block(in, data, 4, bytes / 4); });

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
	/* errno is the thread's own: a failed piece's reason is handed back here. */
	std::atomic<int> reason{ EIO };
	pool_for(static_cast<int>(bytes / piece + 2), [&](int begin, int end) {
		for (int k = begin; k < end && ok; k++) {
			size_t at = boundary(static_cast<size_t>(k)), to = boundary(static_cast<size_t>(k) + 1);
			while (at < to) {
				ssize_t r = pread(fd, array + at, to - at, pos + static_cast<off_t>(at));
				if (r < 0 && errno == EINTR)
					continue;
				if (r <= 0) {
					if (r < 0)
						reason = errno;
					ok = false;
					break;
				}
				at += static_cast<size_t>(r);
			}
		}
	});
	if (!ok) {
		errno = reason;
		return 0;
	}
	return fseeko(in, pos + static_cast<off_t>(bytes), SEEK_SET) == 0;
}

/*
 * read_array of the points [first, end) of an array of bytes bytes at the
 * stream's position, which is left just past the whole array.  Only a
 * regular file can skip; a stream is read whole.  Both leave errno at the
 * reason when they fail.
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
	/* The file is watched for as long as the mapping is read. */
	guard_watch(map, in_keep(in));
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
	    fseeko(in, pos + static_cast<off_t>(bytes), SEEK_SET) != 0) {
		errno = EIO;
		return nullptr;
	}
	return reinterpret_cast<T *>(static_cast<char *>(z->map) + pos);
}

/*
 * A point array of bytes bytes at the stream's position, the stream left
 * just past it: in z's mapping when mapped, else read into block, only the
 * points [first, end) where the stream can skip.  Null when the stream
 * cannot give it, with errno at the reason.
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
 *
 * A failure leaves errno at its reason: the stream's error, EIO for an
 * input that ends before the field does, EINVAL for bytes that no field
 * file has (another magic, sizes outside the limits) and ENOMEM.
 */
zel *read_field(FILE *in, zel *spare, bool disc = false)
{
	/* A read of a file that is not mapped runs on threads; none outlives it. */
	pool_scope threads;
	int caller_errno = errno;
	int magic[3];
	errno = 0;
	for (int &c : magic)
		c = getc(in);
	int err = errno;
	for (int k = 0; k < 3; k++) {
		if (magic[k] == EOF)
			return fail(spare, ferror(in) && err != 0 ? err : EIO);
		if (magic[k] != "ZEL"[k])
			return not_a_field(spare);
	}

	zel *z = spare;
	if (z != nullptr) {
		free(z->keys);
		z->keys = nullptr;
	} else {
		z = static_cast<zel *>(calloc(1, sizeof *z));
		if (z == nullptr)
			return fail(nullptr, ENOMEM);
	}
	if (!reads(in, [&] { return le_read32(in, &z->width) && le_read32(in, &z->height); }))
		return fail(z, errno);

	size_t nbytes;
	if (!size_array(z->width, z->height, 4, &nbytes))
		return not_a_field(z);
	/*
	 * In a regular file, refuse a header whose sections cannot fit before
	 * allocating for them: counts, iterdiv, parts, maxiter and trans.  Such
	 * a file ends before its field does.  The keys are left out, so that a
	 * whole file without a key is refused as no field, as a file with too
	 * few bytes for its keys is refused as cut, below.
	 */
	int64_t left = remaining(in);
	uint64_t need = 2 * static_cast<uint64_t>(nbytes) + 12;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z, EIO);

	bool mapped = !disc && map_file(in, z);
	/*
	 * The spare's blocks serve only a field of as many points: a larger one
	 * would not fit, and a smaller one would keep memory it does not need.
	 */
	if (!mapped && (z->counts_block == nullptr || z->block_bytes != nbytes + page)) {
		if (!zel_record::point_blocks(z, nbytes))
			return fail(z, ENOMEM);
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
		return fail(z, errno);
	if (!reads(in, [&] { return le_read32(in, &z->iterdiv) && le_read32(in, &z->parts); }))
		return fail(z, errno);

	size_t nkeys;
	if (!size_array(z->parts, 1, 3, &nkeys))
		return not_a_field(z);
	left = remaining(in);
	need = static_cast<uint64_t>(nkeys) + 4 + nbytes;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z, EIO);
	z->keys = static_cast<colour *>(malloc(nkeys));
	if (z->keys == nullptr)
		return fail(z, ENOMEM);
	if (!reads(in, [&] { return fread(z->keys, 1, nkeys, in) == nkeys && le_read32(in, &z->maxiter); }))
		return fail(z, errno);

	z->trans = take_points<point_term>(in, z, mapped, z->trans_block, nbytes, first, end);
	if (z->trans == nullptr)
		return fail(z, errno);
	/* What the calls on the way left in errno means nothing after a success. */
	errno = caller_errno;
	return z;
}

/*
 * Closes the input of a field z read from it, keeping errno: null, with
 * errno EIO, when the file changed while it was read into memory (the
 * points are then neither the old file's nor the new one's).  A mapped
 * file is watched on, until its output is published.
 */
zel *changed_under(zel *z, FILE *in)
{
	int err = errno;
	if (!in_close(in) && z != nullptr)
		return fail(z, EIO);
	errno = err;
	return z;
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
		return fail(old, errno);
	return changed_under(read_field(in, old), in);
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
		return fail(old, errno);
	return changed_under(read_field(in, old, true), in);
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
