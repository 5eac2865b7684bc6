/*
 * Field files: the iteration data of one rendered frame.
 *
 * A field holds, for every point (i, j) of a width x height frame, an
 * integer iteration count and a single-precision smoothing term, and for the
 * whole frame the iteration limit maxiter, the renderer's palette and one
 * further renderer setting (iterdiv).  The continuous iteration value of a
 * point is exactly maxiter for an interior point (count equal to maxiter) and
 * count + (1 - term) otherwise.
 */
#ifndef VARNEL_ZEL_H
#define VARNEL_ZEL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One palette key. */
typedef struct colour {
	unsigned char r, g, b;
} colour;

/* In C++ the tag names the record; a typedef there would be hidden by every parameter of that name. */
#ifdef __cplusplus
struct zel;
#else
typedef struct zel zel;
#endif

/*
 * The version of this header, and zel_version() that of the library the
 * program runs with, both as VARNEL_VERSION_NUMBER counts: major * 10000 +
 * minor * 100 + patch.  Libraries of one major version take the programs
 * built against any of them.
 */
#define VARNEL_VERSION_MAJOR 0
#define VARNEL_VERSION_MINOR 1
#define VARNEL_VERSION_PATCH 0
#define VARNEL_VERSION_NUMBER \
	(VARNEL_VERSION_MAJOR * 10000 + VARNEL_VERSION_MINOR * 100 + VARNEL_VERSION_PATCH)
int zel_version(void);

/*
 * The point arrays of a field, for reading every point without a call for
 * each: zel_counts gives the width * height iteration counts (32-bit signed
 * integers) and zel_terms the smoothing terms (single-precision floats),
 * both in the host's byte order and column-major, point (i, j) being
 * element j + i * height.  A field read by mapping its file has them where
 * the file has them, at any byte offset, so they are read with memcpy or as
 * unaligned values, never through an int32_t or float pointer.  They stay
 * valid, and show every zel_set, until the field is freed or reloaded.
 */
const void *zel_counts(const zel *zel);
const void *zel_terms(const zel *zel);

/*
 * Reading and writing.  A field read from a regular file (by name, or a
 * stream on one) on a little-endian host keeps its points in a private
 * mapping of the file until it is freed: changes through zel_set stay in
 * the field.  Should the file be cut meanwhile, the lost points read as
 * zeros, and the library's programs then refuse to publish their output.
 * A field read from a stream that is not a regular file has its points in
 * memory of its own.
 */
zel *zel_load(const char *filename);
/*
 * zel_free(old) and then zel_load(filename), except that the new field takes
 * over the memory of old (which may be null) when it has as many points, so
 * that a sequence of fields of one size is read without handing memory back
 * and asking for it again.  old is released in every case.
 */
zel *zel_reload(zel *old, const char *filename);
zel *zel_read(FILE *in);
int zel_write(const zel *zel, FILE *out);
int zel_save(const zel *zel, const char *filename);
void zel_free(zel *zel);

/* Access. */
int zel_width(const zel *zel);
int zel_height(const zel *zel);
double zel_maxiter(const zel *zel);
/* The renderer's setting iterdiv, and the number of palette keys. */
int zel_iterdiv(const zel *zel);
int zel_parts(const zel *zel);
double zel_get(const zel *zel, int i, int j);

/*
 * zel_get at n points at once: values[k] is the value of the point whose
 * index into the column-major arrays, j + i * height, is points[k].  Every
 * index must lie inside the field.  Points far apart in memory cost least
 * here, since the reads of many of them are kept in flight together.
 */
void zel_get_points(const zel *zel, const int32_t *points, int n, double *values);

/*
 * zel_get down a column: values[t] is the value of point (i, j + t), for t
 * from 0 to n - 1.  The points must lie inside the field.  The field's
 * arrays are column-major, so this is the cheapest way to read many points.
 */
void zel_get_column(const zel *zel, int i, int j, int n, double *values);

/* Sampling at fractional coordinates; every index is clamped into the field. */
double zel_get_nearest(const zel *zel, double i, double j);
/* The index j + i * height of the point that zel_get_nearest reads at (i, j). */
int32_t zel_nearest_point(const zel *zel, double i, double j);
double zel_get_linear(const zel *zel, double i, double j);
double zel_get_cubic(const zel *zel, double i, double j);

/*
 * Creation.  zel_alloc makes a blank field of the given size with the
 * palette, iterdiv and maxiter of proto; zel_create makes one from those
 * settings directly.  Every point starts at count 0 and term 0.  Both return
 * null for a width or height below 1, more than 2^31 - 1 points, or when
 * memory runs out.
 */
zel *zel_alloc(const zel *proto, int width, int height);
zel *zel_create(int width, int height, int maxiter, int iterdiv, int parts,
                const colour *keys);

/* Stores a continuous iteration value at one point; see zel_get. */
void zel_set(zel *zel, int i, int j, double n);

/*
 * Bicubic resampling onto a width x height grid, a column at a time.  Output
 * point (i, j) lies at input coordinates (i * sx, j * sy), where sx is the
 * input's width / width and sy its height / height in double precision, and
 * its value is exactly zel_get_cubic(in, i * sx, j * sy), bit for bit, except
 * that every NaN is the standard quiet NaN.  (Where several NaNs meet, which
 * of them an operation passes on is up to the compiler, not the source, so
 * only the one NaN keeps a resized field the same from build to build.)
 * Neighbouring output columns share the vertical kernels of the input columns
 * they have in common, so columns taken in increasing order cost least.
 *
 * zel_resampler_create returns null for a width or height below 1 or when
 * memory runs out; the input must outlive the resampler.
 * zel_resampler_column returns the height values of output column i
 * (0 <= i < width), valid until the next call.
 */
typedef struct zel_resampler zel_resampler;
zel_resampler *zel_resampler_create(const zel *in, int width, int height);
const double *zel_resampler_column(zel_resampler *r, int i);
void zel_resampler_free(zel_resampler *r);

#ifdef __cplusplus
}
#endif

#endif
