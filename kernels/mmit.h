/*
 * The file of zel-to-mmit: the continuous iteration values of a field, row
 * by row from the top, as little-endian doubles after the width and the
 * height as little-endian int32.  The field's columns are turned into the
 * file's rows a chunk at a time on the pool's threads, and each chunk is
 * written as soon as it is made, so no whole output array is held.
 */
#ifndef VARNEL_MMIT_H
#define VARNEL_MMIT_H

#include "zel.h"

/*
 * The values of columns first to first + columns - 1 of rows j0 to j0 + n - 1
 * of the field, row after row, each row columns values long, into chunk:
 * the value of point (first + c, j0 + t) at chunk[t * columns + c].  Made
 * on the pool's threads, a few columns each.
 */
void mmit_rows(const zel *field, int first, int columns, int j0, int n, double *chunk);

/* The file of the field to path, through the safe output: 1 when it is in place. */
int mmit_save(const zel *field, const char *path);

#endif
