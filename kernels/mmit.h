/*
 * The file of zel-to-mmit: the continuous iteration values of a field, row
 * by row from the top, as little-endian doubles after the width and the
 * height as little-endian int32.  The field's columns are turned into the
 * file's rows a band of rows at a time on the pool's threads, and each
 * thread writes the bands it makes at their place in the file, so no whole
 * output array is held.  A stream that cannot be written at any offset (a
 * pipe) gets a band from each thread at a time, in order.
 */
#ifndef VARNEL_MMIT_H
#define VARNEL_MMIT_H

#include "zel.h"

/*
 * The values of columns first to first + columns - 1 of rows j0 to j0 + n - 1
 * of the field, row after row, each row columns values long, into rows:
 * the value of point (first + c, j0 + t) at rows[t * columns + c].  Made
 * in the calling thread, on the widest vector path that wide.h lets through.
 */
void mmit_rows(const zel *field, int first, int columns, int j0, int n, double *rows);

/* The file of the field to path, through the safe output: 1 when it is in place. */
int mmit_save(const zel *field, const char *path);

#endif
