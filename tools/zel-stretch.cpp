/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bigmem.h"
#include "grey.h"
#include "pnm.h"
#include "pool.h"
#include "size.h"
#include "tiles.h"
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
 * zero, so the order in which the values enter does not matter.
 */
static void widen(range *r, const double *values, int n, double maxiter)
{
	int t = 0;
#ifdef __SSE2__
	/* maxpd and minpd take the second operand unless the first is beyond it, as the comparisons do. */
	__m128d least = _mm_set1_pd(r->least), greatest = _mm_set1_pd(r->greatest);
	__m128d interior = _mm_set1_pd(maxiter), inf = _mm_set1_pd(INFINITY);
	for (; t + 2 <= n; t += 2) {
		__m128d v = _mm_loadu_pd(values + t);
		__m128d escaped = _mm_cmpneq_pd(v, interior);
		__m128d low = _mm_or_pd(_mm_and_pd(escaped, v), _mm_andnot_pd(escaped, inf));
		__m128d high = _mm_or_pd(_mm_and_pd(escaped, v), _mm_andnot_pd(escaped, _mm_sub_pd(_mm_setzero_pd(), inf)));
		least = _mm_min_pd(low, least);
		greatest = _mm_max_pd(high, greatest);
	}
	double lanes[2];
	_mm_storeu_pd(lanes, least);
	r->least = lanes[0] < r->least ? lanes[0] : r->least;
	r->least = lanes[1] < r->least ? lanes[1] : r->least;
	_mm_storeu_pd(lanes, greatest);
	r->greatest = lanes[0] > r->greatest ? lanes[0] : r->greatest;
	r->greatest = lanes[1] > r->greatest ? lanes[1] : r->greatest;
#endif
	for (; t < n; t++)
		if (values[t] != maxiter) {
			r->greatest = values[t] > r->greatest ? values[t] : r->greatest;
			r->least = values[t] < r->least ? values[t] : r->least;
		}
}

/* The range of the whole field, over the threads, each taking a block of columns. */
static void find_range(const zel *field, range *whole)
{
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	std::mutex lock;
	pool_for(zel_width(field), [&](int i0, int i1) {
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
 * depends on; only so does the loop vectorise.
 */
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-trapping-math")))
#endif
static void stretch_piece(const double *values, int n, double maxiter, double nmin, double nmax,
                          unsigned char *levels)
{
	double span = nmax - nmin;
	for (int t = 0; t < n; t++) {
		float g = static_cast<float>((values[t] - nmin) / span);
		levels[t] = grey_level(values[t] != maxiter ? g : 0.0f);
	}
}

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

/* The image over the threads, a block of tiles of columns each. */
static int stretch(const zel *field, range r, unsigned char *pixels)
{
	int width = zel_width(field);
	std::atomic<bool> ok{ true };
	pool_for((width + tile_columns - 1) / tile_columns, [&](int begin, int end) {
		int i1 = end * tile_columns < width ? end * tile_columns : width;
		if (!stretch_columns(field, r, begin * tile_columns, i1, pixels))
			ok = false;
	});
	return ok;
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
	int ok = pixels != nullptr && stretch(field, r, pixels) &&
	         pnm_save(argv[2], 1, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
