/*
 * The slope colourings point by point, as plainly as they are defined, for
 * the tests to hold the programs and their kernels against: the grey of
 * zel-pseudo-de and the pixel of zel-rainbow from a point's value and its
 * signed differences, the hue from the library's atan2 of the normalised
 * slope, and HSV to RGB by its table of sectors.
 */
#ifndef VARNEL_TEST_MODEL_H
#define VARNEL_TEST_MODEL_H

namespace model {

/* The hue in turns of the slope (zx, zy): atan2 of the normalised slope over 2 pi. */
float hue(double zx, double zy);

void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue);

/* The grey level zel-pseudo-de gives a point of value n0 and differences zx, zy. */
int grey(double n0, double zx, double zy, double maxiter);

/* The three bytes zel-rainbow gives a point of value n0 and differences zx, zy. */
void pixel(double n0, double zx, double zy, double maxiter, int rgb[3]);

} // namespace model

#endif
