/*
 * An image made a band of rows at a time and saved as it goes: each band is
 * made on the pool's threads, a block of column groups each (columns.h),
 * and written before the next is begun, so that the image is never whole
 * in memory.  A band small enough to stay in the caches is read back from
 * them as it is written, and one buffer serves every band: there is no
 * image of fresh pages to fault in, zero and give back.
 */
#ifndef VARNEL_BANDS_H
#define VARNEL_BANDS_H

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "bigmem.h"
#include "columns.h"
#include "image.h"
#include "pool.h"
#include "size.h"

/*
 * The points of a band, about: large enough that the pieces of the columns
 * that each band reads are long and that waking the threads for each band
 * costs little, small enough that the band stays in the caches between its
 * making and its writing.  Points, not bytes, since a band's rows are the
 * length of the pieces the kernels take, whatever the bytes of a pixel.
 */
const size_t band_points = size_t{ 1 } << 20;

/*
 * The rows of each band but the last of a width x height image: about
 * band_points points, in whole blocks of 16 rows, the block that the turn
 * (turn.h) takes in registers, and spread evenly over the bands; at least
 * 16 rows, or the whole image when it has fewer.
 */
inline int band_rows(int width, int height)
{
	size_t h = static_cast<size_t>(height);
	size_t rows = band_points / static_cast<size_t>(width) / 16 * 16;
	rows = rows > 16 ? rows : 16;
	size_t bands = (h + rows - 1) / rows;
	rows = ((h + bands - 1) / bands + 15) / 16 * 16;
	return rows < h ? static_cast<int>(rows) : height;
}

/*
 * Saves a width x height image of channels bytes a pixel to path as
 * image_save would, making it a band of rows at a time:
 * columns(i0, i1, j0, j1, band) makes columns i0 to i1 - 1 of rows j0 to
 * j1 - 1 into band, which holds whole rows from row j0 on, and returns 0
 * when memory runs out.  The columns go in the same groups for every band,
 * those of the whole image.  1 when the image is in place; nothing is left
 * of it when memory ran out or the save failed.
 */
template <class Columns>
int tile_save_bands(const char *path, int channels, int width, int height, Columns &&columns)
{
	tile_groups groups(width, height);
	int rows = band_rows(width, height);
	size_t row, bytes;
	if (!size_array(width, channels, 1, &row) || !size_array(width, rows, static_cast<size_t>(channels), &bytes))
		return 0;
	/* The band before the file, so that an image that cannot be made touches nothing. */
	unsigned char *band = static_cast<unsigned char *>(big_alloc(bytes));
	if (band == nullptr)
		return 0;
	int ok = image_save_with(path, channels, width, height, [&](FILE *out) {
		for (int j0 = 0; j0 < height; j0 += rows) {
			int j1 = height - j0 < rows ? height : j0 + rows;
			std::atomic<bool> made{ true };
			pool_for(groups.count, [&](int begin, int end) {
				if (!columns(groups.first(begin, width), groups.first(end, width), j0, j1, band))
					made = false;
			});
			size_t n = row * static_cast<size_t>(j1 - j0);
			if (!made || fwrite(band, 1, n, out) != n)
				return 0;
		}
		return 1;
	});
	big_free(band, bytes);
	return ok;
}

#endif
