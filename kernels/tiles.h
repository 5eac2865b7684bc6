/*
 * The turn from the column-major order of a field to the row-major order of
 * an image.  The pixels of a column go to a small tile first, a piece of
 * each of a few columns, whose rows are then copied to the image whole:
 * pixels stored down a column of the image straight away would each fall
 * in a cache line, and mostly a page, of their own.
 */
#ifndef VARNEL_TILES_H
#define VARNEL_TILES_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "pool.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* The columns of one tile. */
const int tile_columns = 32;

/*
 * The columns of a width x height image in groups of whole tiles, for
 * pool_for: each group has at least about tile_group_points points, so that
 * a small image takes few threads, which would cost more to wake than they
 * save (and only crowd the processors when many programs run at once).
 */
const long long tile_group_points = 1 << 19;

struct tile_groups {
	int count;   /* of groups */
	int columns; /* of each, but the last */

	tile_groups(int width, int height)
	{
		int tiles = (width + tile_columns - 1) / tile_columns;
		long long most = static_cast<long long>(width) * height / tile_group_points;
		int groups = most < tiles ? static_cast<int>(most > 1 ? most : 1) : tiles;
		int per_group = (tiles + groups - 1) / groups;
		columns = per_group * tile_columns;
		count = (tiles + per_group - 1) / per_group;
	}

	/* The first column of group g; group g ends where g + 1 begins, or at width. */
	int first(int g, int width) const
	{
		long long i = static_cast<long long>(g) * columns;
		return i < width ? static_cast<int>(i) : width;
	}
};

/*
 * Brings every page of a fresh, zero-filled image into memory by storing the
 * zero it already holds, each thread a run of whole 2 MiB stretches of it.
 * Threads that each make a block of columns store into every row and so
 * into every page; without this they would fault the same pages in at the
 * same time, which costs more than faulting each in once, by one thread.
 */
inline void tile_touch(unsigned char *pixels, size_t bytes)
{
	const size_t stretch = size_t{ 2 } << 20;
	size_t stretches = bytes / stretch + 1;
	pool_for(static_cast<int>(stretches), [&](int begin, int end) {
		volatile unsigned char *p = pixels;
		size_t to = static_cast<size_t>(end) * stretch;
		to = to < bytes ? to : bytes;
		for (size_t k = static_cast<size_t>(begin) * stretch; k < to; k += 4096)
			p[k] = 0;
	});
}

/*
 * Makes a width x height image of channels bytes a pixel on the pool's
 * threads, a block of column groups each: columns(i0, i1) makes columns i0
 * to i1 - 1 and returns 0 when memory runs out.  An image that several
 * threads share is faulted in first.  1, or 0 when a block failed.
 */
template <class Columns>
int tile_image_on_pool(int width, int height, int channels, unsigned char *pixels, Columns &&columns)
{
	tile_groups groups(width, height);
	if (groups.count > 1 && pool_threads() > 1)
		tile_touch(pixels, static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
	std::atomic<bool> ok{ true };
	pool_for(groups.count, [&](int begin, int end) {
		if (!columns(groups.first(begin, width), groups.first(end, width)))
			ok = false;
	});
	return ok;
}

/*
 * The order both tilers share: for the tiles of columns i0 to i1 - 1, left
 * to right, and the pieces of at most rows rows down each, tile(first,
 * columns, j0, n) for the tile's first column and its columns, and the
 * piece's first row and its rows.
 */
template <class Tile>
void tile_walk(int height, int i0, int i1, int rows, Tile &&tile)
{
	for (int first = i0; first < i1; first += tile_columns) {
		int columns = i1 - first < tile_columns ? i1 - first : tile_columns;
		for (int j0 = 0; j0 < height; j0 += rows)
			tile(first, columns, j0, height - j0 < rows ? height - j0 : rows);
	}
}

/*
 * Makes the pixels of columns i0 to i1 - 1 of a width x height image of
 * channels bytes a pixel, row after row from the top.  For each column i
 * and each piece of at most rows rows of it, rows j0 to j0 + n - 1, piece(i,
 * j0, n, at, stride) stores the pixel of row j0 + t at at + t * stride.
 * The columns of a tile go in increasing order over one piece of rows,
 * then over the next.  Returns 1, or 0 when memory runs out.
 */
template <class Piece>
int tile_image(int width, int height, int channels, int i0, int i1, int rows, unsigned char *pixels,
               Piece &&piece)
{
	rows = rows < height ? rows : height;
	size_t pixel = static_cast<size_t>(channels);
	size_t tile_row = pixel * tile_columns, image_row = pixel * static_cast<size_t>(width);
	unsigned char *tile = static_cast<unsigned char *>(malloc(tile_row * static_cast<size_t>(rows)));
	if (tile == nullptr)
		return 0;
	tile_walk(height, i0, i1, rows, [&](int first, int columns, int j0, int n) {
		for (int c = 0; c < columns; c++)
			piece(first + c, j0, n, tile + pixel * static_cast<size_t>(c), tile_row);
		unsigned char *to = pixels + image_row * static_cast<size_t>(j0) + pixel * static_cast<size_t>(first);
		for (int t = 0; t < n; t++)
			memcpy(to + image_row * static_cast<size_t>(t), tile + tile_row * static_cast<size_t>(t),
			       pixel * static_cast<size_t>(columns));
	});
	free(tile);
	return 1;
}

/*
 * Copies a block of columns x rows bytes, stored a column after another at
 * a distance of from_column, to row after row of an image at a distance of
 * to_row.  Blocks of 16 x 16 bytes are turned in registers.
 */
inline void tile_turn(const unsigned char *from, size_t from_column, int columns, int rows, unsigned char *to,
                      size_t to_row)
{
	int c0 = 0;
#ifdef __SSE2__
	for (; c0 + 16 <= columns; c0 += 16) {
		int t0 = 0;
		for (; t0 + 16 <= rows; t0 += 16) {
			__m128i r[16];
			for (int k = 0; k < 16; k++)
				r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(
					from + from_column * static_cast<size_t>(c0 + k) + static_cast<size_t>(t0)));
			/* Four rounds of interleaving, bytes, then pairs, quads and eights of them. */
			__m128i u[16];
			for (int k = 0; k < 8; k++) {
				u[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
				u[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
			}
			for (int k = 0; k < 8; k++) {
				r[2 * k] = _mm_unpacklo_epi8(u[k], u[k + 8]);
				r[2 * k + 1] = _mm_unpackhi_epi8(u[k], u[k + 8]);
			}
			for (int k = 0; k < 8; k++) {
				u[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
				u[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
			}
			for (int k = 0; k < 8; k++) {
				r[2 * k] = _mm_unpacklo_epi8(u[k], u[k + 8]);
				r[2 * k + 1] = _mm_unpackhi_epi8(u[k], u[k + 8]);
			}
			for (int k = 0; k < 16; k++)
				_mm_storeu_si128(reinterpret_cast<__m128i *>(to + to_row * static_cast<size_t>(t0 + k) +
				                                             static_cast<size_t>(c0)),
				                 r[k]);
		}
		for (; t0 < rows; t0++)
			for (int c = c0; c < c0 + 16; c++)
				to[to_row * static_cast<size_t>(t0) + static_cast<size_t>(c)] =
					from[from_column * static_cast<size_t>(c) + static_cast<size_t>(t0)];
	}
#endif
	for (int t = 0; t < rows; t++)
		for (int c = c0; c < columns; c++)
			to[to_row * static_cast<size_t>(t) + static_cast<size_t>(c)] =
				from[from_column * static_cast<size_t>(c) + static_cast<size_t>(t)];
}

/*
 * tile_image for images of one byte a pixel, with the pixels of each piece
 * of a column stored by piece(i, j0, n, levels) one after another at levels.
 */
template <class Piece>
int tile_grey_image(int width, int height, int i0, int i1, int rows, unsigned char *pixels, Piece &&piece)
{
	rows = rows < height ? rows : height;
	size_t column = static_cast<size_t>(rows), image_row = static_cast<size_t>(width);
	unsigned char *tile = static_cast<unsigned char *>(malloc(column * tile_columns));
	if (tile == nullptr)
		return 0;
	tile_walk(height, i0, i1, rows, [&](int first, int columns, int j0, int n) {
		for (int c = 0; c < columns; c++)
			piece(first + c, j0, n, tile + column * static_cast<size_t>(c));
		tile_turn(tile, column, columns, n, pixels + image_row * static_cast<size_t>(j0) + static_cast<size_t>(first),
		          image_row);
	});
	free(tile);
	return 1;
}

/*
 * Saves a width x height greyscale image whose levels lie column after
 * column, each from the top, as image_save would save it row by row: bands
 * of rows are turned and written one after another.  1 when the image is in
 * place.
 */
inline int tile_save_grey_columns(const char *path, int width, int height, const unsigned char *levels)
{
	return image_save_with(path, 1, width, height, [&](FILE *out) {
		size_t row = static_cast<size_t>(width), column = static_cast<size_t>(height);
		/* About 256 KiB a band, and at least a row. */
		size_t rows = (size_t{ 1 } << 18) / row;
		rows = rows < 1 ? 1 : rows < column ? rows : column;
		unsigned char *band = static_cast<unsigned char *>(malloc(row * rows));
		int ok = band != nullptr;
		for (size_t j0 = 0; ok && j0 < column; j0 += rows) {
			size_t n = column - j0 < rows ? column - j0 : rows;
			tile_turn(levels + j0, column, width, static_cast<int>(n), band, row);
			ok = fwrite(band, 1, row * n, out) == row * n;
		}
		free(band);
		return ok;
	});
}

#endif
