/*
 * The ranking of zel-histogram: every point below maxiter is shaded by the
 * position of its value in the table of all values below maxiter, in
 * ascending order (the number of entries below it, p of n), as the grey
 * value 1 - (1 - p / n)^(1 / density).  Interior points and NaNs are black;
 * values above maxiter come after every position and are white.
 *
 * A ranking holds everything it needs; nothing outlives ranking_free, so
 * any number of rankings can be made one after another or side by side.
 */
#ifndef VARNEL_RANKING_H
#define VARNEL_RANKING_H

#include "pgm.h"
#include "zel.h"

struct ranking;

/*
 * The ranking of the values of the field with the given density (at least
 * 1), or null when memory runs out.
 */
ranking *ranking_create(const zel *field, double density);

/* The grey level of a value: the level of its position, or of interior, NaN or above maxiter. */
unsigned char ranking_level(const ranking *ranking, double value);

/* The grey levels of the points of columns i0 to i1 - 1 of the field it was made from, into image. */
void ranking_shade(const ranking *ranking, const zel *field, int i0, int i1, pgm *image);

void ranking_free(ranking *ranking);

/*
 * The grey level of every point of the field, as a ranking of the field
 * would shade it, in a new array of width x height bytes in the field's
 * order (column after column, each from the top), or null when memory runs
 * out or the points are not the same at every read; the array is released
 * with big_free(levels, width * height).  It runs on the pool's threads and
 * takes one pass less than ranking_create
 * and ranking_shade: the keys of the few buckets that ranking_create
 * gathers in a pass of their own are taken as the levels are made, and
 * their points shaded last.  The field's points are handed back as they
 * are shaded (zel_record::release_points).
 */
unsigned char *ranking_levels(const zel *field, double density);

/*
 * For tests: when set, called before each read of the field's points by
 * ranking_levels, with the number of the read from 0 (a sample, one or
 * more counts, and last the shading), so that a test can change the points
 * between reads as another program may change the file they are mapped
 * from.  Points that differ between reads make ranking_levels fail.
 */
extern void (*ranking_before_read)(const zel *field, int read);

#endif
