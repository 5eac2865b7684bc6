/*
 * The slope colourings point by point, as plainly as they are defined, for
 * the tests to hold the programs and their kernels against: the grey of
 * zel-pseudo-de and the pixel of zel-rainbow from a point's value and its
 * signed differences, the hue from the library's atan2 of the normalised
 * slope, and HSV to RGB by its table of sectors; and a field of values that
 * tells every rule apart, to hold them on.
 */
#ifndef VARNEL_TEST_MODEL_H
#define VARNEL_TEST_MODEL_H

#include "harness.h"

namespace model {

/*
 * A field of random values that tells the shortcuts of the tools and their
 * kernels from the direct computation: many distinct values over a wide
 * range, runs of equal values, interior points, NaNs, infinities and values
 * above maxiter.
 */
testkit::field random_field(int w, int h, unsigned seed);

/* The hue in turns of the slope (zx, zy): atan2 of the normalised slope over 2 pi. */
float hue(double zx, double zy);

void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue);

/* The grey level zel-pseudo-de gives a point of value n0 and differences zx, zy. */
int grey(double n0, double zx, double zy, double maxiter);

/* The three bytes zel-rainbow gives a point of value n0 and differences zx, zy. */
void pixel(double n0, double zx, double zy, double maxiter, int rgb[3]);

} // namespace model

#endif
