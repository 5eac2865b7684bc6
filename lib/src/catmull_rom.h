/*
 * The Catmull-Rom arithmetic that zel_get_cubic and the resampler must
 * apply identically, product for product: the one segment of the spline,
 * and the same split in two for a resampler that shares the pieces
 * between output points.  Private to the library.
 */
#ifndef VARNEL_CATMULL_ROM_H
#define VARNEL_CATMULL_ROM_H

namespace catmull_rom {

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
inline void row_sums(double a, double b, double c, double d, double *s0, double *s1, double *s2, double *s3)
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

} // namespace catmull_rom

#endif
