/* The bicubic resampler of whole fields, in tiles of output rows, a column or a band at a time. */

#include "check.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "catmull_rom.h"
#include "size.h"
#include "wide.h"
#include "zel.h"
#include "zel_door.h"
#include "zel_record.h"

#if defined(WIDE_HAS_AVX512)
#include <immintrin.h>
#endif

using catmull_rom::row_sums;
using catmull_rom::weigh;
using zel_door::point_value;
using zel_record::clamp_index;

/*
 * The resampler computes what zel_get_cubic computes, operation by
 * operation (see row_sums for the products it may leave out), but each piece
 * only once.  For one output row the vertical kernel of an input column is
 * the same computation for every output column whose window holds that input
 * column, so it is kept for as long as the windows hold it; output rows (and
 * columns) that fall between the same input rows (columns) share the row
 * sums.
 *
 * The output rows are taken a tile at a time, so that the kernels, the row
 * sums and the values of a tile stay in the innermost caches however tall
 * the output is.  The bands (of the resized field's writer) need nothing
 * longer than a group of tiles or a band, whatever the sizes; the column interface
 * keeps the kernels of every tile of a column, so that the next column can
 * share them.
 */
namespace {

const int tile_rows = 256;

/* Where output index k falls on an input axis: its grid cell and the fraction within it. */
struct position {
	int cell;
	double t;
};

inline position locate(int k, double scale)
{
	double x = k * scale;
	int cell = static_cast<int>(std::floor(x));
	return { cell, x - cell };
}

/* What the vertical kernels need of the output rows [first, first + n) of one tile. */
struct row_plan {
	int first, n;
	int nwindows;
	int32_t rows[4 * tile_rows]; /* the four clamped input rows of each row window */
	int32_t window[tile_rows];   /* the row window of each output row */
	/* y, y * y and (y * y) * y of each output row */
	double t1[tile_rows], t2[tile_rows], t3[tile_rows];
	int32_t lo, hi; /* the first and last input row of the windows */
	/*
	 * The windows [strided_first, strided_end) hold the rows base + step * q
	 * to base + step * q + 3, with a step of 1 or 2; there are none when
	 * step is 0.  The others (at the edges, or for other ratios) are
	 * gathered by index.
	 */
	int step, base, strided_first, strided_end;
};

void plan_rows(row_plan *p, int first, int n, double sy, int last)
{
	p->first = first;
	p->n = n;
	p->nwindows = 0;
	int prev = 0;
	for (int k = 0; k < n; k++) {
		position y = locate(first + k, sy);
		/* y grows with the row, so the output rows of one window are neighbours. */
		if (k == 0 || y.cell != prev) {
			int32_t *rows = p->rows + 4 * p->nwindows;
			for (int b = 0; b < 4; b++)
				rows[b] = clamp_index(y.cell - 1 + b, last);
			p->nwindows++;
			prev = y.cell;
		}
		p->window[k] = p->nwindows - 1;
		p->t1[k] = y.t;
		p->t2[k] = y.t * y.t;
		p->t3[k] = (y.t * y.t) * y.t;
	}
	p->lo = p->rows[0];
	p->hi = p->rows[4 * (p->nwindows - 1) + 3];

	/* The run of windows at one step around the middle one. */
	int m = p->nwindows / 2;
	int step = m + 1 < p->nwindows ? p->rows[4 * (m + 1)] - p->rows[4 * m] : 1;
	int base = step == 1 || step == 2 ? p->rows[4 * m] - step * m : 0;
	auto strided = [&](int q) {
		for (int b = 0; b < 4; b++)
			if (p->rows[4 * q + b] != base + step * q + b)
				return false;
		return true;
	};
	p->step = 0;
	p->base = 0;
	p->strided_first = p->strided_end = 0;
	if ((step == 1 || step == 2) && strided(m)) {
		int q0 = m, q1 = m + 1;
		while (q0 > 0 && strided(q0 - 1))
			q0--;
		while (q1 < p->nwindows && strided(q1))
			q1++;
		p->step = step;
		p->base = base;
		p->strided_first = q0;
		p->strided_end = q1;
	}
}

/* The vertical kernels of up to four input columns over one tile, and the row sums of one column window. */
struct ring {
	double kernel[4][tile_rows];
	int32_t kernel_column[4]; /* -1 while empty */
	double sums[4][tile_rows];
	int32_t sums_cell;
	bool sums_valid;
};

void ring_clear(ring *g)
{
	for (int k = 0; k < 4; k++)
		g->kernel_column[k] = -1;
	g->sums_valid = false;
}

/* The work space of one kernel: an input column's values over a tile's windows, and their row sums. */
const int span_most = 4 * tile_rows + 4;
struct scratch {
	double values[span_most];
	/* Room for a vector of eight loaded from the last window (whose lanes past it are not used). */
	double sums[4][tile_rows + 8];
};

/*
 * Windows that do not follow each other at a step of one or two rows (at
 * the edges, or for other ratios) gather their four samples by index.  GCC's
 * vectoriser emulates the gathers and takes a third longer than scalar
 * code, so that function is kept scalar.
 */
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOPS
#endif

#if defined(__GNUC__)
template <int lanes>
struct vectors {
	typedef double real __attribute__((vector_size(8 * lanes)));
	typedef int64_t mask __attribute__((vector_size(8 * lanes)));
	typedef int32_t integer __attribute__((vector_size(4 * lanes)));
	typedef float single __attribute__((vector_size(4 * lanes)));
};

/*
 * point_value for n points, lanes at a time: the sum is made whatever the
 * count and then chosen, with no branch.  Returns the points done.
 */
template <int lanes>
[[gnu::always_inline]] inline int convert_lanes(const point_count *__restrict counts,
                                                const point_term *__restrict trans, int n, int32_t maxiter,
                                                double *__restrict values)
{
	typedef typename vectors<lanes>::real real;
	typedef typename vectors<lanes>::mask mask;
	typedef typename vectors<lanes>::integer integer;
	typedef typename vectors<lanes>::single single;
	int j = 0;
	for (; j + lanes <= n; j += lanes) {
		integer c;
		single t;
		memcpy(&c, counts + j, sizeof c);
		memcpy(&t, trans + j, sizeof t);
		real sum = __builtin_convertvector(c, real) + (1 - __builtin_convertvector(t, real));
		mask interior = __builtin_convertvector(c == maxiter, mask);
		real v = interior ? static_cast<double>(maxiter) : sum;
		memcpy(values + j, &v, sizeof v);
	}
	return j;
}
#endif

/* point_value for as many of n points as go in vectors of lanes; returns the points done. */
template <int lanes>
[[gnu::always_inline]] inline int convert(const point_count *__restrict counts, const point_term *__restrict trans,
                                          int n, int32_t maxiter, double *__restrict values)
{
#if defined(__GNUC__)
	return convert_lanes<lanes>(counts, trans, n, maxiter, values);
#else
	(void)counts, (void)trans, (void)n, (void)maxiter, (void)values;
	return 0;
#endif
}

SCALAR_LOOPS void gathered_sums(const double *values, const point_count *counts, const point_term *trans,
                                int32_t maxiter, const row_plan &p, int first, int end, scratch *s)
{
	double *__restrict s0 = s->sums[0], *__restrict s1 = s->sums[1];
	double *__restrict s2 = s->sums[2], *__restrict s3 = s->sums[3];
	for (int q = first; q < end; q++) {
		const int32_t *rows = p.rows + 4 * q;
		double v[4];
		for (int b = 0; b < 4; b++)
			v[b] = values != nullptr ? values[rows[b] - p.lo]
			                         : point_value(counts[rows[b]], trans[rows[b]], maxiter);
		row_sums(v[0], v[1], v[2], v[3], &s0[q], &s1[q], &s2[q], &s3[q]);
	}
}

/* The windows [first, end), window q starting at values[step * (q - first)]. */
template <int step>
[[gnu::always_inline]] inline void strided_sums(const double *__restrict values, int first, int end, scratch *s)
{
	double *__restrict s0 = s->sums[0], *__restrict s1 = s->sums[1];
	double *__restrict s2 = s->sums[2], *__restrict s3 = s->sums[3];
	for (int q = first; q < end; q++) {
		const double *v = values + step * (q - first);
		row_sums(v[0], v[1], v[2], v[3], &s0[q], &s1[q], &s2[q], &s3[q]);
	}
}

/* The row sums of every window of the plan in input column c. */
template <int lanes>
[[gnu::always_inline]] inline void window_sums(const zel *in, int c, const row_plan &p, scratch *s)
{
	size_t start = static_cast<size_t>(c) * static_cast<size_t>(in->height);
	const point_count *counts = in->counts + start;
	const point_term *trans = in->trans + start;
	int32_t maxiter = in->maxiter;
	int span = p.hi - p.lo + 1;
	if (span > span_most) {
		/* The windows lie far apart (a large reduction): read only their rows. */
		gathered_sums(nullptr, counts, trans, maxiter, p, 0, p.nwindows, s);
		return;
	}
	/*
	 * The same rows of the next column, which is mostly the next one wanted:
	 * they are short runs of each array, too short for the processor to see
	 * them coming, so it is told.
	 */
	if (c + 1 < in->width) {
		const char *next_counts = reinterpret_cast<const char *>(counts + in->height + p.lo);
		const char *next_trans = reinterpret_cast<const char *>(trans + in->height + p.lo);
		for (int b = 0; b < 4 * span; b += 64) {
			__builtin_prefetch(next_counts + b);
			__builtin_prefetch(next_trans + b);
		}
	}
	/* Each input row enters up to four windows: convert it once. */
	double *__restrict values = s->values;
	const point_count *__restrict row_counts = counts + p.lo;
	const point_term *__restrict row_trans = trans + p.lo;
	int r = convert<lanes>(row_counts, row_trans, span, maxiter, values);
	for (; r < span; r++)
		values[r] = point_value(row_counts[r], row_trans[r], maxiter);
	int first = p.strided_first, end = p.strided_end;
	gathered_sums(values, counts, trans, maxiter, p, 0, first, s);
	if (p.step != 0) {
		const double *strided = values + (p.base + p.step * first - p.lo);
		if (p.step == 1)
			strided_sums<1>(strided, first, end, s);
		else
			strided_sums<2>(strided, first, end, s);
	}
	gathered_sums(values, counts, trans, maxiter, p, end, p.nwindows, s);
}

#if defined(WIDE_HAS_AVX512)
/*
 * The kernels of rows that share windows, on AVX-512: the windows of eight
 * rows in a row lie within eight of the first (a window serves one row or
 * more, the next the rows after it), so their sums come from one load
 * each, spread to the rows by a permutation rather than gathered.  Returns
 * the rows done, a multiple of eight.
 */
WIDE_AVX512 int weigh_windows_avx512(const scratch *s, const row_plan &p, double *__restrict kernel)
{
	const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5);
	int j = 0;
	for (; j + 8 <= p.n; j += 8) {
		int first = p.window[j];
		__m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p.window + j));
		__m512i lane = _mm512_maskz_cvtepi32_epi64(0xff, _mm256_sub_epi32(at, _mm256_set1_epi32(first)));
		__m512d s0 = _mm512_maskz_permutexvar_pd(0xff, lane, _mm512_loadu_pd(s->sums[0] + first));
		__m512d s1 = _mm512_maskz_permutexvar_pd(0xff, lane, _mm512_loadu_pd(s->sums[1] + first));
		__m512d s2 = _mm512_maskz_permutexvar_pd(0xff, lane, _mm512_loadu_pd(s->sums[2] + first));
		__m512d s3 = _mm512_maskz_permutexvar_pd(0xff, lane, _mm512_loadu_pd(s->sums[3] + first));
		/* weigh, product for product */
		__m512d r = _mm512_add_pd(zero, _mm512_mul_pd(s0, one));
		r = _mm512_add_pd(r, _mm512_mul_pd(s1, _mm512_loadu_pd(p.t1 + j)));
		r = _mm512_add_pd(r, _mm512_mul_pd(s2, _mm512_loadu_pd(p.t2 + j)));
		r = _mm512_add_pd(r, _mm512_mul_pd(s3, _mm512_loadu_pd(p.t3 + j)));
		_mm512_storeu_pd(kernel + j, _mm512_mul_pd(r, half));
	}
	return j;
}
#endif

/* The vertical kernels of input column c at the rows of the plan. */
template <int lanes>
[[gnu::always_inline]] inline void vertical(const zel *in, int c, const row_plan &p, scratch *s,
                                            double *__restrict kernel)
{
	window_sums<lanes>(in, c, p, s);
	const double *__restrict s0 = s->sums[0], *__restrict s1 = s->sums[1];
	const double *__restrict s2 = s->sums[2], *__restrict s3 = s->sums[3];
	const double *__restrict t1 = p.t1, *__restrict t2 = p.t2, *__restrict t3 = p.t3;
	/* Read once, so that no store to kernel could change it and the loops stay vectorised. */
	int n = p.n;
	if (p.nwindows == n) {
		/* Every row has a window of its own. */
		for (int j = 0; j < n; j++)
			kernel[j] = weigh(s0[j], s1[j], s2[j], s3[j], t1[j], t2[j], t3[j]);
	} else {
		const int32_t *__restrict window = p.window;
		int j = 0;
#if defined(WIDE_HAS_AVX512)
		if constexpr (lanes == 8)
			j = weigh_windows_avx512(s, p, kernel);
#endif
		for (; j < n; j++) {
			int q = window[j];
			kernel[j] = weigh(s0[q], s1[q], s2[q], s3[q], t1[j], t2[j], t3[j]);
		}
	}
}

/* The kernels of input column c in the ring, computed or kept; window holds the columns still wanted. */
template <int lanes>
[[gnu::always_inline]] inline const double *kernel_of(const zel *in, int c, const int window[4], const row_plan &p,
                                                      ring *g, scratch *s)
{
	for (int k = 0; k < 4; k++)
		if (g->kernel_column[k] == c)
			return g->kernel[k];
	int slot = -1;
	for (int k = 0; k < 4 && slot < 0; k++)
		if (g->kernel_column[k] != window[0] && g->kernel_column[k] != window[1] &&
		    g->kernel_column[k] != window[2] && g->kernel_column[k] != window[3])
			slot = k;
	/* At most three of the four slots hold a column of this window. */
	assert(slot >= 0);
	vertical<lanes>(in, c, p, s, g->kernel[slot]);
	g->kernel_column[slot] = c;
	return g->kernel[slot];
}

/* The values of output column i at the rows of the plan. */
template <int lanes>
[[gnu::always_inline]] inline void column_loops(const zel *in, double sx, int i, const row_plan &p, ring *g, scratch *s,
                                                double *__restrict out)
{
	position x = locate(i, sx);
	int window[4];
	for (int a = 0; a < 4; a++)
		window[a] = clamp_index(x.cell - 1 + a, in->width - 1);
	const double *kernels[4];
	for (int a = 0; a < 4; a++)
		kernels[a] = kernel_of<lanes>(in, window[a], window, p, g, s);

	int n = p.n;
	double *__restrict sums0 = g->sums[0], *__restrict sums1 = g->sums[1];
	double *__restrict sums2 = g->sums[2], *__restrict sums3 = g->sums[3];
	if (!g->sums_valid || g->sums_cell != x.cell) {
		const double *__restrict kernel0 = kernels[0], *__restrict kernel1 = kernels[1];
		const double *__restrict kernel2 = kernels[2], *__restrict kernel3 = kernels[3];
		for (int j = 0; j < n; j++)
			row_sums(kernel0[j], kernel1[j], kernel2[j], kernel3[j], &sums0[j], &sums1[j], &sums2[j],
			         &sums3[j]);
		g->sums_cell = x.cell;
		g->sums_valid = true;
	}
	const double t = x.t, t2 = t * t, t3 = (t * t) * t;
	/* Which NaN the arithmetic passes on is up to the compiler; give one. */
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (int j = 0; j < n; j++) {
		double value = weigh(sums0[j], sums1[j], sums2[j], sums3[j], t, t2, t3);
		out[j] = std::isnan(value) ? nan : value;
	}
}

/*
 * split_value for n values.  lanes at a time, every case is computed and the
 * results chosen by masks, which no compiler turns back into branches; the
 * truncation to an integer sees only values in range.  Returns the values
 * done, a multiple of lanes.
 */
#if defined(__GNUC__)
template <int lanes>
[[gnu::always_inline]] inline int store_lanes(const double *__restrict values, int n, int32_t maxiter,
                                              int32_t *__restrict counts, float *__restrict terms)
{
	typedef typename vectors<lanes>::real real;
	typedef typename vectors<lanes>::mask mask;
	typedef typename vectors<lanes>::integer integer;
	typedef typename vectors<lanes>::single single;
	const double top = maxiter, bottom = std::numeric_limits<int32_t>::min();
	int j = 0;
	for (; j + lanes <= n; j += lanes) {
		real v;
		memcpy(&v, values + j, sizeof v);
		mask above = v >= top;
		mask within = (v >= bottom) & ~above;
		mask all_within = within;
		for (int k = 1; k < lanes; k++)
			all_within[0] &= within[k];
		if (all_within[0]) {
			/* The common case, every value escaped and within range: the floor and the fraction. */
			integer t = __builtin_convertvector(v, integer);
			real whole = __builtin_convertvector(t, real);
			mask up = whole > v;
			real floor = up ? whole - 1.0 : whole;
			integer c = t + __builtin_convertvector(up, integer);
			single f = __builtin_convertvector(1 - (v - floor), single);
			memcpy(counts + j, &c, sizeof c);
			memcpy(terms + j, &f, sizeof f);
			continue;
		}
		real w = within ? v : 0.0;
		integer t = __builtin_convertvector(w, integer);
		real whole = __builtin_convertvector(t, real);
		mask up = whole > w;
		real floor = up ? whole - 1.0 : whole;
		/* A mask is -1 where true. */
		integer count = t + __builtin_convertvector(up, integer);
		real low = v != v ? 0.0 : bottom;
		single term = __builtin_convertvector(1 - (within ? w - floor : v - low), single);
		integer within_int = __builtin_convertvector(within, integer);
		integer above_int = __builtin_convertvector(above, integer);
		integer c = within_int ? count : __builtin_convertvector(low, integer);
		c = above_int ? maxiter : c;
		single f = above_int ? 1.0f : term;
		memcpy(counts + j, &c, sizeof c);
		memcpy(terms + j, &f, sizeof f);
	}
	return j;
}
#endif

#if defined(WIDE_HAS_AVX512)
/*
 * split_value for n values, eight at a time, with the masks of AVX-512:
 * every case is computed and chosen without a branch, and the truncation
 * sees only the lanes within range.  Returns the values done, a multiple of
 * eight.
 */
WIDE_AVX512 int store_avx512(const double *__restrict values, int n, int32_t maxiter, int32_t *__restrict counts,
                             float *__restrict terms)
{
	const __m512d top = _mm512_set1_pd(maxiter), one = _mm512_set1_pd(1.0);
	const __m512d bottom = _mm512_set1_pd(std::numeric_limits<int32_t>::min());
	const __m256i top_count = _mm256_set1_epi32(maxiter), one_count = _mm256_set1_epi32(1);
	const __m256i bottom_count = _mm256_set1_epi32(std::numeric_limits<int32_t>::min());
	const __m256 one_term = _mm256_set1_ps(1.0f);
	int j = 0;
	for (; j + 8 <= n; j += 8) {
		__m512d v = _mm512_loadu_pd(values + j);
		__mmask8 above = _mm512_cmp_pd_mask(v, top, _CMP_GE_OQ);
		__mmask8 within = _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(~above), v, bottom, _CMP_GE_OQ);
		__mmask8 nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
		/* The floor from the truncation where within; elsewhere the count of a NaN or of a value below any count. */
		__m256i t = _mm512_maskz_cvttpd_epi32(within, v);
		/* (The zero-masked forms, in which GCC's headers leave nothing undefined.) */
		__m512d whole = _mm512_maskz_cvtepi32_pd(0xff, t);
		__mmask8 up = _mm512_mask_cmp_pd_mask(within, whole, v, _CMP_GT_OQ);
		__m512d low = _mm512_mask_blend_pd(nan, bottom, _mm512_setzero_pd());
		__m512d floor = _mm512_mask_blend_pd(within, low, _mm512_mask_sub_pd(whole, up, whole, one));
		__m256i count = _mm256_mask_blend_epi32(nan, bottom_count, _mm256_setzero_si256());
		count = _mm256_mask_blend_epi32(within, count, _mm256_mask_sub_epi32(t, up, t, one_count));
		count = _mm256_mask_blend_epi32(above, count, top_count);
		__m256 term = _mm512_maskz_cvtpd_ps(0xff, _mm512_sub_pd(one, _mm512_sub_pd(v, floor)));
		term = _mm256_mask_blend_ps(above, term, one_term);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(counts + j), count);
		_mm256_storeu_ps(terms + j, term);
	}
	return j;
}
#endif

/* split_value for n values, as many as go in vectors of lanes at a time. */
template <int lanes>
[[gnu::always_inline]] inline void store(const double *__restrict values, int n, int32_t maxiter,
                                         int32_t *__restrict counts, float *__restrict terms)
{
	int j = 0;
#if defined(WIDE_HAS_AVX512)
	if constexpr (lanes == 8)
		j = store_avx512(values, n, maxiter, counts, terms);
	else
#endif
#if defined(__GNUC__)
		j = store_lanes<lanes>(values, n, maxiter, counts, terms);
#endif
	for (; j < n; j++)
		zel_door::split_value(values[j], maxiter, &counts[j], &terms[j]);
}

/*
 * The paths of the loops over the rows of a tile: vectors of two doubles
 * on any processor, of four with AVX2 and of eight with AVX-512, with the
 * same results (see wide.h).  Each caller below asks path() once and runs
 * the whole of its work on that path.
 */
enum class vector_path { pairs, avx2, avx512 };

vector_path path()
{
	if (wide_avx512())
		return vector_path::avx512;
	if (wide_avx2())
		return vector_path::avx2;
	return vector_path::pairs;
}

} // namespace

struct zel_resampler {
	const zel *in;
	int32_t width, height; /* of the output grid */
	double sx;             /* the input columns per output column */
	int ntiles;
	row_plan *plans; /* of every tile of rows */
	ring *rings;     /* of every tile of rows */
	scratch *work;
	double *out;
};

zel_resampler *zel_resampler_create(const zel *in, int width, int height)
{
	assert(in);
	if (width < 1 || height < 1)
		return nullptr;
	zel_resampler *r = static_cast<zel_resampler *>(calloc(1, sizeof *r));
	if (r == nullptr)
		return nullptr;
	r->in = in;
	r->width = width;
	r->height = height;
	r->ntiles = (height - 1) / tile_rows + 1;
	size_t bytes;
	r->plans =
		size_array(r->ntiles, 1, sizeof(row_plan), &bytes) ? static_cast<row_plan *>(malloc(bytes)) : nullptr;
	r->rings = size_array(r->ntiles, 1, sizeof(ring), &bytes) ? static_cast<ring *>(malloc(bytes)) : nullptr;
	r->work = static_cast<scratch *>(malloc(sizeof(scratch)));
	r->out = size_array(height, 1, sizeof(double), &bytes) ? static_cast<double *>(malloc(bytes)) : nullptr;
	if (r->plans == nullptr || r->rings == nullptr || r->work == nullptr || r->out == nullptr) {
		zel_resampler_free(r);
		return nullptr;
	}
	r->sx = static_cast<double>(in->width) / width;
	double sy = static_cast<double>(in->height) / height;
	for (int k = 0; k < r->ntiles; k++) {
		int first = k * tile_rows;
		plan_rows(&r->plans[k], first, height - first < tile_rows ? height - first : tile_rows, sy,
		          in->height - 1);
		ring_clear(&r->rings[k]);
	}
	return r;
}

namespace {

/* Output column i of r, every tile of it. */
template <int lanes>
[[gnu::always_inline]] inline void tiles_loops(zel_resampler *r, int i)
{
	for (int k = 0; k < r->ntiles; k++)
		column_loops<lanes>(r->in, r->sx, i, r->plans[k], &r->rings[k], r->work,
		                    r->out + static_cast<size_t>(k) * tile_rows);
}

#if defined(WIDE_HAS_AVX512)
WIDE_AVX512 void tiles_avx512(zel_resampler *r, int i)
{
	tiles_loops<8>(r, i);
}
#endif

#if defined(WIDE_HAS_AVX2)
WIDE_AVX2 void tiles_avx2(zel_resampler *r, int i)
{
	tiles_loops<4>(r, i);
}
#endif

} // namespace

const double *zel_resampler_column(zel_resampler *r, int i)
{
	assert(r);
	assert(0 <= i && i < r->width);
	switch (path()) {
#if defined(WIDE_HAS_AVX512)
	case vector_path::avx512:
		tiles_avx512(r, i);
		break;
#endif
#if defined(WIDE_HAS_AVX2)
	case vector_path::avx2:
		tiles_avx2(r, i);
		break;
#endif
	default:
		tiles_loops<2>(r, i);
	}
	return r->out;
}

void zel_resampler_free(zel_resampler *r)
{
	if (r == nullptr)
		return;
	free(r->out);
	free(r->work);
	free(r->rings);
	free(r->plans);
	free(r);
}

/*
 * What one thread needs to compute a band: the kernels, the values and the
 * plans of up to group_tiles tiles of rows.  A band is taken a group of
 * tiles at a time, and within a group an output column at a time, each of
 * its tiles in turn: the tiles of one column read the rows of each input
 * column in order, one long run of each array rather than a short piece
 * of it for every tile, so the processor sees them coming and each page
 * of the input is walked once.  The bands of one output mostly cover the
 * same rows, so the plans of a band of one group are kept for the next; a
 * band of other rows plans them anew.
 */
const int group_tiles = 32;

struct zel_door::band_sampler {
	row_plan plans[group_tiles];
	ring rings[group_tiles];
	/* The rows r0 to r1 - 1 of height output rows from in_height input rows, which plans hold; r1 is 0 while none. */
	int planned_r0, planned_r1, planned_height, planned_in_height;
	scratch s;
	double values[tile_rows];
};

zel_door::band_sampler *zel_door::band_sampler_create()
{
	band_sampler *s = static_cast<band_sampler *>(malloc(sizeof(band_sampler)));
	if (s != nullptr)
		s->planned_r1 = 0;
	return s;
}

void zel_door::band_sampler_free(band_sampler *s)
{
	free(s);
}

namespace {

using zel_door::band_sampler;

/* resample_band on one path. */
template <int lanes>
[[gnu::always_inline]] inline void band_loops(band_sampler *w, const zel *in, int width, int height, int c0, int c1,
                                              int r0, int r1, int32_t *counts, float *terms)
{
	double sx = static_cast<double>(in->width) / width;
	double sy = static_cast<double>(in->height) / height;
	const int group_rows = group_tiles * tile_rows;
	int rows = r1 - r0;
	/* Only a band of one group leaves its plans for the next. */
	bool planned = w->planned_r1 == r1 && w->planned_r0 == r0 && w->planned_height == height &&
	               w->planned_in_height == in->height;
	w->planned_r0 = r0;
	w->planned_r1 = rows <= group_rows ? r1 : 0;
	w->planned_height = height;
	w->planned_in_height = in->height;
	for (int g0 = r0; g0 < r1; g0 += group_rows) {
		int g1 = r1 - g0 < group_rows ? r1 : g0 + group_rows;
		int ntiles = (g1 - g0 - 1) / tile_rows + 1;
		for (int k = 0; k < ntiles; k++) {
			int t0 = g0 + k * tile_rows;
			if (!planned)
				plan_rows(&w->plans[k], t0, g1 - t0 < tile_rows ? g1 - t0 : tile_rows, sy, in->height - 1);
			ring_clear(&w->rings[k]);
		}
		for (int i = c0; i < c1; i++) {
			size_t column = static_cast<size_t>(i - c0) * static_cast<size_t>(rows);
			for (int k = 0; k < ntiles; k++) {
				const row_plan &plan = w->plans[k];
				column_loops<lanes>(in, sx, i, plan, &w->rings[k], &w->s, w->values);
				size_t at = column + static_cast<size_t>(plan.first - r0);
				store<lanes>(w->values, plan.n, in->maxiter, counts + at, terms + at);
			}
		}
	}
}

#if defined(WIDE_HAS_AVX512)
WIDE_AVX512 void band_avx512(band_sampler *w, const zel *in, int width, int height, int c0, int c1, int r0, int r1,
                             int32_t *counts, float *terms)
{
	band_loops<8>(w, in, width, height, c0, c1, r0, r1, counts, terms);
}
#endif

#if defined(WIDE_HAS_AVX2)
WIDE_AVX2 void band_avx2(band_sampler *w, const zel *in, int width, int height, int c0, int c1, int r0, int r1,
                         int32_t *counts, float *terms)
{
	band_loops<4>(w, in, width, height, c0, c1, r0, r1, counts, terms);
}
#endif

} // namespace

void zel_door::resample_band(band_sampler *w, const zel *in, int width, int height, int c0, int c1, int r0, int r1,
                             int32_t *counts, float *terms)
{
	assert(w && in && counts && terms);
	assert(0 <= c0 && c0 < c1 && c1 <= width && 0 <= r0 && r0 < r1 && r1 <= height);
	switch (path()) {
#if defined(WIDE_HAS_AVX512)
	case vector_path::avx512:
		band_avx512(w, in, width, height, c0, c1, r0, r1, counts, terms);
		return;
#endif
#if defined(WIDE_HAS_AVX2)
	case vector_path::avx2:
		band_avx2(w, in, width, height, c0, c1, r0, r1, counts, terms);
		return;
#endif
	default:
		band_loops<2>(w, in, width, height, c0, c1, r0, r1, counts, terms);
	}
}
