/*
 * The turn from the column-major order of a field to the row-major order of
 * an image.  The pixels of a column go to a small tile first, a piece of
 * each of a few columns, whose rows are then copied to the image whole:
 * pixels stored down a column of the image straight away would each fall
 * in a cache line, and mostly a page, of their own.
 */
#ifndef VARNEL_TURN_H
#define VARNEL_TURN_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "columns.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

/*
 * The order of the tiler: for the tiles of columns i0 to i1 - 1, left to
 * right, and the pieces of at most rows rows down each from row j0 to row
 * j1 - 1, tile(first, columns, j, n) for the tile's first column and its
 * columns, and the piece's first row and its rows.
 */
template <class Tile>
void tile_walk(int i0, int i1, int j0, int j1, int rows, Tile &&tile)
{
	for (int first = i0; first < i1; first += tile_columns) {
		int columns = i1 - first < tile_columns ? i1 - first : tile_columns;
		for (int j = j0; j < j1; j += rows)
			tile(first, columns, j, j1 - j < rows ? j1 - j : rows);
	}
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
			/*
			 * Four rounds of interleaving, bytes, then pairs, quads and eights of
			 * them, two at a time: from r into u and back.
			 */
			__m128i u[16];
			for (int round = 0; round < 2; round++) {
				for (int k = 0; k < 8; k++) {
					u[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
					u[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
				}
				for (int k = 0; k < 8; k++) {
					r[2 * k] = _mm_unpacklo_epi8(u[k], u[k + 8]);
					r[2 * k + 1] = _mm_unpackhi_epi8(u[k], u[k + 8]);
				}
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
 * Makes the pixels of columns i0 to i1 - 1 and rows j0 to j1 - 1 of an
 * image width pixels wide of channels bytes a pixel into band, which holds
 * whole rows of the image from row j0 on.  For each column i and each piece
 * of at most rows rows of it, rows j to j + n - 1, piece(i, j, n, at,
 * plane) stores channel k of the pixel of row j + t at at + k * plane + t:
 * each channel of a column one byte after another, where they go a vector
 * at a time, and the tile is turned a block of bytes at a time with the
 * channels of a pixel side by side.  The columns of a tile go in
 * increasing order over one piece of rows, then over the next.  Returns 1,
 * or 0 when memory runs out.
 */
template <class Piece>
int tile_image(int width, int channels, int i0, int i1, int j0, int j1, int rows, unsigned char *band, Piece &&piece)
{
	rows = rows < j1 - j0 ? rows : j1 - j0;
	size_t plane = static_cast<size_t>(rows), pixel = static_cast<size_t>(channels);
	size_t image_row = pixel * static_cast<size_t>(width);
	unsigned char *tile = static_cast<unsigned char *>(malloc(plane * pixel * tile_columns));
	if (tile == nullptr)
		return 0;
	tile_walk(i0, i1, j0, j1, rows, [&](int first, int columns, int j, int n) {
		for (int c = 0; c < columns; c++)
			piece(first + c, j, n, tile + plane * pixel * static_cast<size_t>(c), plane);
		tile_turn(tile, plane, columns * channels, n,
		          band + image_row * static_cast<size_t>(j - j0) + pixel * static_cast<size_t>(first),
		          image_row);
	});
	free(tile);
	return 1;
}

/*
 * tile_image for images of one byte a pixel, with the pixels of each piece
 * of a column stored by piece(i, j, n, levels) one after another at levels.
 */
template <class Piece>
int tile_grey_image(int width, int i0, int i1, int j0, int j1, int rows, unsigned char *band, Piece &&piece)
{
	return tile_image(width, 1, i0, i1, j0, j1, rows, band,
	                  [&](int i, int j, int n, unsigned char *levels, size_t) { piece(i, j, n, levels); });
}

#endif
