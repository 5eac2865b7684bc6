/* The bicubic resampler of whole fields, a column at a time. */

/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "size.h"
#include "zel.h"
#include "zel_record.h"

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
 */
struct zel_resampler {
	const zel *in;
	int32_t width, height; /* of the output grid */
	double sx;             /* the input columns per output column */
	int32_t nwindows;      /* the number of row windows */
	int32_t *window_rows;  /* the four clamped input rows of each row window */
	int32_t *row_window;   /* the row window of each output row */
	double *row_powers;    /* y, y * y and (y * y) * y of each output row */
	double *input_column;  /* the values of one input column */
	double *window_sums;   /* the vertical row sums of each row window */
	/* The vertical kernels of input column kernel_column[k] at every output row; -1 while empty. */
	double *kernel[4];
	int32_t kernel_column[4];
	/* The horizontal row sums at every output row of the column window starting at sums_column. */
	double *column_sums[4];
	int32_t sums_column;
	bool sums_valid;
	double *out;
};

namespace {

/* n items of per elements of type T each; n is at most 2^31 - 1. */
template <class T>
T *array(int64_t n, size_t per)
{
	size_t bytes;
	if (!size_array(n, 1, per * sizeof(T), &bytes))
		return nullptr;
	return static_cast<T *>(malloc(bytes));
}

/*
 * The row sums of a window gather four samples by index.  GCC's vectoriser
 * emulates the gathers and takes a third longer than scalar code, so this
 * function is kept scalar (the column loops that follow it vectorise).
 */
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOPS
#endif

/* The vertical kernels of input column c at every output row, computed or kept. */
SCALAR_LOOPS const double *vertical(zel_resampler *r, int c, const int window[4])
{
	for (int k = 0; k < 4; k++)
		if (r->kernel_column[k] == c)
			return r->kernel[k];
	int slot = -1;
	for (int k = 0; k < 4 && slot < 0; k++)
		if (r->kernel_column[k] != window[0] && r->kernel_column[k] != window[1] &&
		    r->kernel_column[k] != window[2] && r->kernel_column[k] != window[3])
			slot = k;
	/* At most three of the four slots hold a column of this window. */
	assert(slot >= 0);

	const zel *in = r->in;
	int input_height = in->height;
	size_t start = static_cast<size_t>(c) * static_cast<size_t>(input_height);
	const int32_t *counts = in->counts + start;
	const float *trans = in->trans + start;
	double *values = r->input_column;
	for (int j = 0; j < input_height; j++)
		values[j] = point_value(counts[j], trans[j], in->maxiter);

	for (int q = 0; q < r->nwindows; q++) {
		const int32_t *rows = r->window_rows + 4 * static_cast<size_t>(q);
		double *sums = r->window_sums + 4 * static_cast<size_t>(q);
		row_sums(values[rows[0]], values[rows[1]], values[rows[2]], values[rows[3]], &sums[0], &sums[1],
		         &sums[2], &sums[3]);
	}

	double *kernel = r->kernel[slot];
	for (int j = 0; j < r->height; j++) {
		const double *sums = r->window_sums + 4 * static_cast<size_t>(r->row_window[j]);
		const double *powers = r->row_powers + 3 * static_cast<size_t>(j);
		kernel[j] = weigh(sums[0], sums[1], sums[2], sums[3], powers[0], powers[1], powers[2]);
	}
	r->kernel_column[slot] = c;
	return kernel;
}

} // namespace

zel_resampler *zel_resampler_create(const zel *in, int width, int height)
{
	assert(in);
	zel_resampler *r = static_cast<zel_resampler *>(calloc(1, sizeof *r));
	if (r == nullptr)
		return nullptr;
	r->in = in;
	r->width = width;
	r->height = height;
	r->window_rows = array<int32_t>(height, 4);
	r->row_window = array<int32_t>(height, 1);
	r->row_powers = array<double>(height, 3);
	r->input_column = array<double>(in->height, 1);
	r->window_sums = array<double>(height, 4);
	r->out = array<double>(height, 1);
	bool ok = width >= 1 && r->window_rows && r->row_window && r->row_powers && r->input_column &&
	          r->window_sums && r->out;
	for (int k = 0; k < 4; k++) {
		r->kernel[k] = array<double>(height, 1);
		r->column_sums[k] = array<double>(height, 1);
		r->kernel_column[k] = -1;
		ok = ok && r->kernel[k] && r->column_sums[k];
	}
	if (!ok) {
		zel_resampler_free(r);
		return nullptr;
	}

	r->sx = static_cast<double>(in->width) / width;
	double sy = static_cast<double>(in->height) / height;
	int last = in->height - 1;
	int j1 = 0;
	for (int j = 0; j < height; j++) {
		double y = j * sy;
		int prev = j1;
		j1 = static_cast<int>(std::floor(y));
		double t = y - j1;
		/* y grows with j, so the output rows of one window are neighbours. */
		if (j == 0 || j1 != prev) {
			int32_t *rows = r->window_rows + 4 * static_cast<size_t>(r->nwindows);
			for (int b = 0; b < 4; b++)
				rows[b] = clamp_index(j1 - 1 + b, last);
			r->nwindows++;
		}
		double *powers = r->row_powers + 3 * static_cast<size_t>(j);
		r->row_window[j] = r->nwindows - 1;
		powers[0] = t;
		powers[1] = t * t;
		powers[2] = (t * t) * t;
	}
	return r;
}

const double *zel_resampler_column(zel_resampler *r, int i)
{
	assert(r);
	assert(0 <= i && i < r->width);
	double x = i * r->sx;
	int i1 = static_cast<int>(std::floor(x));
	double t = x - i1;
	int window[4];
	for (int a = 0; a < 4; a++)
		window[a] = clamp_index(i1 - 1 + a, r->in->width - 1);
	const double *kernels[4];
	for (int a = 0; a < 4; a++)
		kernels[a] = vertical(r, window[a], window);

	int n = r->height;
	double *__restrict sums0 = r->column_sums[0], *__restrict sums1 = r->column_sums[1];
	double *__restrict sums2 = r->column_sums[2], *__restrict sums3 = r->column_sums[3];
	if (!r->sums_valid || r->sums_column != i1) {
		const double *__restrict kernel0 = kernels[0], *__restrict kernel1 = kernels[1];
		const double *__restrict kernel2 = kernels[2], *__restrict kernel3 = kernels[3];
		for (int j = 0; j < n; j++)
			row_sums(kernel0[j], kernel1[j], kernel2[j], kernel3[j], &sums0[j], &sums1[j], &sums2[j], &sums3[j]);
		r->sums_column = i1;
		r->sums_valid = true;
	}
	const double t2 = t * t, t3 = (t * t) * t;
	double *__restrict out = r->out;
	/* Which NaN the arithmetic passes on is up to the compiler; give one. */
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (int j = 0; j < n; j++) {
		double value = weigh(sums0[j], sums1[j], sums2[j], sums3[j], t, t2, t3);
		out[j] = std::isnan(value) ? nan : value;
	}
	return r->out;
}

void zel_resampler_free(zel_resampler *r)
{
	if (r == nullptr)
		return;
	for (int k = 0; k < 4; k++) {
		free(r->column_sums[k]);
		free(r->kernel[k]);
	}
	free(r->out);
	free(r->window_sums);
	free(r->input_column);
	free(r->row_powers);
	free(r->row_window);
	free(r->window_rows);
	free(r);
}
