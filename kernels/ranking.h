/*
 * The ranking of zel-histogram: every point below maxiter is shaded by the
 * position of its value in the table of all values below maxiter, in
 * ascending order (the number of entries below it, p of n), as the grey
 * value 1 - (1 - p / n)^(1 / density).  Interior points and NaNs are black;
 * values above maxiter come after every position and are white.
 */
#ifndef VARNEL_RANKING_H
#define VARNEL_RANKING_H

#include <cstddef>

#include "zel.h"

/*
 * The grey level of every point of the field with the given density (at
 * least 1), in a new array of width x height bytes in the field's order
 * (column after column, each from the top), or null when memory runs out or
 * the points are not the same at every read; the array is released with
 * big_free(levels, width * height).  It runs on the pool's threads, and
 * hands the field's points back as they are shaded
 * (zel_door::release_points).  Nothing outlives the call, so any number
 * of rankings can be made one after another or side by side.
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

/*
 * For tests: the points that may always be deferred to the shading, 65536
 * unless set (and a 32nd of the field's points when that is more).  Buckets
 * that hold more points than that are split and counted again, so a small
 * number makes small fields take the paths of large ones.
 */
extern size_t ranking_defer_least;

#endif
