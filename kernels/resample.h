/*
 * The resized field of zel-resize, written as it is computed.
 */
#ifndef VARNEL_RESAMPLE_H
#define VARNEL_RESAMPLE_H

#include "zel.h"

/*
 * Writes to path (as zel_save does, through the safe output) the field of
 * width x height points whose point (i, j) is zel_resampler_column(r, i)[j]
 * of a resampler of in, stored as zel_set stores it, with the palette,
 * iterdiv and maxiter of in.  The points are computed on the threads of the
 * pool in bands of whole output columns (or of a piece of one column, for a
 * tall output), and each band goes to the file as soon as it is made, so no
 * array of the whole output is held where the output can be written at any
 * offset (a regular file).  Elsewhere (a pipe) the smoothing terms are held
 * until the counts, which come first in the file, have been written.  The
 * bytes are the same in every case and for every number of threads.
 *
 * Returns 1 on success; 0, with nothing written, for a width or height
 * below 1 or more than 2^31 - 1 points, and 0 when memory runs out or the
 * output fails.
 */
int resample_save(const zel *in, int width, int height, const char *path);

#endif
