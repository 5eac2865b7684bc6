/* The bicubic resampler of whole fields, in tiles of output rows. */

/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bigmem.h"
#include "le.h"
#include "save.h"
#include "pool.h"
#include "size.h"
#include "wide.h"
#include "zel.h"
#include "zel_record.h"
#include "zel_resample.h"

using zel_record::clamp_index;
using zel_record::point_value;
using zel_record::row_sums;
using zel_record::weigh;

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
 * the output is.  The banded writer below needs nothing longer than a tile
 * or a band, whatever the sizes; the column interface keeps the kernels of
 * every tile of a column, so that the next column can share them.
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
	double sums[4][tile_rows];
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
[[gnu::always_inline]] inline int convert_lanes(const point_count *__restrict counts, const point_term *__restrict trans,
                                                int n, int32_t maxiter, double *__restrict values)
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

/*
 * The loops over the rows of a tile run on vectors of four doubles where
 * the processor has them, else on pairs, with the same results (see wide.h).
 */
#if defined(WIDE_HAS_AVX2)
WIDE_AVX2 int convert_wide(const point_count *__restrict counts, const point_term *__restrict trans,
                                                 int n, int32_t maxiter, double *__restrict values)
{
	return convert_lanes<4>(counts, trans, n, maxiter, values);
}
#endif

/* point_value for as many of n points as go in vectors; returns the points done. */
int convert(const point_count *__restrict counts, const point_term *__restrict trans, int n, int32_t maxiter,
            double *__restrict values)
{
#if defined(WIDE_HAS_AVX2)
	return wide_avx2() ? convert_wide(counts, trans, n, maxiter, values) : convert_lanes<2>(counts, trans, n, maxiter, values);
#elif defined(__GNUC__)
	return convert_lanes<2>(counts, trans, n, maxiter, values);
#else
	(void)counts, (void)trans, (void)n, (void)maxiter, (void)values;
	return 0;
#endif
}

SCALAR_LOOPS void gathered_sums(const double *values, const point_count *counts, const point_term *trans, int32_t maxiter,
                                const row_plan &p, int first, int end, scratch *s)
{
	double *__restrict s0 = s->sums[0], *__restrict s1 = s->sums[1];
	double *__restrict s2 = s->sums[2], *__restrict s3 = s->sums[3];
	for (int q = first; q < end; q++) {
		const int32_t *rows = p.rows + 4 * q;
		double v[4];
		for (int b = 0; b < 4; b++)
			v[b] = values != nullptr ? values[rows[b] - p.lo] : point_value(counts[rows[b]], trans[rows[b]], maxiter);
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
	/* Each input row enters up to four windows: convert it once. */
	double *__restrict values = s->values;
	const point_count *__restrict row_counts = counts + p.lo;
	const point_term *__restrict row_trans = trans + p.lo;
	int r = convert(row_counts, row_trans, span, maxiter, values);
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

/* The vertical kernels of input column c at the rows of the plan. */
[[gnu::always_inline]] inline void vertical(const zel *in, int c, const row_plan &p, scratch *s, double *__restrict kernel)
{
	window_sums(in, c, p, s);
	const double *__restrict s0 = s->sums[0], *__restrict s1 = s->sums[1];
	const double *__restrict s2 = s->sums[2], *__restrict s3 = s->sums[3];
	const double *__restrict t1 = p.t1, *__restrict t2 = p.t2, *__restrict t3 = p.t3;
	if (p.nwindows == p.n) {
		/* Every row has a window of its own. */
		for (int j = 0; j < p.n; j++)
			kernel[j] = weigh(s0[j], s1[j], s2[j], s3[j], t1[j], t2[j], t3[j]);
	} else {
		const int32_t *__restrict window = p.window;
		for (int j = 0; j < p.n; j++) {
			int q = window[j];
			kernel[j] = weigh(s0[q], s1[q], s2[q], s3[q], t1[j], t2[j], t3[j]);
		}
	}
}

/* The kernels of input column c in the ring, computed or kept; window holds the columns still wanted. */
[[gnu::always_inline]] inline const double *kernel_of(const zel *in, int c, const int window[4], const row_plan &p, ring *g, scratch *s)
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
	vertical(in, c, p, s, g->kernel[slot]);
	g->kernel_column[slot] = c;
	return g->kernel[slot];
}

/* The values of output column i at the rows of the plan. */
[[gnu::always_inline]] inline void column_loops(const zel *in, double sx, int i, const row_plan &p, ring *g, scratch *s,
                                                double *__restrict out)
{
	position x = locate(i, sx);
	int window[4];
	for (int a = 0; a < 4; a++)
		window[a] = clamp_index(x.cell - 1 + a, in->width - 1);
	const double *kernels[4];
	for (int a = 0; a < 4; a++)
		kernels[a] = kernel_of(in, window[a], window, p, g, s);

	int n = p.n;
	double *__restrict sums0 = g->sums[0], *__restrict sums1 = g->sums[1];
	double *__restrict sums2 = g->sums[2], *__restrict sums3 = g->sums[3];
	if (!g->sums_valid || g->sums_cell != x.cell) {
		const double *__restrict kernel0 = kernels[0], *__restrict kernel1 = kernels[1];
		const double *__restrict kernel2 = kernels[2], *__restrict kernel3 = kernels[3];
		for (int j = 0; j < n; j++)
			row_sums(kernel0[j], kernel1[j], kernel2[j], kernel3[j], &sums0[j], &sums1[j], &sums2[j], &sums3[j]);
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

#if defined(WIDE_HAS_AVX2)
WIDE_AVX2 void column_wide(const zel *in, double sx, int i, const row_plan &p, ring *g, scratch *s, double *out)
{
	column_loops(in, sx, i, p, g, s, out);
}
#endif

void column(const zel *in, double sx, int i, const row_plan &p, ring *g, scratch *s, double *out)
{
#if defined(WIDE_HAS_AVX2)
	if (wide_avx2()) {
		column_wide(in, sx, i, p, g, s, out);
		return;
	}
#endif
	column_loops(in, sx, i, p, g, s, out);
}

/* The count and smoothing term that zel_set stores for the value v. */
inline void store_one(double v, int32_t maxiter, int32_t *count, float *term)
{
	if (v >= maxiter) {
		*count = maxiter;
		*term = 1.0f;
	} else if (v >= std::numeric_limits<int32_t>::min()) {
		/* The floor from the truncation, which fits since v < maxiter. */
		int32_t t = static_cast<int32_t>(v);
		double floor = t > v ? t - 1.0 : t;
		*count = static_cast<int32_t>(t - (t > v));
		*term = static_cast<float>(1 - (v - floor));
	} else {
		/* A NaN keeps count 0 and a NaN term, so it reads back as NaN. */
		int32_t c = std::isnan(v) ? 0 : std::numeric_limits<int32_t>::min();
		*count = c;
		*term = static_cast<float>(1 - (v - c));
	}
}

/*
 * store_one for n values.  lanes at a time, every case is computed and the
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

#if defined(WIDE_HAS_AVX2)
WIDE_AVX2 int store_wide(const double *__restrict values, int n, int32_t maxiter,
                                               int32_t *__restrict counts, float *__restrict terms)
{
	return store_lanes<4>(values, n, maxiter, counts, terms);
}
#endif

void store(const double *__restrict values, int n, int32_t maxiter, int32_t *__restrict counts,
           float *__restrict terms)
{
	int j = 0;
#if defined(WIDE_HAS_AVX2)
	j = wide_avx2() ? store_wide(values, n, maxiter, counts, terms) : store_lanes<2>(values, n, maxiter, counts, terms);
#elif defined(__GNUC__)
	j = store_lanes<2>(values, n, maxiter, counts, terms);
#endif
	for (; j < n; j++)
		store_one(values[j], maxiter, &counts[j], &terms[j]);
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
	r->plans = size_array(r->ntiles, 1, sizeof(row_plan), &bytes) ? static_cast<row_plan *>(malloc(bytes)) : nullptr;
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
		plan_rows(&r->plans[k], first, height - first < tile_rows ? height - first : tile_rows, sy, in->height - 1);
		ring_clear(&r->rings[k]);
	}
	return r;
}

const double *zel_resampler_column(zel_resampler *r, int i)
{
	assert(r);
	assert(0 <= i && i < r->width);
	for (int k = 0; k < r->ntiles; k++)
		column(r->in, r->sx, i, r->plans[k], &r->rings[k], r->work, r->out + static_cast<size_t>(k) * tile_rows);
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

namespace {

/*
 * The output is made in bands that are contiguous in both arrays of the
 * file: a run of whole columns, or for a tall output a piece of one column.
 * A band is about band_points points, so that a thread's band stays in its
 * own cache while it is converted and written.
 */
const int64_t band_points = 1 << 18;
const int band_rows_most = 1 << 16;

/* What one thread needs to compute a band: a tile's plan, kernels and values. */
struct worker {
	row_plan plan;
	ring g;
	scratch s;
	double values[tile_rows];
};

struct job {
	const zel *in;
	int width, height;
	double sx, sy;
	int band_columns, band_rows, bands_per_column, nbands;
	size_t band_most; /* the points of the largest band */

	std::atomic<bool> failed{ false };
	std::mutex lock;
	std::vector<worker *> idle; /* workers made and not in use */
	std::vector<worker *> made;
};

/* The band b: its first column and row and its size. */
struct band {
	int c0, c1, r0, r1;
};

band band_of(const job &J, int b)
{
	int cb = b / J.bands_per_column, rb = b % J.bands_per_column;
	band d;
	d.c0 = cb * J.band_columns;
	d.c1 = J.width - d.c0 < J.band_columns ? J.width : d.c0 + J.band_columns;
	d.r0 = rb * J.band_rows;
	d.r1 = J.height - d.r0 < J.band_rows ? J.height : d.r0 + J.band_rows;
	return d;
}

/* The index of the band's first point in the column-major arrays, and its number of points. */
size_t band_start(const job &J, const band &d)
{
	return static_cast<size_t>(d.c0) * static_cast<size_t>(J.height) + static_cast<size_t>(d.r0);
}

size_t band_size(const band &d)
{
	return static_cast<size_t>(d.c1 - d.c0) * static_cast<size_t>(d.r1 - d.r0);
}

/* The counts and terms of band d, column by column. */
void compute_band(const job &J, worker *w, const band &d, int32_t *counts, float *terms)
{
	int rows = d.r1 - d.r0;
	for (int t0 = d.r0; t0 < d.r1; t0 += tile_rows) {
		int n = d.r1 - t0 < tile_rows ? d.r1 - t0 : tile_rows;
		plan_rows(&w->plan, t0, n, J.sy, J.in->height - 1);
		ring_clear(&w->g);
		for (int i = d.c0; i < d.c1; i++) {
			column(J.in, J.sx, i, w->plan, &w->g, &w->s, w->values);
			size_t at = static_cast<size_t>(i - d.c0) * static_cast<size_t>(rows) + static_cast<size_t>(t0 - d.r0);
			store(w->values, n, J.in->maxiter, counts + at, terms + at);
		}
	}
}

worker *take_worker(job &J)
{
	std::lock_guard<std::mutex> held(J.lock);
	if (!J.idle.empty()) {
		worker *w = J.idle.back();
		J.idle.pop_back();
		return w;
	}
	worker *w = static_cast<worker *>(malloc(sizeof(worker)));
	if (w != nullptr)
		J.made.push_back(w);
	return w;
}

void give_worker(job &J, worker *w)
{
	std::lock_guard<std::mutex> held(J.lock);
	J.idle.push_back(w);
}

void free_workers(job &J)
{
	for (worker *w : J.made)
		free(w);
	J.made.clear();
	J.idle.clear();
}

/* Runs work(J, w, b) for every band b of [begin, end) with a worker of its own, until a band fails. */
template <class F>
void run_bands(job &J, int begin, int end, F work)
{
	worker *w = take_worker(J);
	if (w == nullptr) {
		J.failed = true;
		return;
	}
	for (int b = begin; b < end && !J.failed; b++)
		if (!work(w, b))
			J.failed = true;
	give_worker(J, w);
}

/* Elements of 4 bytes in the file's byte order, in place. */
void to_little_endian(void *data, size_t n)
{
	if constexpr (std::endian::native != std::endian::little) {
		unsigned char *p = static_cast<unsigned char *>(data);
		for (size_t k = 0; k < n; k++, p += 4) {
			std::swap(p[0], p[3]);
			std::swap(p[1], p[2]);
		}
	} else {
		(void)data;
		(void)n;
	}
}

bool write_at(int fd, const void *data, size_t bytes, off_t at)
{
	const char *p = static_cast<const char *>(data);
	while (bytes > 0) {
		/* Some systems write at most about 2 GiB at once. */
		size_t chunk = bytes < (size_t{ 1 } << 30) ? bytes : size_t{ 1 } << 30;
		ssize_t n = pwrite(fd, p, chunk, at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		at += n;
		bytes -= static_cast<size_t>(n);
	}
	return true;
}

void put32(std::vector<unsigned char> &bytes, int32_t v)
{
	uint32_t u = static_cast<uint32_t>(v);
	for (int k = 0; k < 4; k++)
		bytes.push_back(static_cast<unsigned char>(u >> (8 * k)));
}

/* The bytes of the file before the counts, and those between the counts and the terms. */
void head_and_middle(const zel *in, int width, int height, std::vector<unsigned char> &head,
                     std::vector<unsigned char> &middle)
{
	head = { 'Z', 'E', 'L' };
	put32(head, width);
	put32(head, height);
	put32(middle, in->iterdiv);
	put32(middle, in->parts);
	size_t nkeys = static_cast<size_t>(in->parts) * 3;
	const unsigned char *keys = reinterpret_cast<const unsigned char *>(in->keys);
	middle.insert(middle.end(), keys, keys + nkeys);
	put32(middle, in->maxiter);
}

/*
 * The bands on their way to a file written at any offset.  A thread that
 * has made a band hands it in; if no thread is writing, it writes every band
 * handed in until none is left, else it goes on to its next band.  So the
 * file is written without a pause while bands are ready, and only one
 * thread writes at a time: the kernel lets one write into a file at a time
 * and has the others spin for it.  A band is made in one of a few buffers,
 * which come back when it has been written.
 */
struct band_writer {
	int fd;
	off_t counts_at, terms_at; /* where the two arrays start in the file */
	unsigned char *block;      /* the buffers, each band_most counts and as many terms */
	size_t block_bytes;
	std::mutex lock;
	std::condition_variable freed;
	std::vector<int> spare;                 /* buffers not in use */
	std::deque<std::pair<int, int>> queued; /* bands made and not written, with their buffers */
	bool writing = false;
};

int32_t *buffer_counts(const job &J, const band_writer &W, int k)
{
	return reinterpret_cast<int32_t *>(W.block + static_cast<size_t>(k) * J.band_most * 8);
}

float *buffer_terms(const job &J, const band_writer &W, int k)
{
	return reinterpret_cast<float *>(W.block + static_cast<size_t>(k) * J.band_most * 8 + J.band_most * 4);
}

int take_buffer(band_writer &W)
{
	std::unique_lock<std::mutex> held(W.lock);
	W.freed.wait(held, [&] { return !W.spare.empty(); });
	int k = W.spare.back();
	W.spare.pop_back();
	return k;
}

void hand_in(job &J, band_writer &W, int b, int k)
{
	std::unique_lock<std::mutex> held(W.lock);
	W.queued.emplace_back(b, k);
	if (W.writing)
		return;
	W.writing = true;
	while (!W.queued.empty()) {
		auto [next, buffer] = W.queued.front();
		W.queued.pop_front();
		held.unlock();
		if (!J.failed) {
			band d = band_of(J, next);
			size_t size = band_size(d), first = band_start(J, d);
			int32_t *counts = buffer_counts(J, W, buffer);
			float *terms = buffer_terms(J, W, buffer);
			to_little_endian(counts, size);
			to_little_endian(terms, size);
			if (!write_at(W.fd, counts, 4 * size, W.counts_at + static_cast<off_t>(4 * first)) ||
			    !write_at(W.fd, terms, 4 * size, W.terms_at + static_cast<off_t>(4 * first)))
				J.failed = true;
		}
		held.lock();
		W.spare.push_back(buffer);
		W.freed.notify_one();
	}
	W.writing = false;
}

/* The file at any offset.  The stream is left at the end of the field, as if it had been written through it. */
bool save_at(job &J, FILE *f, const std::vector<unsigned char> &head, const std::vector<unsigned char> &middle)
{
	band_writer W;
	W.fd = fileno(f);
	off_t start = ftello(f);
	if (start < 0)
		return false;
	size_t n = static_cast<size_t>(J.width) * static_cast<size_t>(J.height);
	W.counts_at = start + static_cast<off_t>(head.size());
	off_t middle_at = W.counts_at + static_cast<off_t>(4 * n);
	W.terms_at = middle_at + static_cast<off_t>(middle.size());
	off_t end = W.terms_at + static_cast<off_t>(4 * n);

	/* A buffer for each thread, and two to hold bands that wait for the writer. */
	int threads = pool_threads();
	int buffers = (threads < J.nbands ? threads : J.nbands) + 2;
	if (!size_array(buffers, static_cast<int64_t>(J.band_most), 8, &W.block_bytes))
		return false;
	W.block = static_cast<unsigned char *>(big_alloc(W.block_bytes));
	if (W.block == nullptr)
		return false;
	for (int k = 0; k < buffers; k++)
		W.spare.push_back(k);

	bool ok = write_at(W.fd, head.data(), head.size(), start) &&
	          write_at(W.fd, middle.data(), middle.size(), middle_at);
	if (ok)
		pool_for(J.nbands, [&](int begin, int stop) {
			run_bands(J, begin, stop, [&](worker *w, int b) {
				int k = take_buffer(W);
				compute_band(J, w, band_of(J, b), buffer_counts(J, W, k), buffer_terms(J, W, k));
				hand_in(J, W, b, k);
				return true;
			});
		});
	big_free(W.block, W.block_bytes);
	return ok && !J.failed && fseeko(f, end, SEEK_SET) == 0;
}

/*
 * A stream written in order (a pipe): the counts go out a group of bands at
 * a time, and the terms, which follow all of them in the file, are kept
 * until then.
 */
bool save_in_order(job &J, FILE *f, const std::vector<unsigned char> &head, const std::vector<unsigned char> &middle)
{
	size_t n = static_cast<size_t>(J.width) * static_cast<size_t>(J.height);
	size_t bytes;
	if (!size_array(J.width, J.height, 4, &bytes))
		return false;
	float *terms = static_cast<float *>(big_alloc(bytes));
	int group = 4 * pool_threads();
	size_t group_bytes = 0;
	int32_t *counts = size_array(group, static_cast<int64_t>(J.band_most), 4, &group_bytes)
	                          ? static_cast<int32_t *>(big_alloc(group_bytes))
	                          : nullptr;
	bool ok = terms != nullptr && counts != nullptr && fwrite(head.data(), 1, head.size(), f) == head.size();
	for (int g0 = 0; ok && g0 < J.nbands; g0 += group) {
		int g1 = J.nbands - g0 < group ? J.nbands : g0 + group;
		size_t group_start = band_start(J, band_of(J, g0));
		pool_for(g1 - g0, [&](int begin, int stop) {
			run_bands(J, g0 + begin, g0 + stop, [&](worker *w, int b) {
				band d = band_of(J, b);
				size_t first = band_start(J, d);
				compute_band(J, w, d, counts + (first - group_start), terms + first);
				return true;
			});
		});
		band last = band_of(J, g1 - 1);
		size_t group_size = band_start(J, last) + band_size(last) - group_start;
		ok = !J.failed && le_write_block(f, counts, 4, group_size);
	}
	ok = ok && fwrite(middle.data(), 1, middle.size(), f) == middle.size() && le_write_block(f, terms, 4, n);
	big_free(counts, group_bytes);
	big_free(terms, bytes);
	return ok;
}

/* Whether the stream can be written at any offset after its present one. */
bool seekable(FILE *f)
{
	int fd = fileno(f);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	int flags = fcntl(fd, F_GETFL);
	return flags >= 0 && (flags & O_APPEND) == 0 && ftello(f) >= 0;
}

} // namespace

int zel_resample_save(const zel *in, int width, int height, const char *path)
{
	assert(in);
	size_t bytes;
	if (width < 1 || height < 1 || !size_array(width, height, 8, &bytes))
		return 0;
	job J;
	J.in = in;
	J.width = width;
	J.height = height;
	J.sx = static_cast<double>(in->width) / width;
	J.sy = static_cast<double>(in->height) / height;
	if (height <= band_rows_most) {
		int64_t columns = band_points / height;
		J.band_columns = static_cast<int>(columns < 1 ? 1 : columns < width ? columns : width);
		J.band_rows = height;
	} else {
		J.band_columns = 1;
		J.band_rows = band_rows_most;
	}
	J.bands_per_column = (height - 1) / J.band_rows + 1;
	/* At most 2^31 - 1 points, each in one band of at least one point. */
	J.nbands = ((width - 1) / J.band_columns + 1) * J.bands_per_column;
	J.band_most = static_cast<size_t>(J.band_columns) * static_cast<size_t>(J.band_rows);

	std::vector<unsigned char> head, middle;
	head_and_middle(in, width, height, head, middle);
	int ok = save_output(path, static_cast<long long>(head.size() + middle.size() + bytes), [&](FILE *f) {
		return seekable(f) ? save_at(J, f, head, middle) : save_in_order(J, f, head, middle);
	});
	free_workers(J);
	return ok;
}
