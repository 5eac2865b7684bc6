/* Field access: the size, the point arrays, the value of a point, and the three samplers. */

#include "check.h"

#include <cmath>
#include <cstdint>

#include "catmull_rom.h"
#include "wide.h"
#include "zel.h"
#include "zel_record.h"

using catmull_rom::cubic;
using zel_door::point_value;
using zel_record::clamp_index;

int zel_width(const zel *zel)
{
	assert(zel);
	return zel->width;
}

int zel_height(const zel *zel)
{
	assert(zel);
	return zel->height;
}

double zel_maxiter(const zel *zel)
{
	assert(zel);
	return zel->maxiter;
}

int zel_iterdiv(const zel *zel)
{
	assert(zel);
	return zel->iterdiv;
}

int zel_parts(const zel *zel)
{
	assert(zel);
	return zel->parts;
}

colour zel_key(const zel *zel, int k)
{
	assert(zel);
	assert(0 <= k && k < zel->parts);
	return zel->keys[k];
}

const void *zel_counts(const zel *zel)
{
	assert(zel);
	return zel->counts;
}

const void *zel_terms(const zel *zel)
{
	assert(zel);
	return zel->trans;
}

double zel_get(const zel *zel, int i, int j)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && j < zel->height);
	int k = j + i * zel->height;
	return point_value(zel->counts[k], zel->trans[k], zel->maxiter);
}

void zel_get_points(const zel *zel, const int32_t *points, int n, double *values)
{
	assert(zel);
	assert(n >= 0);
	assert(n == 0 || (points && values));
	const point_count *counts = zel->counts;
	const point_term *trans = zel->trans;
	int32_t size = zel->width * zel->height;
	int32_t maxiter = zel->maxiter;
	/*
	 * The points of a circle fall on different cache lines and mostly out
	 * of the caches: ask for them well before they are read.
	 */
	const int ahead = 32;
	for (int k = 0; k < n; k++) {
		if (k + ahead < n) {
			__builtin_prefetch(counts + points[k + ahead]);
			__builtin_prefetch(trans + points[k + ahead]);
		}
		int32_t p = points[k];
		assert(0 <= p && p < size);
		values[k] = point_value(counts[p], trans[p], maxiter);
	}
}

/*
 * The values of n points of the arrays, as point_value gives them, written
 * so that the loop vectorises: the escaped value of every point is taken
 * and kept where the point is not interior.  Compiled without keeping the
 * floating-point exception flags exact, which nothing reads and no value
 * depends on; only so does the compiler take the value of interior points
 * too.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

__attribute__((always_inline)) inline void column_values(const point_count *__restrict counts,
                                                         const point_term *__restrict trans, int32_t maxiter, int n,
                                                         double *__restrict values)
{
	for (int t = 0; t < n; t++) {
		double escaped = counts[t] + (1 - static_cast<double>(trans[t]));
		values[t] = counts[t] == maxiter ? static_cast<double>(maxiter) : escaped;
	}
}

static void column_values_base(const point_count *counts, const point_term *trans, int32_t maxiter, int n,
                               double *values)
{
	column_values(counts, trans, maxiter, n, values);
}

#ifdef WIDE_HAS_AVX2
WIDE_AVX2 static void column_values_avx2(const point_count *counts, const point_term *trans, int32_t maxiter, int n,
                                         double *values)
{
	column_values(counts, trans, maxiter, n, values);
}
#endif

#ifdef WIDE_HAS_AVX512
WIDE_AVX512 static void column_values_avx512(const point_count *counts, const point_term *trans, int32_t maxiter, int n,
                                             double *values)
{
	column_values(counts, trans, maxiter, n, values);
}
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void zel_get_column(const zel *zel, int i, int j, int n, double *values)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && 0 <= n && n <= zel->height - j);
	assert(n == 0 || values);
	size_t start = static_cast<size_t>(j) + static_cast<size_t>(i) * static_cast<size_t>(zel->height);
	const point_count *counts = zel->counts + start;
	const point_term *trans = zel->trans + start;
	int32_t maxiter = zel->maxiter;
#ifdef WIDE_HAS_AVX512
	if (wide_avx512()) {
		column_values_avx512(counts, trans, maxiter, n, values);
		return;
	}
#endif
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		column_values_avx2(counts, trans, maxiter, n, values);
		return;
	}
#endif
	column_values_base(counts, trans, maxiter, n, values);
}

int32_t zel_nearest_point(const zel *zel, double i, double j)
{
	assert(zel);
	int column = clamp_index(static_cast<int>(std::round(i)), zel->width - 1);
	int row = clamp_index(static_cast<int>(std::round(j)), zel->height - 1);
	return row + column * zel->height;
}

double zel_get_nearest(const zel *zel, double i, double j)
{
	int32_t k = zel_nearest_point(zel, i, j);
	return point_value(zel->counts[k], zel->trans[k], zel->maxiter);
}

namespace {

double linear(double t, double a, double b)
{
	return a * (1 - t) + b * t;
}

/* The grid cell that (i, j) falls in: its corner, rounded down, and the fractions within it. */
struct cell {
	int i, j;
	double x, y;
};

cell cell_of(double i, double j)
{
	int i0 = static_cast<int>(std::floor(i));
	int j0 = static_cast<int>(std::floor(j));
	return { i0, j0, i - i0, j - j0 };
}

} // namespace

double zel_get_linear(const zel *zel, double i, double j)
{
	assert(zel);
	cell c = cell_of(i, j);
	int last_column = zel->width - 1, last_row = zel->height - 1;
	int ci0 = clamp_index(c.i, last_column), ci1 = clamp_index(c.i + 1, last_column);
	int cj0 = clamp_index(c.j, last_row), cj1 = clamp_index(c.j + 1, last_row);
	double n00 = zel_get(zel, ci0, cj0);
	double n01 = zel_get(zel, ci0, cj1);
	double n10 = zel_get(zel, ci1, cj0);
	double n11 = zel_get(zel, ci1, cj1);
	double n0 = linear(c.y, n00, n01);
	double n1 = linear(c.y, n10, n11);
	return linear(c.x, n0, n1);
}

double zel_get_cubic(const zel *zel, double i, double j)
{
	assert(zel);
	/* The samples from the one before the cell to two after it. */
	cell c = cell_of(i, j);
	int ci[4], cj[4];
	for (int a = 0; a < 4; a++) {
		ci[a] = clamp_index(c.i - 1 + a, zel->width - 1);
		cj[a] = clamp_index(c.j - 1 + a, zel->height - 1);
	}
	double n[4];
	for (int a = 0; a < 4; a++)
		n[a] = cubic(c.y, zel_get(zel, ci[a], cj[0]), zel_get(zel, ci[a], cj[1]), zel_get(zel, ci[a], cj[2]),
		             zel_get(zel, ci[a], cj[3]));
	return cubic(c.x, n[0], n[1], n[2], n[3]);
}

const point_count *zel_door::counts(const zel *z)
{
	assert(z);
	return z->counts;
}

const point_term *zel_door::terms(const zel *z)
{
	assert(z);
	return z->trans;
}

/* Each cache line of bytes bytes at p. */
static void prefetch_lines(const void *p, size_t bytes)
{
	const size_t line = 64;
	uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{ line - 1 };
	uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes - 1;
	for (; at <= last; at += line)
		__builtin_prefetch(reinterpret_cast<const void *>(at));
}

void zel_door::prefetch_column(const zel *z, int i, int j, int n)
{
	assert(z);
	assert(0 <= i && i < z->width);
	assert(0 <= j && 0 <= n && n <= z->height - j);
	if (n == 0)
		return;
	size_t start = static_cast<size_t>(j) + static_cast<size_t>(i) * static_cast<size_t>(z->height);
	size_t points = static_cast<size_t>(n < prefetch_most ? n : prefetch_most);
	prefetch_lines(z->counts + start, points * sizeof(point_count));
	prefetch_lines(z->trans + start, points * sizeof(point_term));
}
