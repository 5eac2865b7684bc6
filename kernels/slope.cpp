/* The slope shadings: pieces of columns with their neighbours, the grey of zel-pseudo-de, the lines of the strip. */

#include "check.h"

#include "slope.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "grey.h"
#include "size.h"
#include "turn.h"
#include "wide.h"
#include "zel_door.h"

slope_columns::slope_columns(const zel *of, int piece_rows)
    : field(of), width(zel_width(of)), height(zel_height(of)), rows(piece_rows)
{
	assert(rows >= 1);
	size_t bytes;
	if (size_array(static_cast<int64_t>(rows) + 1, 2, sizeof(double), &bytes))
		memory = static_cast<double *>(malloc(bytes));
	slot[0] = memory;
	slot[1] = memory + (memory != nullptr ? rows + 1 : 0);
}

slope_columns::~slope_columns()
{
	free(memory);
}

/* The slot that holds column, reading it into the slot that does not hold keep. */
int slope_columns::hold(int column, int keep)
{
	for (int s = 0; s < 2; s++)
		if (held[s] == column)
			return s;
	int s = held[0] == keep ? 1 : 0;
	/* Moving through the columns in increasing order, the next column is read next. */
	if (column + 1 < width)
		zel_door::prefetch_column(field, column + 1, first, count);
	zel_get_column(field, column, first, count, slot[s]);
	int after = first + count;
	slot[s][count] = zel_get(field, column, after < height ? after : slope_neighbour_of(height - 1, height).index);
	held[s] = column;
	return s;
}

void slope_columns::move_to(int i, int j0, int n)
{
	assert(ok());
	assert(0 <= i && i < width);
	assert(0 <= j0 && 1 <= n && n <= rows && n <= height - j0);
	if (j0 != first || n != count) {
		first = j0;
		count = n;
		held[0] = held[1] = -1;
	}
	slope_neighbour right = slope_neighbour_of(i, width);
	int current = hold(i, right.index);
	int beside = hold(right.index, i);
	values = slot[current];
	across = slot[beside];
	sign = right.sign;
	below_sign = j0 + n < height ? 1.0 : slope_neighbour_of(height - 1, height).sign;
}

/*
 * The loop of levels is compiled without keeping the floating-point
 * exception flags exact, which nothing reads and no value depends on; only
 * so does it vectorise.  (The square roots vectorise since the file is
 * compiled without errno for the maths functions; the roots are the same.)
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

namespace {

__attribute__((always_inline)) inline void grey_piece(const double *values, const double *across, int n, double maxiter,
                                                      unsigned char *levels)
{
	double z[slope_piece_rows];
	for (int done = 0; done < n; done += slope_piece_rows) {
		int m = n - done < slope_piece_rows ? n - done : slope_piece_rows;
		const double *v = values + done, *a = across + done;
		for (int t = 0; t < m; t++)
			z[t] = std::sqrt(slope_sum(a[t] - v[t], v[t + 1] - v[t]));
		unsigned char *out = levels + done;
		for (int t = 0; t < m; t++) {
			float g = static_cast<float>(1 / z[t]);
			out[t] = grey_level(v[t] == maxiter ? 1.0f : g);
		}
	}
}

#ifdef WIDE_HAS_AVX2
WIDE_AVX2 void grey_piece_avx2(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
	grey_piece(values, across, n, maxiter, levels);
}
#endif

/* And for AVX-512, eight points to a register; the same levels. */
#ifdef WIDE_HAS_AVX512
WIDE_AVX512 void grey_piece_avx512(const double *values, const double *across, int n, double maxiter,
                                   unsigned char *levels)
{
	grey_piece(values, across, n, maxiter, levels);
}
#endif

} // namespace

void slope_grey_piece(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
#ifdef WIDE_HAS_AVX512
	if (wide_avx512()) {
		grey_piece_avx512(values, across, n, maxiter, levels);
		return;
	}
#endif
	slope_grey_piece_avx2(values, across, n, maxiter, levels);
}

void slope_grey_piece_avx2(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		grey_piece_avx2(values, across, n, maxiter, levels);
		return;
	}
#endif
	grey_piece(values, across, n, maxiter, levels);
}

void slope_grey_piece_base(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
	grey_piece(values, across, n, maxiter, levels);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

int slope_grey_columns(const zel *field, int i0, int i1, int j0, int j1, unsigned char *band)
{
	assert(0 <= i0 && i0 <= i1 && i1 <= zel_width(field) && 0 <= j0 && j0 < j1 && j1 <= zel_height(field));
	double maxiter = zel_maxiter(field);
	int rows = j1 - j0 < slope_piece_rows ? j1 - j0 : slope_piece_rows;
	slope_columns columns(field, rows);
	if (!columns.ok())
		return 0;
	return tile_grey_image(zel_width(field), i0, i1, j0, j1, rows, band,
	                       [&](int i, int j, int n, unsigned char *levels) {
				       columns.move_to(i, j, n);
				       slope_grey_piece(columns.values, columns.across, n, maxiter, levels);
			       });
}

slope_levels::slope_levels()
{
	auto level_of = [](uint64_t bits) { return grey_level(slope_grey(std::bit_cast<double>(bits))); };
	for (int q = 0; q < buckets; q++) {
		uint64_t lo = (one + static_cast<uint64_t>(q)) << 44;
		uint64_t hi = lo + ((uint64_t{ 1 } << 44) - 1);
		int top = level_of(lo);
		int bottom = level_of(hi);
		assert(top - bottom <= 1);
		/* The last sum of the bucket at the top level, between lo and hi. */
		while (top != bottom && hi - lo > 1) {
			uint64_t mid = lo + (hi - lo) / 2;
			if (level_of(mid) == top)
				lo = mid;
			else
				hi = mid;
		}
		level[q] = static_cast<unsigned char>(top);
		last[q] = std::bit_cast<double>(top != bottom ? lo : hi);
	}
	level[buckets] = 0;
	last[buckets] = HUGE_VAL;
}

/* The pixel at angle k of row1, with next the next angle. */
static SLOPE_INLINE unsigned char line_pixel(const slope_levels &level, const double *row0, const double *row1,
                                             double maxiter, int k, int next)
{
	double n0 = row1[k];
	double zx = row1[next] - n0;
	double zy = row0[k] - n0;
	unsigned char escaped = level(slope_sum(zx, zy));
	return n0 >= maxiter ? 255 : escaped;
}

void slope_grey_line(const slope_levels &level, const double *row0, const double *row1, double maxiter,
                     int circumference, int k0, int k1, unsigned char *pixels)
{
	assert(0 <= k0 && k0 <= k1 && k1 <= circumference);
	/* The last angle's next one is angle 0. */
	int unwrapped = k1 < circumference ? k1 : circumference - 1;
	for (int k = k0; k < unwrapped; k++)
		pixels[k] = line_pixel(level, row0, row1, maxiter, k, k + 1);
	if (unwrapped < k1 && unwrapped >= k0)
		pixels[unwrapped] = line_pixel(level, row0, row1, maxiter, unwrapped, 0);
}
