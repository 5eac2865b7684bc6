/*
 * The programs' computations point by point, as plainly as they are
 * defined, for the tests and the fuzz targets to hold the programs and their
 * kernels against: the grey level of a grey value; the grey of
 * zel-pseudo-de and the pixel of zel-rainbow from a point's value and its
 * signed differences, the hue from the library's atan2 of the normalised
 * slope, and HSV to RGB by its table of sectors; whole images of
 * zel-histogram and zel-rainbow; the bicubic resampling of zel-resize and
 * the way a field stores a value; the strip of zel-expmap; the paths that a
 * frame list names; and a field of values that tells every rule apart, to
 * hold them on.
 *
 * Nothing here uses the library or the kernels, apart from random_field,
 * which the test kit writes (model_field.cpp).
 */
#ifndef VARNEL_TEST_MODEL_H
#define VARNEL_TEST_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace model {

/*
 * A field of random values that tells the shortcuts of the tools and their
 * kernels from the direct computation: many distinct values over a wide
 * range, runs of equal values, interior points, NaNs, infinities and values
 * above maxiter.
 */
testkit::field random_field(int w, int h, unsigned seed);

/* The grey level of a grey value: 255 g in single precision, held within 0 and 255 (NaN 0), truncated. */
int level(float g);

/* The hue in turns of the slope (zx, zy): atan2 of the normalised slope over 2 pi. */
float hue(double zx, double zy);

void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue);

/* The grey level zel-pseudo-de gives a point of value n0 and differences zx, zy. */
int grey(double n0, double zx, double zy, double maxiter);

/* The three bytes zel-rainbow gives a point of value n0 and differences zx, zy. */
void pixel(double n0, double zx, double zy, double maxiter, int rgb[3]);

/* The continuous iteration value of a stored count and smoothing term. */
double value(int32_t count, float term, int32_t maxiter);

/* The values of a field, column by column as in the file: point (i, j) is v[j + i * height]. */
struct values {
	int width = 0, height = 0;
	double maxiter = 0;
	std::vector<double> v;
	double at(int i, int j) const { return v[static_cast<size_t>(j) + static_cast<size_t>(i) * static_cast<size_t>(height)]; }
};

/* The values of a field file of the test kit. */
values values_of(const testkit::field &f);

/*
 * zel-stretch's image, row by row: an escaped value v (not maxiter) gets the
 * grey of (v - least) / (greatest - least), least and greatest taken over
 * the escaped values that are numbers; interior points are black.
 */
std::vector<unsigned char> stretch(const values &f);

/*
 * zel-pseudo-de's image, row by row: the grey of each point's differences
 * to the right and downwards, in the last column or row backwards and
 * negated, and in a field one point wide or high to the point itself.
 */
std::vector<unsigned char> pseudo_de(const values &f);

/*
 * zel-histogram's image, row by row: a value below maxiter gets the grey of
 * the number p of values below maxiter that are less than it, out of all n
 * of them, 1 - (1 - p / n)^(1 / density); a value above maxiter that of
 * p = n; interior points and NaNs are black.
 */
std::vector<unsigned char> histogram(const values &f, double density);

/*
 * zel-rainbow's image, row by row, three bytes a pixel: the differences go
 * to the right and downwards, in the last column or row backwards and
 * negated, and in a field one point wide or high to the point itself,
 * negated.
 */
std::vector<unsigned char> rainbow(const values &f);

/*
 * zel-stretch's range of values: the least and the greatest that are
 * neither maxiter nor NaN, or +infinity and -infinity when there are none.
 */
void stretch_range(const std::vector<double> &v, double maxiter, double *least, double *greatest);

/*
 * zel-stretch's grey levels of values in the range least to greatest: the
 * level of (v - least) / (greatest - least) in single precision, black for
 * maxiter.
 */
std::vector<unsigned char> stretch(const std::vector<double> &v, double maxiter, double least, double greatest);

/* The Catmull-Rom segment at t, every product of its matrix taken in turn. */
double cubic(double t, double a, double b, double c, double d);

/* The bicubic sample of the field at (x, y), the four column kernels first; indices clamped. */
double cubic_sample(const values &f, double x, double y);

/* zel-resize's values: point (i, j) samples (i * iwidth / width, j * iheight / height). */
values resize(const values &f, int width, int height);

/*
 * The count and smoothing term that a field stores for a value: interior at
 * or above maxiter; else the floor and 1 - the fraction, in single
 * precision; the least count for a value below its range; and count 0 with
 * the standard quiet NaN for a NaN, whatever NaN it was.
 */
void split(double n, int32_t maxiter, int32_t *count, float *term);

/*
 * The shape of zel-expmap's strip for fields of the given height: the
 * samples per row and the rows per field; false when that height gives no
 * strip.
 */
bool strip_shape(int height, int *circumference, int *radius);

/* Row n (0 to radius - 1) of a field of the strip: nearest points on its circle. */
std::vector<double> strip_row(const values &f, int circumference, int radius, int n);

/* The line of the strip shaded from row1 against the row before it, row0; maxiter is row1's. */
std::vector<unsigned char> strip_line(const std::vector<double> &row0, const std::vector<double> &row1,
                                      double maxiter);

/* zel-expmap's strip of the fields, deepest first, row by row; empty when they give no strip. */
std::vector<unsigned char> strip(const std::vector<values> &fields);

/*
 * The paths that a frame list names, in order, up to where it ends: it is
 * read in pieces that end after a line feed or at 3999 bytes, whichever
 * comes first; a piece's path ends at its first NUL, loses one line feed at
 * its end and then one carriage return; an empty path or the end of the
 * bytes ends the list.
 */
std::vector<std::string> frame_list(const std::string &bytes);

} // namespace model

#endif
