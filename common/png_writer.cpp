/* The PNG encoder: bands of rows deflated on the pool and joined into one zlib stream. */

#include "check.h"

#include "png_writer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "pool.h"

namespace {

/*
 * The filter of every row, Up: each byte less the one above it.  On the
 * shadings and colourings the programs make, Sub and Paeth give files
 * within 3 % of its own, smaller for some programs and larger for others,
 * for more work; no filter at all gives files up to half as large again.
 */
const unsigned char filter_up = 2;

/*
 * The compression level.  4 is the first with lazy matching and takes no
 * longer than 3, whose longer chains search more: on a frame of 3840 x
 * 2160 its files are 6 to 12 % larger than those of the default level with
 * a filter chosen for each row, where level 1 makes them 14 to 26 %
 * larger, in about a fifth less time.
 */
const int level = 4;

/*
 * The raw bytes of a band, at least: a band is as many whole rows as make
 * this, and at least one row.  Large enough that the flush at its end and
 * the dictionary at its start cost little, small enough that an image
 * makes many more bands than there are threads.
 */
const size_t band_bytes = size_t{ 1 } << 18;

/* The bands compressed at once for each thread, and the bytes of them at most (but at least one band). */
const size_t batch_per_thread = 4;
const size_t batch_bytes = size_t{ 16 } << 20;

/* The window of the compression, the dictionary of each band. */
const size_t window = size_t{ 1 } << 15;

/* The filtered bytes given to the compression at a time. */
const size_t piece = size_t{ 1 } << 16;

/* The longest chunk that is written; longer data goes in several. */
const size_t chunk_most = size_t{ 1 } << 30;

void put32(unsigned char *p, uint32_t v)
{
	p[0] = static_cast<unsigned char>(v >> 24);
	p[1] = static_cast<unsigned char>(v >> 16);
	p[2] = static_cast<unsigned char>(v >> 8);
	p[3] = static_cast<unsigned char>(v);
}

/* A chunk of type with n bytes of data, which may be null when n is 0: 1 when written. */
bool write_chunk(FILE *out, const char *type, const unsigned char *data, size_t n)
{
	assert(n <= chunk_most);
	unsigned char head[8];
	put32(head, static_cast<uint32_t>(n));
	memcpy(head + 4, type, 4);
	uLong crc = crc32_z(0, head + 4, 4);
	if (n > 0)
		crc = crc32_z(crc, data, n);
	unsigned char tail[4];
	put32(tail, static_cast<uint32_t>(crc));
	return fwrite(head, 1, 8, out) == 8 && (n == 0 || fwrite(data, 1, n, out) == n) && fwrite(tail, 1, 4, out) == 4;
}

/*
 * Bytes i0 to i1 - 1 of a row filtered against the row above, which is null
 * above the first row (all zero there).
 */
void filter_span(const unsigned char *row, const unsigned char *above, size_t i0, size_t i1, unsigned char *to)
{
	if (above == nullptr)
		memcpy(to, row + i0, i1 - i0);
	else
		for (size_t i = i0; i < i1; i++)
			to[i - i0] = static_cast<unsigned char>(row[i] - above[i]);
}

/*
 * The filtered stream of a run of rows, each its filter byte and its bytes:
 * the bytes from to to of it to out.  Row r of the run begins at rows + r *
 * width; above is the row above the first, or null.
 */
void filtered(const unsigned char *rows, const unsigned char *above, size_t width, uint64_t from, uint64_t to,
              unsigned char *out)
{
	uint64_t line = static_cast<uint64_t>(width) + 1;
	while (from < to) {
		size_t r = static_cast<size_t>(from / line), at = static_cast<size_t>(from % line);
		const unsigned char *row = rows + r * width;
		if (at == 0) {
			*out++ = filter_up;
			from++;
			continue;
		}
		size_t end = to - from < line - at ? at + static_cast<size_t>(to - from) : static_cast<size_t>(line);
		filter_span(row, r == 0 ? above : row - width, at - 1, end - 1, out);
		out += end - at;
		from += end - at;
	}
}

/* What a thread compresses with, kept from batch to batch. */
struct engine {
	z_stream z{};
	bool started = false;
	std::vector<unsigned char> scratch; /* filtered rows on their way in */
	std::vector<unsigned char> dict;    /* the end of the band before */
};

/* A band compressed. */
struct slot {
	std::vector<unsigned char> made; /* the compressed band, after any header */
	size_t used = 0;                 /* bytes of made */
	uLong adler = 0;                 /* of the band's filtered bytes */
	bool ok = true;
};

} // namespace

struct png_stream {
	FILE *out = nullptr;
	size_t width = 0;                 /* bytes of a row */
	size_t height = 0;                /* rows */
	size_t band_rows = 0;             /* of each band but the last */
	size_t batch = 0;                 /* bands compressed at once, at most */
	size_t done = 0;                  /* rows compressed and written */
	std::vector<unsigned char> held;  /* the rows of the next batch, as they come */
	size_t filled = 0;                /* bytes of held */
	std::vector<unsigned char> above; /* the last row written */
	std::vector<unsigned char> dict;  /* the last bytes of the filtered stream so far */
	uLong adler = 1;                  /* of the filtered stream so far */
	std::vector<slot> slots;          /* one for each band of a batch */
	std::vector<engine> engines;      /* one for each thread */
	bool ok = true;
};

namespace {

/* The rows of the next batch. */
size_t batch_rows(const png_stream *png)
{
	size_t left = png->height - png->done;
	size_t most = png->batch * png->band_rows;
	return left < most ? left : most;
}

/* Deflates what z holds with flush, growing s.made: false when memory runs out. */
bool pump(z_stream &z, slot &s, int flush)
{
	for (;;) {
		if (s.made.size() - s.used < 64) {
			size_t grown = s.made.size() < 4096 ? 8192 : s.made.size() * 2;
			try {
				s.made.resize(grown);
			} catch (const std::bad_alloc &) {
				return false;
			}
		}
		size_t room = s.made.size() - s.used;
		z.next_out = s.made.data() + s.used;
		z.avail_out = static_cast<uInt>(room < chunk_most ? room : chunk_most);
		uInt before = z.avail_out;
		int r = deflate(&z, flush);
		s.used += before - z.avail_out;
		if (r == Z_STREAM_END)
			return true;
		if (r != Z_OK && r != Z_BUF_ERROR)
			return false;
		/* Done when all input is in and deflate had room to spare. */
		if (z.avail_in == 0 && z.avail_out > 0 && flush != Z_FINISH)
			return true;
	}
}

/*
 * Compresses a band of n rows at first (above is the row above it, or
 * null), starting from the dictionary dict of dn bytes, into s; the last
 * band of the image ends the stream.
 */
void compress_band(engine &e, slot &s, const unsigned char *first, const unsigned char *above, size_t width, size_t n,
                   const unsigned char *dict, size_t dn, bool last, size_t header)
{
	s.used = header;
	s.ok = false;
	z_stream &z = e.z;
	if (!e.started) {
		if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
			return;
		e.started = true;
	} else if (deflateReset(&z) != Z_OK)
		return;
	if (dn > 0 && deflateSetDictionary(&z, dict, static_cast<uInt>(dn)) != Z_OK)
		return;
	try {
		e.scratch.resize(piece);
		if (s.made.size() < header + 64)
			s.made.resize(header + 8192);
	} catch (const std::bad_alloc &) {
		return;
	}
	uint64_t total = static_cast<uint64_t>(n) * (static_cast<uint64_t>(width) + 1);
	s.adler = adler32_z(0, nullptr, 0);
	for (uint64_t at = 0; at < total; at += piece) {
		size_t k = total - at < piece ? static_cast<size_t>(total - at) : piece;
		filtered(first, above, width, at, at + k, e.scratch.data());
		s.adler = adler32_z(s.adler, e.scratch.data(), k);
		z.next_in = e.scratch.data();
		z.avail_in = static_cast<uInt>(k);
		if (!pump(z, s, Z_NO_FLUSH))
			return;
	}
	s.ok = pump(z, s, last ? Z_FINISH : Z_SYNC_FLUSH);
}

/* The dictionary that follows a band of n rows at first: its last filtered bytes, to dict. */
void band_tail(const unsigned char *first, const unsigned char *above, size_t width, size_t n,
               std::vector<unsigned char> &dict)
{
	uint64_t total = static_cast<uint64_t>(n) * (static_cast<uint64_t>(width) + 1);
	size_t k = total < window ? static_cast<size_t>(total) : window;
	dict.resize(k);
	filtered(first, above, width, total - k, total, dict.data());
}

/* Writes data as image data chunks: 1 when written. */
bool write_data(FILE *out, const unsigned char *data, size_t n)
{
	for (size_t at = 0; at < n; at += chunk_most)
		if (!write_chunk(out, "IDAT", data + at, n - at < chunk_most ? n - at : chunk_most))
			return false;
	return true;
}

/* Compresses the next batch, rows rows at rows, and writes it. */
bool write_batch(png_stream *png, const unsigned char *rows, size_t count)
{
	size_t width = png->width, band = png->band_rows;
	size_t bands = (count + band - 1) / band;
	assert(bands <= png->slots.size());
	bool first_batch = png->done == 0, last_batch = png->done + count == png->height;
	const unsigned char *above = first_batch ? nullptr : png->above.data();

	/* The bands go to the threads one at a time, as each is free; each block of the pool has an engine. */
	std::atomic<size_t> next{ 0 };
	size_t workers = bands < png->engines.size() ? bands : png->engines.size();
	pool_for(static_cast<int>(workers), [&](int block, int) {
		engine &e = png->engines[static_cast<size_t>(block)];
		for (size_t b; (b = next++) < bands;) {
			const unsigned char *start = rows + b * band * width;
			size_t n = count - b * band < band ? count - b * band : band;
			const unsigned char *over = b == 0 ? above : start - width;
			const unsigned char *from = png->dict.data();
			size_t dn = png->dict.size();
			if (b > 0) {
				const unsigned char *before = start - band * width;
				try {
					band_tail(before, b == 1 ? above : before - width, width, band, e.dict);
				} catch (const std::bad_alloc &) {
					png->slots[b].ok = false;
					continue;
				}
				from = e.dict.data();
				dn = e.dict.size();
			}
			compress_band(e, png->slots[b], start, over, width, n, from, dn, last_batch && b + 1 == bands,
			              first_batch && b == 0 ? 2 : 0);
		}
	});

	for (size_t b = 0; b < bands; b++)
		if (!png->slots[b].ok)
			return false;
	if (first_batch) {
		/* The stream's header: deflate with a 32 KiB window, the level's class, no dictionary. */
		unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
		unsigned head = 0x78u << 8 | flevel << 6;
		head += 31 - head % 31;
		png->slots[0].made[0] = static_cast<unsigned char>(head >> 8);
		png->slots[0].made[1] = static_cast<unsigned char>(head);
	}
	uint64_t line = static_cast<uint64_t>(width) + 1;
	for (size_t b = 0; b < bands; b++) {
		slot &s = png->slots[b];
		size_t n = count - b * band < band ? count - b * band : band;
		png->adler = adler32_combine(png->adler, s.adler, static_cast<z_off_t>(n * line));
		if (last_batch && b + 1 == bands) {
			unsigned char sum[4];
			put32(sum, static_cast<uint32_t>(png->adler));
			try {
				s.made.resize(s.used + 4);
			} catch (const std::bad_alloc &) {
				return false;
			}
			memcpy(s.made.data() + s.used, sum, 4);
			s.used += 4;
		}
		if (!write_data(png->out, s.made.data(), s.used))
			return false;
	}

	/* What the next batch begins from. */
	size_t n_last = count - (bands - 1) * band;
	const unsigned char *last_start = rows + (bands - 1) * band * width;
	try {
		band_tail(last_start, bands == 1 ? above : last_start - width, width, n_last, png->dict);
	} catch (const std::bad_alloc &) {
		return false;
	}
	memcpy(png->above.data(), rows + (count - 1) * width, width);
	png->done += count;
	return true;
}

} // namespace

png_stream *png_open(FILE *out, int channels, int width, int height)
{
	assert(channels == 1 || channels == 3);
	assert(width > 0 && height > 0);
	png_stream *png = new (std::nothrow) png_stream;
	if (png == nullptr)
		return nullptr;
	png->out = out;
	png->width = static_cast<size_t>(channels) * static_cast<size_t>(width);
	png->height = static_cast<size_t>(height);
	png->band_rows = band_bytes / png->width > 0 ? band_bytes / png->width : 1;
	/*
	 * A few bands for each thread, so that one that takes long keeps
	 * only its own thread waiting, but not so many that the rows held for
	 * them make a second image; one thread takes one band at a time.
	 */
	size_t threads = static_cast<size_t>(pool_threads());
	size_t fit = batch_bytes / (png->band_rows * png->width);
	size_t bands = (png->height + png->band_rows - 1) / png->band_rows;
	png->batch = threads == 1 ? 1 : threads * batch_per_thread;
	png->batch = png->batch < fit ? png->batch : fit > 0 ? fit : 1;
	png->batch = png->batch < bands ? png->batch : bands;
	try {
		png->above.resize(png->width);
		png->slots.resize(png->batch);
		png->engines.resize(threads < png->batch ? threads : png->batch);
	} catch (const std::bad_alloc &) {
		delete png;
		return nullptr;
	}

	static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
	unsigned char head[13];
	put32(head, static_cast<uint32_t>(width));
	put32(head + 4, static_cast<uint32_t>(height));
	head[8] = 8;                     /* bits a sample */
	head[9] = channels == 1 ? 0 : 2; /* greyscale, or truecolour */
	head[10] = 0;                    /* deflate */
	head[11] = 0;                    /* the five filters */
	head[12] = 0;                    /* not interlaced */
	png->ok = fwrite(signature, 1, 8, out) == 8 && write_chunk(out, "IHDR", head, sizeof head);
	return png;
}

int png_put(png_stream *png, const void *bytes, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(bytes);
	while (png->ok && n > 0) {
		size_t rows = batch_rows(png);
		if (rows == 0) {
			png->ok = false;
			break;
		}
		size_t want = rows * png->width;
		/* A whole batch given at once is compressed where it lies. */
		if (png->filled == 0 && n >= want) {
			png->ok = write_batch(png, p, rows);
			p += want;
			n -= want;
			continue;
		}
		if (png->held.size() < want) {
			try {
				png->held.resize(want);
			} catch (const std::bad_alloc &) {
				png->ok = false;
				break;
			}
		}
		size_t take = want - png->filled < n ? want - png->filled : n;
		memcpy(png->held.data() + png->filled, p, take);
		png->filled += take;
		p += take;
		n -= take;
		if (png->filled == want) {
			png->filled = 0;
			png->ok = write_batch(png, png->held.data(), rows);
		}
	}
	return png->ok;
}

int png_close(png_stream *png, int abandon)
{
	if (png == nullptr)
		return 0;
	int ok = !abandon && png->ok && png->done == png->height && png->filled == 0 &&
	         write_chunk(png->out, "IEND", nullptr, 0);
	for (engine &e : png->engines)
		if (e.started)
			deflateEnd(&e.z);
	delete png;
	return ok;
}
