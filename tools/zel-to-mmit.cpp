/* zel-to-mmit: the continuous iteration values of a field, row by row, as doubles. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "le.h"
#include "out.h"
#include "pool.h"
#include "size.h"
#include "usage.h"
#include "zel.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel experimental zel to mmit (mandelmachine) converter\n");
	fprintf(f, "usage: %s input.zel output.mmit\n", progname);
}

/*
 * The file is written a chunk at a time as it is made, so that no whole
 * output array is held: a chunk is a run of whole rows of at most this many
 * points, or a piece of one row where a row is longer.  A chunk is made in
 * one call of the pool, which wakes every thread (fewer, larger chunks wait
 * less for them), and written write_points at a time, which the copy to the
 * file takes fastest.
 */
static const int chunk_points = 1 << 20;
static const size_t write_points = 1 << 17;

/* The turn from the field's columns to the file's rows goes through tiles of this many columns and rows. */
static const int tile_columns = 16;
static const int tile_rows = 256;

/*
 * Columns i0 to i1 - 1 of rows j0 to j0 + rows - 1 into chunk, row after
 * row, each row stride values long and starting with column first.
 */
static void tile_columns_into(const zel *field, int first, int i0, int i1, int j0, int rows, int stride,
                              double *chunk)
{
	double tile[tile_columns * tile_rows];
	for (int j = j0; j < j0 + rows; j += tile_rows) {
		int n = j0 + rows - j < tile_rows ? j0 + rows - j : tile_rows;
		for (int i = i0; i < i1; i++)
			zel_get_column(field, i, j, n, tile + (i - i0) * tile_rows);
		for (int t = 0; t < n; t++) {
			double *row = chunk + static_cast<size_t>(j - j0 + t) * static_cast<size_t>(stride) + (i0 - first);
			for (int c = 0; c < i1 - i0; c++)
				row[c] = tile[c * tile_rows + t];
		}
	}
}

/* The file: width and height as int32, then the values as doubles, all little-endian. */
static int save(const char *path, const zel *field)
{
	int width = zel_width(field), height = zel_height(field);
	int piece = width < chunk_points ? width : chunk_points;
	int rows = width < chunk_points ? chunk_points / width : 1;
	size_t bytes = sizeof(double) * static_cast<size_t>(chunk_points);
	double *chunk = static_cast<double *>(big_alloc(bytes));
	outfile *out = chunk != nullptr ? out_open(path) : nullptr;
	if (out == nullptr) {
		big_free(chunk, bytes);
		return 0;
	}
	size_t values;
	if (size_array(width, height, 8, &values))
		out_reserve(out, 8 + static_cast<long long>(values));
	FILE *f = out_stream(out);
	int ok = le_write32(f, width) && le_write32(f, height);
	for (int j0 = 0; ok && j0 < height; j0 += rows) {
		int n = height - j0 < rows ? height - j0 : rows;
		for (int first = 0; ok && first < width; first += piece) {
			int columns = width - first < piece ? width - first : piece;
			int tiles = (columns + tile_columns - 1) / tile_columns;
			pool_for(tiles, [&](int begin, int end) {
				int i1 = end * tile_columns < columns ? end * tile_columns : columns;
				for (int i0 = begin * tile_columns; i0 < i1; i0 += tile_columns) {
					int c1 = i1 - i0 < tile_columns ? i1 : i0 + tile_columns;
					tile_columns_into(field, first, first + i0, first + c1, j0, n, columns, chunk);
				}
			});
			size_t total = static_cast<size_t>(n) * static_cast<size_t>(columns);
			for (size_t at = 0; ok && at < total; at += write_points)
				ok = le_write_block(f, chunk + at, 8, total - at < write_points ? total - at : write_points);
		}
	}
	big_free(chunk, bytes);
	if (!ok) {
		out_discard(out);
		return 0;
	}
	return out_close(out);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 3)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-to-mmit");

	zel *field = zel_load(argv[1]);
	int ok = field != nullptr && save(argv[2], field);
	zel_free(field);
	return ok ? 0 : 1;
}
