/*
 * What the sources of the field library share: the record, the value of a
 * point, the one clamp of an index into the field, the memory of the point
 * arrays, and the Catmull-Rom weights that zel_get_cubic and the resampler
 * must apply identically.  Not installed.
 */
#ifndef VARNEL_ZEL_RECORD_H
#define VARNEL_ZEL_RECORD_H

#include <cstddef>
#include <cstdint>

#include "zel.h"

/*
 * The elements of the point arrays.  A field read by mapping its file has
 * them where the file has them, at any byte offset, so they are loaded and
 * stored as the unaligned values these types name.
 */
typedef int32_t point_count __attribute__((aligned(1)));
typedef float point_term __attribute__((aligned(1)));

struct zel {
	int32_t width;
	int32_t height;
	point_count *counts;
	int32_t iterdiv;
	int32_t parts;
	colour *keys;
	int32_t maxiter;
	point_term *trans;
	/* The allocations that hold counts and trans, which may start before them, and the bytes of each. */
	void *counts_block;
	void *trans_block;
	size_t block_bytes;
	/* Or the private mapping of the whole file that holds them, and its bytes. */
	void *map;
	size_t map_bytes;
	/*
	 * A point was stored since the field was read: its mapping no longer
	 * matches the file.  Read and written through std::atomic_ref, as
	 * threads may set different points at once.
	 */
	bool stored;
};

static_assert(sizeof(colour) == 3, "a palette key is three bytes");

namespace zel_record {

/* The continuous iteration value of a point of this count and smoothing term. */
inline double point_value(int32_t count, float term, int32_t maxiter)
{
	if (count == maxiter)
		return maxiter;
	return count + (1 - static_cast<double>(term));
}

/* An index held within 0 and last, the clamp every sampler applies. */
inline int clamp_index(int index, int last)
{
	int low = index > 0 ? index : 0;
	return low < last ? low : last;
}

/*
 * Memory for the point arrays: blocks of their bytes and one page more, so
 * that an array read from a file can start where the reader places it.
 * Every point array is made so, as a reload may reuse those of any field.
 * point_blocks makes both of a field of bytes bytes per array, zero-filled;
 * false when memory runs out or the size does not fit, with nothing held.
 * free_blocks releases them.
 */
const size_t page = 4096;
bool point_blocks(zel *z, size_t bytes);
void free_blocks(zel *z);

/*
 * Tells that the points first to end - 1 of z will not be read for a while,
 * or not again: where they lie in a mapping of the file in which nothing has
 * been stored, the memory of the pages they fill is handed back, and a later
 * read takes them from the file again.  Other points, and fields read into
 * memory, are left as they are.
 */
void release_points(const zel *z, size_t first, size_t end);

/* Releases z (which may be null) and returns null, for the failure paths. */
zel *fail(zel *z);

/*
 * The uniform Catmull-Rom spline: the segment from b (t = 0) to c (t = 1)
 * through the samples a, b, c, d is 0.5 times the sum over k of
 * t^k * (spline[k] . (a, b, c, d)).
 */
const double spline[4][4] = {
	{ 0, 2, 0, 0 },
	{ -1, 0, 1, 0 },
	{ 2, -5, 4, -1 },
	{ -1, 3, -3, 1 },
};

/* The segment at t, with every product of the matrix, as zel_get_cubic evaluates it. */
inline double cubic(double t, double a, double b, double c, double d)
{
	const double w[4] = { 1, t, t * t, (t * t) * t };
	const double p[4] = { a, b, c, d };
	double r = 0;
	for (int k = 0; k < 4; k++) {
		double s = 0;
		s += spline[k][0] * p[0];
		s += spline[k][1] * p[1];
		s += spline[k][2] * p[2];
		s += spline[k][3] * p[3];
		r = r + s * w[k];
	}
	return r * 0.5;
}

/*
 * cubic split in two for the resampler, which shares the pieces between
 * output points: the row sums of the matrix times the samples, which do not
 * depend on t, and their weighting by the powers of t.
 *
 * The row sums are taken in cubic's order but without its five products by
 * a zero entry of the matrix (a, c and d in row 0, b and d in row 1).  The
 * result is the same once NaNs are made one:
 * - with finite samples such a product is a zero, and adding a zero changes
 *   a sum only when the sum is -0; but row 0 is 0 + 2b (+0 for b = -0 either
 *   way) and row 1 starts 0 + -a, and a sum that starts at +0 is never -0;
 * - with an infinite or NaN sample cubic yields NaN, since every sample
 *   meets a zero entry in row 0 or 1 and both rows always enter the result.
 *   Without those products a NaN sample still reaches a row; an infinite b
 *   gives rows 0 and 2 infinities of opposite signs, a gives rows 1 and 2, c
 *   rows 1 and 3 and d rows 2 and 3, and with weights 1, t, t^2, t^3 >= 0
 *   such a pair yields NaN (inf - inf, or inf * 0 where a weight is 0).
 */
inline void row_sums(double a, double b, double c, double d, double *s0, double *s1, double *s2,
                     double *s3)
{
	*s0 = 0 + spline[0][1] * b;
	*s1 = (0 + spline[1][0] * a) + spline[1][2] * c;
	*s2 = (((0 + spline[2][0] * a) + spline[2][1] * b) + spline[2][2] * c) + spline[2][3] * d;
	*s3 = (((0 + spline[3][0] * a) + spline[3][1] * b) + spline[3][2] * c) + spline[3][3] * d;
}

/* The result of cubic from its row sums and the powers t, t * t, (t * t) * t. */
inline double weigh(double s0, double s1, double s2, double s3, double t1, double t2, double t3)
{
	const double s[4] = { s0, s1, s2, s3 };
	const double w[4] = { 1, t1, t2, t3 };
	double r = 0;
	for (int k = 0; k < 4; k++)
		r = r + s[k] * w[k];
	return r * 0.5;
}

} // namespace zel_record

#endif
