/* The save of a greyscale image made column by column, turned into rows as it is written. */
#ifndef VARNEL_COLUMN_SAVE_H
#define VARNEL_COLUMN_SAVE_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "image.h"
#include "turn.h"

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
