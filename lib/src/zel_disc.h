/*
 * Reading only the middle of a field: what a reader that samples within
 * the disc of diameter height around the frame centre needs (the frames of
 * an exponential map), for a little over half the reading of a 16:9 field.
 */
#ifndef VARNEL_ZEL_DISC_H
#define VARNEL_ZEL_DISC_H

#include <stdint.h>

#include "zel.h"

/*
 * The columns [*first, *end) of a width x height field that the disc of
 * diameter height around the frame centre touches: every (i, j) with
 * |i - width / 2| <= height / 2 rounds into them (with a column to spare on
 * each side), and so does every point zel_nearest_point clamps from there.
 */
void zel_disc_columns(int width, int height, int64_t *first, int64_t *end);

/*
 * zel_reload, except that from a regular file only the columns of
 * zel_disc_columns are read; the field's other points hold
 * whatever its memory held (zeros in fresh memory, else an earlier field's
 * values) and must not be read.  A stream is read whole.  Every check of a
 * whole read is made: a file too short for the field fails.
 */
zel *zel_reload_disc(zel *old, const char *filename);

#endif
