/*
 * The rainbow slope colouring of zel-rainbow: the hue tells the direction
 * in which the value rises, saturation and value fall as the slope
 * steepens, and interior points are white.
 *
 * The hue of a slope (zx, zy) is atan2(zy / z, zx / z) / (2 pi) in turns,
 * z = sqrt(zx * zx + zy * zy + 1), from -0.5 to 0.5 and measured from the
 * direction of growing column towards that of growing row; the saturation
 * is 0.5 / z and the value 1 / z.
 */
#ifndef VARNEL_RAINBOW_H
#define VARNEL_RAINBOW_H

#include <cstddef>

#include "zel.h"

/*
 * The hue of the slope (zx, zy) as the column kernel finds it: from the
 * fast angle where that rounds surely to the float of the formula above,
 * else from the library's atan2.
 */
float rainbow_hue(double zx, double zy);

/* HSV (hue in turns, saturation and value from 0 to 1) to red, green and blue from 0 to 1. */
void rainbow_hsv2rgb(float h, float s, float v, float *red, float *green, float *blue);

/* The most rows one call of rainbow_column colours; a column goes in pieces of this many. */
const int rainbow_rows = 512;

/*
 * Colours the rows of a piece of a column (see slope_columns in slope.h),
 * at most rainbow_rows of them: values holds rows + 1 values, those of the
 * rows and then of the vertical neighbour of the last row, whose difference
 * has the sign below_sign; across holds the horizontal neighbours, whose
 * differences have the sign sign.  Stores the red of each pixel at rgb
 * plus its row in the piece, its green plane bytes further on and its blue
 * twice as far: a channel at a time, so that the bytes go a vector at a
 * time (see tile_image in turn.h).
 */
void rainbow_column(const double *values, const double *across, double sign, double below_sign, double maxiter,
                    int rows, unsigned char *rgb, size_t plane);

/*
 * rainbow_column compiled for the base instruction set alone, which it uses
 * itself where the processor lacks wider vectors; for comparing the two.
 */
void rainbow_column_base(const double *values, const double *across, double sign, double below_sign, double maxiter,
                         int rows, unsigned char *rgb, size_t plane);

/*
 * rainbow_column at most as wide as AVX2, or the base where the processor
 * lacks it; for comparing with the widest path.
 */
void rainbow_column_avx2(const double *values, const double *across, double sign, double below_sign, double maxiter,
                         int rows, unsigned char *rgb, size_t plane);

/*
 * The pixels of columns i0 to i1 - 1 and rows j0 to j1 - 1 of the field,
 * three bytes each, into band, which holds whole rows of an image as wide
 * as the field from row j0 on: 1, or 0 when memory runs out.  As
 * slope_grey_columns, it reads the rows next to the band as neighbours.
 */
int rainbow_columns(const zel *field, int i0, int i1, int j0, int j1, unsigned char *band);

#endif
