/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "bigmem.h"
#include "grey.h"
#include "image.h"
#include "pool.h"
#include "size.h"
#include "tiles.h"
#include "wide.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel stretch colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
	exit(1);
}

/* The most points read from a column at once. */
static const int piece_rows = 2048;

/* The least and the greatest escaped value of a field, or of part of one. */
struct range {
	double least = INFINITY, greatest = -INFINITY;
};

/*
 * The range of values[0] to values[n - 1] joined to r, interior points
 * taking no part.  The comparisons keep the old bound for a NaN, as fmax
 * and fmin do, since the bounds themselves are never NaN; an interior point
 * enters as an infinity that cannot move a bound.  No value is a negative
 * zero, so the order in which the values enter does not matter: they go
 * to several bounds at once, which are joined at the end.
 */
static void widen_plain(range *r, const double *values, int t, int n, double maxiter)
{
	for (; t < n; t++)
		if (values[t] != maxiter) {
			r->greatest = values[t] > r->greatest ? values[t] : r->greatest;
			r->least = values[t] < r->least ? values[t] : r->least;
		}
}

/* The bounds of the lanes of a register joined to r. */
static void join_lanes(range *r, const double *least, const double *greatest, int lanes)
{
	for (int k = 0; k < lanes; k++) {
		r->least = least[k] < r->least ? least[k] : r->least;
		r->greatest = greatest[k] > r->greatest ? greatest[k] : r->greatest;
	}
}

#ifdef WIDE_HAS_AVX2
/* Four registers of four; maxpd and minpd take the second operand unless the first is beyond it. */
WIDE_AVX2 static void widen_avx2(range *r, const double *values, int n, double maxiter)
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

static void widen(range *r, const double *values, int n, double maxiter)
{
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		widen_avx2(r, values, n, maxiter);
		return;
	}
#endif
	int t = 0;
#ifdef __SSE2__
	__m128d least[4], greatest[4];
	for (int k = 0; k < 4; k++) {
		least[k] = _mm_set1_pd(r->least);
		greatest[k] = _mm_set1_pd(r->greatest);
	}
	__m128d interior = _mm_set1_pd(maxiter), inf = _mm_set1_pd(INFINITY), minf = _mm_set1_pd(-INFINITY);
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
#endif
	widen_plain(r, values, t, n, maxiter);
}

/* The range of the whole field, over the threads, each taking a block of columns. */
static void find_range(const zel *field, range *whole)
{
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	int width = zel_width(field);
	tile_groups groups(width, height);
	std::mutex lock;
	pool_for(groups.count, [&](int begin, int end) {
		int i0 = groups.first(begin, width), i1 = groups.first(end, width);
		double values[piece_rows];
		range r;
		for (int i = i0; i < i1; i++)
			for (int j0 = 0; j0 < height; j0 += piece_rows) {
				int n = height - j0 < piece_rows ? height - j0 : piece_rows;
				zel_get_column(field, i, j0, n, values);
				widen(&r, values, n, maxiter);
			}
		std::lock_guard<std::mutex> held(lock);
		whole->least = r.least < whole->least ? r.least : whole->least;
		whole->greatest = r.greatest > whole->greatest ? r.greatest : whole->greatest;
	});
}

/*
 * The grey levels of n values: escaped ones stretched between nmin (black)
 * and nmax (white), interior ones black.  Compiled without keeping the
 * floating-point exception flags exact, which nothing reads and no value
 * depends on; only so does the loop vectorise.  Also compiled for AVX2,
 * with the same results (see wide.h).
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

__attribute__((always_inline)) inline void stretch_levels(const double *values, int n, double maxiter, double nmin,
                                                          double nmax, unsigned char *levels)
{
	double span = nmax - nmin;
	for (int t = 0; t < n; t++) {
		float g = static_cast<float>((values[t] - nmin) / span);
		levels[t] = grey_level(values[t] != maxiter ? g : 0.0f);
	}
}

#ifdef WIDE_HAS_AVX2
WIDE_AVX2 static void stretch_levels_avx2(const double *values, int n, double maxiter, double nmin, double nmax,
                                          unsigned char *levels)
{
	stretch_levels(values, n, maxiter, nmin, nmax, levels);
}
#endif

static void stretch_piece(const double *values, int n, double maxiter, double nmin, double nmax,
                          unsigned char *levels)
{
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		stretch_levels_avx2(values, n, maxiter, nmin, nmax, levels);
		return;
	}
#endif
	stretch_levels(values, n, maxiter, nmin, nmax, levels);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

/* The image of columns i0 to i1 - 1: 1, or 0 when memory ran out. */
static int stretch_columns(const zel *field, range r, int i0, int i1, unsigned char *pixels)
{
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	double values[piece_rows];
	return tile_grey_image(zel_width(field), height, i0, i1, piece_rows, pixels,
	                       [&](int i, int j0, int n, unsigned char *levels) {
				       zel_get_column(field, i, j0, n, values);
				       stretch_piece(values, n, maxiter, r.least, r.greatest, levels);
			       });
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-stretch");

	zel *field = zel_load(argv[1]);
	unsigned char *pixels = nullptr;
	size_t bytes = 0;
	range r;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 1, &bytes)) {
		find_range(field, &r);
		pixels = static_cast<unsigned char *>(big_alloc(bytes));
	}
	int ok = pixels != nullptr &&
	         tile_image_on_pool(zel_width(field), zel_height(field), 1, pixels,
	                            [&](int i0, int i1) { return stretch_columns(field, r, i0, i1, pixels); }) &&
	         image_save(argv[2], 1, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
