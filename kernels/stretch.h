/*
 * The linear stretch of zel-stretch: the escaped values of a field stretched
 * from black at the least to white at the greatest, interior points black.
 *
 * The range and the levels are each found by a plain loop, and on x86-64 by
 * loops on registers of two doubles (SSE2) or four (AVX2), with the same
 * results bit for bit.  stretch_path() chooses among them once for the
 * processor; the functions that take a path run the one they are given,
 * so that tests hold every path the build has against the plain one.
 */
#ifndef VARNEL_STRETCH_H
#define VARNEL_STRETCH_H

#include <cmath>

#include "zel.h"

/* The least and the greatest escaped value of a field, or of part of one. */
struct stretch_range {
	double least = INFINITY, greatest = -INFINITY;
};

/* The AVX-512 loops find the range as the AVX2 ones do and take the levels eight to a register. */
enum stretch_loops { stretch_plain, stretch_sse2, stretch_avx2, stretch_avx512 };

/* The loops this processor runs: the widest that the build has and the processor takes. */
stretch_loops stretch_path();

/* Whether the build has the loops p, and the processor takes them. */
bool stretch_has(stretch_loops p);

/*
 * The range of values[0] to values[n - 1] joined to r, interior points (of
 * value maxiter) and NaNs taking no part, found by the loops p.
 */
void stretch_widen(stretch_range *r, const double *values, int n, double maxiter, stretch_loops p);

/*
 * The grey levels of n values, by the loops p: escaped ones stretched
 * between least (black) and greatest (white) as floats, interior ones black.
 */
void stretch_levels(const double *values, int n, double maxiter, stretch_range r, unsigned char *levels,
                    stretch_loops p);

/* The range of the whole field, over the pool's threads, each taking a block of columns. */
stretch_range stretch_find_range(const zel *field);

/*
 * The image of the field stretched over r at columns i0 to i1 - 1 and rows
 * j0 to j1 - 1, into band, which holds whole rows of the image (one byte a
 * pixel, as wide as the field) from row j0 on: 1, or 0 when memory runs
 * out.  For tile_save_bands (bands.h).
 */
int stretch_columns(const zel *field, stretch_range r, int i0, int i1, int j0, int j1, unsigned char *band);

#endif
