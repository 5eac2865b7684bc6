/* zel-to-mmit's file: the columns of the field turned into rows of doubles, written as they are made. */

#include "check.h"

#include "mmit.h"

#include <cstdint>
#include <cstdio>

#include "bigmem.h"
#include "le.h"
#include "pool.h"
#include "save.h"
#include "size.h"
#include "wide.h"

#ifdef WIDE_HAS_AVX2
#include <immintrin.h>
#endif

namespace {

/*
 * The file is written a chunk at a time as it is made: a chunk is a run of
 * whole rows of at most this many points, or a piece of one row where a
 * row is longer.  A chunk is made in one call of the pool, which wakes
 * every thread (fewer, larger chunks wait less for them), and written
 * write_points at a time, which the copy to the file takes fastest.
 */
const int chunk_points = 1 << 20;
const size_t write_points = 1 << 17;

/*
 * The turn from the field's columns to the file's rows goes through tiles
 * of this many columns and rows: doubles, so fewer columns than the tiles
 * of a grey image (turn.h) fill the cache lines of a row.
 */
const int turn_columns = 16;
const int turn_rows = 256;

#ifdef WIDE_HAS_AVX2
/*
 * The rows of a full tile, four at a time: blocks of four values of four
 * columns turned in registers, since the compiler copies a value at a
 * time.  Returns the rows done, a multiple of four.
 */
WIDE_AVX2 int turn_blocks(const double *tile, int n, int stride, double *rows)
{
	int t = 0;
	for (; t + 4 <= n; t += 4) {
		double *to = rows + static_cast<size_t>(t) * static_cast<size_t>(stride);
		for (int c = 0; c < turn_columns; c += 4) {
			__m256d a = _mm256_loadu_pd(tile + c * turn_rows + t);
			__m256d b = _mm256_loadu_pd(tile + (c + 1) * turn_rows + t);
			__m256d d = _mm256_loadu_pd(tile + (c + 2) * turn_rows + t);
			__m256d e = _mm256_loadu_pd(tile + (c + 3) * turn_rows + t);
			/* Pairs of rows of the two pairs of columns, then the halves swapped into place. */
			__m256d ab_low = _mm256_unpacklo_pd(a, b), ab_high = _mm256_unpackhi_pd(a, b);
			__m256d de_low = _mm256_unpacklo_pd(d, e), de_high = _mm256_unpackhi_pd(d, e);
			_mm256_storeu_pd(to + c, _mm256_permute2f128_pd(ab_low, de_low, 0x20));
			_mm256_storeu_pd(to + stride + c, _mm256_permute2f128_pd(ab_high, de_high, 0x20));
			_mm256_storeu_pd(to + 2 * static_cast<size_t>(stride) + c,
			                 _mm256_permute2f128_pd(ab_low, de_low, 0x31));
			_mm256_storeu_pd(to + 3 * static_cast<size_t>(stride) + c,
			                 _mm256_permute2f128_pd(ab_high, de_high, 0x31));
		}
	}
	return t;
}
#endif

/*
 * Columns i0 to i1 - 1 of rows j0 to j0 + rows - 1 into chunk, row after
 * row, each row stride values long and starting with column first.
 */
void turn_tile(const zel *field, int first, int i0, int i1, int j0, int rows, int stride, double *chunk)
{
	double tile[turn_columns * turn_rows];
	for (int j = j0; j < j0 + rows; j += turn_rows) {
		int n = j0 + rows - j < turn_rows ? j0 + rows - j : turn_rows;
		for (int i = i0; i < i1; i++)
			zel_get_column(field, i, j, n, tile + (i - i0) * turn_rows);
		double *rows0 = chunk + static_cast<size_t>(j - j0) * static_cast<size_t>(stride) + (i0 - first);
		int t = 0;
#ifdef WIDE_HAS_AVX2
		if (i1 - i0 == turn_columns && wide_avx2())
			t = turn_blocks(tile, n, stride, rows0);
#endif
		for (; t < n; t++) {
			double *row = rows0 + static_cast<size_t>(t) * static_cast<size_t>(stride);
			for (int c = 0; c < i1 - i0; c++)
				row[c] = tile[c * turn_rows + t];
		}
	}
}

/* The header and the rows of the field, chunk after chunk made in chunk: 1 when all were written. */
int write_rows(const zel *field, double *chunk, FILE *f)
{
	int width = zel_width(field), height = zel_height(field);
	int piece = width < chunk_points ? width : chunk_points;
	int rows = width < chunk_points ? chunk_points / width : 1;
	int ok = le_write32(f, width) && le_write32(f, height);
	for (int j0 = 0; ok && j0 < height; j0 += rows) {
		int n = height - j0 < rows ? height - j0 : rows;
		for (int first = 0; ok && first < width; first += piece) {
			int columns = width - first < piece ? width - first : piece;
			mmit_rows(field, first, columns, j0, n, chunk);
			size_t total = static_cast<size_t>(n) * static_cast<size_t>(columns);
			for (size_t at = 0; ok && at < total; at += write_points)
				ok = le_write_block(f, chunk + at, 8,
				                    total - at < write_points ? total - at : write_points);
		}
	}
	return ok;
}

} // namespace

void mmit_rows(const zel *field, int first, int columns, int j0, int n, double *chunk)
{
	assert(field && chunk);
	assert(0 <= first && columns >= 1 && first <= zel_width(field) - columns);
	assert(0 <= j0 && n >= 1 && j0 <= zel_height(field) - n);
	int tiles = (columns + turn_columns - 1) / turn_columns;
	pool_for(tiles, [&](int begin, int end) {
		int i1 = end * turn_columns < columns ? end * turn_columns : columns;
		for (int i0 = begin * turn_columns; i0 < i1; i0 += turn_columns) {
			int c1 = i1 - i0 < turn_columns ? i1 : i0 + turn_columns;
			turn_tile(field, first, first + i0, first + c1, j0, n, columns, chunk);
		}
	});
}

int mmit_save(const zel *field, const char *path)
{
	assert(field);
	size_t bytes = sizeof(double) * static_cast<size_t>(chunk_points);
	double *chunk = static_cast<double *>(big_alloc(bytes));
	if (chunk == nullptr)
		return 0;
	size_t values = 0;
	long long total =
		size_array(zel_width(field), zel_height(field), 8, &values) ? 8 + static_cast<long long>(values) : 0;
	int ok = save_output(path, total, [&](FILE *f) { return write_rows(field, chunk, f); });
	big_free(chunk, bytes);
	return ok;
}
