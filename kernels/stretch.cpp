/* zel-stretch: the range of the escaped values and the levels between its ends, on every vector path. */

#include "check.h"

#include "stretch.h"

#include <cmath>
#include <mutex>

#include "columns.h"
#include "grey.h"
#include "pool.h"
#include "turn.h"
#include "wide.h"
#include "zel_door.h"

#ifdef WIDE_HAS_SSE2
#include <emmintrin.h>
#endif
#ifdef WIDE_HAS_AVX2
#include <immintrin.h>
#endif

namespace {

/* The most points read from a column at once. */
const int piece_rows = 2048;

/*
 * The plain range loop, from values[t] on.  The comparisons keep the old
 * bound for a NaN, as fmax and fmin do, since the bounds themselves are
 * never NaN; an interior point enters as an infinity that cannot move a
 * bound.  No value is a negative zero, so the order in which the values
 * enter does not matter: the wide loops take them to several bounds at
 * once, which are joined at the end.
 */
void widen_plain(stretch_range *r, const double *values, int t, int n, double maxiter)
{
	for (; t < n; t++)
		if (values[t] != maxiter) {
			r->greatest = values[t] > r->greatest ? values[t] : r->greatest;
			r->least = values[t] < r->least ? values[t] : r->least;
		}
}

#if defined(WIDE_HAS_SSE2) || defined(WIDE_HAS_AVX2)
/* The bounds of the lanes of a register joined to r. */
void join_lanes(stretch_range *r, const double *least, const double *greatest, int lanes)
{
	for (int k = 0; k < lanes; k++) {
		r->least = least[k] < r->least ? least[k] : r->least;
		r->greatest = greatest[k] > r->greatest ? greatest[k] : r->greatest;
	}
}
#endif

#ifdef WIDE_HAS_SSE2
/* Four registers of two; minpd and maxpd take the second operand unless the first is beyond it. */
void widen_sse2(stretch_range *r, const double *values, int n, double maxiter)
{
	__m128d least[4], greatest[4];
	for (int k = 0; k < 4; k++) {
		least[k] = _mm_set1_pd(r->least);
		greatest[k] = _mm_set1_pd(r->greatest);
	}
	__m128d interior = _mm_set1_pd(maxiter), inf = _mm_set1_pd(INFINITY), minf = _mm_set1_pd(-INFINITY);
	int t = 0;
	for (; t + 8 <= n; t += 8)
		for (int k = 0; k < 4; k++) {
			__m128d v = _mm_loadu_pd(values + t + 2 * k);
			__m128d escaped = _mm_cmpneq_pd(v, interior);
			__m128d kept = _mm_and_pd(escaped, v);
			least[k] = _mm_min_pd(_mm_or_pd(kept, _mm_andnot_pd(escaped, inf)), least[k]);
			greatest[k] = _mm_max_pd(_mm_or_pd(kept, _mm_andnot_pd(escaped, minf)), greatest[k]);
		}
	for (int k = 0; k < 4; k++) {
		double low[2], high[2];
		_mm_storeu_pd(low, least[k]);
		_mm_storeu_pd(high, greatest[k]);
		join_lanes(r, low, high, 2);
	}
	widen_plain(r, values, t, n, maxiter);
}
#endif

#ifdef WIDE_HAS_AVX2
/* Four registers of four, as widen_sse2. */
WIDE_AVX2 void widen_avx2(stretch_range *r, const double *values, int n, double maxiter)
{
	__m256d least[4], greatest[4];
	for (int k = 0; k < 4; k++) {
		least[k] = _mm256_set1_pd(r->least);
		greatest[k] = _mm256_set1_pd(r->greatest);
	}
	__m256d interior = _mm256_set1_pd(maxiter), inf = _mm256_set1_pd(INFINITY), minf = _mm256_set1_pd(-INFINITY);
	int t = 0;
	for (; t + 16 <= n; t += 16)
		for (int k = 0; k < 4; k++) {
			__m256d v = _mm256_loadu_pd(values + t + 4 * k);
			__m256d escaped = _mm256_cmp_pd(v, interior, _CMP_NEQ_UQ);
			least[k] = _mm256_min_pd(_mm256_blendv_pd(inf, v, escaped), least[k]);
			greatest[k] = _mm256_max_pd(_mm256_blendv_pd(minf, v, escaped), greatest[k]);
		}
	for (int k = 0; k < 4; k++) {
		double low[4], high[4];
		_mm256_storeu_pd(low, least[k]);
		_mm256_storeu_pd(high, greatest[k]);
		join_lanes(r, low, high, 4);
	}
	widen_plain(r, values, t, n, maxiter);
}
#endif

/*
 * The level loop, compiled without keeping the floating-point exception
 * flags exact, which nothing reads and no value depends on; only so does
 * it vectorise.  Also compiled for AVX2, with the same results (see
 * wide.h).
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

__attribute__((always_inline)) inline void levels_loop(const double *values, int n, double maxiter, double nmin,
                                                       double nmax, unsigned char *levels)
{
	double span = nmax - nmin;
	for (int t = 0; t < n; t++) {
		float g = static_cast<float>((values[t] - nmin) / span);
		levels[t] = grey_level(values[t] != maxiter ? g : 0.0f);
	}
}

void levels_plain(const double *values, int n, double maxiter, double nmin, double nmax, unsigned char *levels)
{
	levels_loop(values, n, maxiter, nmin, nmax, levels);
}

#ifdef WIDE_HAS_AVX2
WIDE_AVX2 void levels_avx2(const double *values, int n, double maxiter, double nmin, double nmax, unsigned char *levels)
{
	levels_loop(values, n, maxiter, nmin, nmax, levels);
}
#endif

#ifdef WIDE_HAS_AVX512
WIDE_AVX512 void levels_avx512(const double *values, int n, double maxiter, double nmin, double nmax,
                               unsigned char *levels)
{
	levels_loop(values, n, maxiter, nmin, nmax, levels);
}
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

} // namespace

bool stretch_has(stretch_loops p)
{
	switch (p) {
	case stretch_plain:
		return true;
	case stretch_sse2:
#ifdef WIDE_HAS_SSE2
		return true;
#else
		return false;
#endif
	case stretch_avx2:
		return wide_avx2();
	case stretch_avx512:
		return wide_avx512();
	}
	return false;
}

stretch_loops stretch_path()
{
	static const stretch_loops chosen = stretch_has(stretch_avx512) ? stretch_avx512
	                                    : stretch_has(stretch_avx2) ? stretch_avx2
	                                    : stretch_has(stretch_sse2) ? stretch_sse2
	                                                                : stretch_plain;
	return chosen;
}

void stretch_widen(stretch_range *r, const double *values, int n, double maxiter, stretch_loops p)
{
	assert(r && n >= 0 && (n == 0 || values));
	assert(stretch_has(p));
#ifdef WIDE_HAS_AVX2
	if (p == stretch_avx2 || p == stretch_avx512) {
		widen_avx2(r, values, n, maxiter);
		return;
	}
#endif
#ifdef WIDE_HAS_SSE2
	if (p == stretch_sse2) {
		widen_sse2(r, values, n, maxiter);
		return;
	}
#endif
	widen_plain(r, values, 0, n, maxiter);
}

void stretch_levels(const double *values, int n, double maxiter, stretch_range r, unsigned char *levels,
                    stretch_loops p)
{
	assert(stretch_has(p));
#ifdef WIDE_HAS_AVX512
	if (p == stretch_avx512) {
		levels_avx512(values, n, maxiter, r.least, r.greatest, levels);
		return;
	}
#endif
#ifdef WIDE_HAS_AVX2
	if (p == stretch_avx2) {
		levels_avx2(values, n, maxiter, r.least, r.greatest, levels);
		return;
	}
#endif
	/* Without AVX2 the plain loop is the SSE2 one: the compiler takes it to pairs. */
	levels_plain(values, n, maxiter, r.least, r.greatest, levels);
}

stretch_range stretch_find_range(const zel *field)
{
	assert(field);
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	int width = zel_width(field);
	stretch_loops p = stretch_path();
	tile_groups groups(width, height);
	stretch_range whole;
	std::mutex lock;
	pool_for(groups.count, [&](int begin, int end) {
		int i0 = groups.first(begin, width), i1 = groups.first(end, width);
		double values[piece_rows];
		stretch_range r;
		for (int i = i0; i < i1; i++)
			for (int j0 = 0; j0 < height; j0 += piece_rows) {
				int n = height - j0 < piece_rows ? height - j0 : piece_rows;
				zel_get_column(field, i, j0, n, values);
				stretch_widen(&r, values, n, maxiter, p);
			}
		std::lock_guard<std::mutex> held(lock);
		whole.least = r.least < whole.least ? r.least : whole.least;
		whole.greatest = r.greatest > whole.greatest ? r.greatest : whole.greatest;
	});
	return whole;
}

int stretch_columns(const zel *field, stretch_range r, int i0, int i1, int j0, int j1, unsigned char *band)
{
	assert(field && band);
	assert(0 <= i0 && i0 <= i1 && i1 <= zel_width(field) && 0 <= j0 && j0 < j1 && j1 <= zel_height(field));
	stretch_loops p = stretch_path();
	double maxiter = zel_maxiter(field);
	double values[piece_rows];
	int width = zel_width(field);
	return tile_grey_image(width, i0, i1, j0, j1, piece_rows, band,
	                       [&](int i, int j, int n, unsigned char *levels) {
				       /* The same rows of the next column are read next (see tile_walk in turn.h). */
				       if (i + 1 < width)
					       zel_door::prefetch_column(field, i + 1, j, n);
				       zel_get_column(field, i, j, n, values);
				       stretch_levels(values, n, maxiter, r, levels, p);
			       });
}
