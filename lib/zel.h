/*
 * Field files: the iteration data of one rendered frame.
 *
 * A field holds, for every point (i, j) of a width x height frame, an
 * integer iteration count and a single-precision smoothing term, and for the
 * whole frame the iteration limit maxiter, the renderer's palette and one
 * further renderer setting (iterdiv).  The continuous iteration value of a
 * point is exactly maxiter for an interior point (count equal to maxiter) and
 * count + (1 - term) otherwise.
 *
 * The contract that every function below keeps:
 *
 * Results.  A function that returns a record returns null when it fails.
 * zel_write and zel_save return 1 on success and 0 on failure (so test them
 * as "if (!zel_save(...))", never against 0 as a success).  The library
 * prints nothing, whatever fails.
 *
 * errno.  When zel_load, zel_reload or zel_read fails, errno is the reason:
 *   the error of open(2) (ENOENT, EACCES, ...) when the file cannot be opened;
 *   EINVAL for bytes that no field file has: another magic, a width or height
 *          below 1, more than 2^31 - 1 points or no palette key;
 *   ENOMEM when memory for the field runs out;
 *   EIO for an input that ends before its field does (cut short, or empty),
 *          including a header whose arrays the rest of the file cannot hold,
 *          and for a file that changed while it was read into memory;
 *   the error of read(2) (EISDIR, EIO, ...) when reading fails.
 * After a success errno means nothing.  What zel_save, zel_write and the
 * other calls leave in errno is not promised.
 *
 * Ownership.  Every record that a function returns is the caller's, to be
 * released once with its free function (zel_free, zel_resampler_free), which
 * accepts null.  zel_reload takes old over and releases it whether or not it
 * succeeds.  Streams stay the caller's, open: zel_read and zel_write never
 * close them.  Arrays passed in (keys, points, values) stay the caller's;
 * zel_create copies the keys.
 *
 * Threads.  Any number of threads may read one field at once: every call
 * that takes a const zel * (the access and sampling calls, zel_write to
 * streams of their own, zel_alloc with the field as proto,
 * zel_resampler_create), as long as no thread changes or releases that
 * field meanwhile (zel_set, zel_reload of it, zel_free).  Different fields
 * are independent: threads may load, read, set and free fields of their own
 * at the same time.  Threads may also set different points of one field at
 * once, while no thread reads it.  A resampler serves one thread at a time.
 * zel_save (and pgm_save) may run in one thread at a time only.
 *
 * What a load does to the process.  A field loaded from a regular file is
 * read through a mapping of the file; while any such field lives, a SIGBUS
 * handler of the library stands in front of the program's own: it takes
 * only the faults of a mapping whose file was cut (those points then read
 * as count 0 and term 0, so zel_get gives 1) and passes every other SIGBUS
 * to the handler that was there before (which may be SIG_DFL or SIG_IGN,
 * with or without SA_SIGINFO).  When the last mapped field is freed, that
 * handler is put back, unless the program installed another one meanwhile,
 * which it then keeps (and the library's guard is gone with it).  Once a
 * fault of a cut file was taken, zel_save and pgm_save publish nothing
 * (and return 0) for the rest of the process, since the lost points may be
 * in what they write.  They also refuse while a loaded field's file differs
 * from what it was when it was opened (its size, or its modification or
 * status-change time); a save of the process's own over that file is no
 * such change.  No
 * call leaves a thread running: a read that is split over threads (of a
 * file that cannot be mapped) ends them before it returns, and with the
 * environment variable VARNEL_THREADS=1 every call runs in the calling
 * thread alone.
 *
 * Preconditions.  Each function names what it requires of its arguments;
 * besides, every record pointer must be one the library returned and has
 * not released, and may be null only where a function says so.  A broken
 * precondition is checked in every build, never turned into a result: the
 * library writes an assertion message to the standard error stream and
 * calls abort(3), so the process ends on SIGABRT (exit status 134 in the
 * shell) unless it catches that signal.
 */
#ifndef VARNEL_ZEL_H
#define VARNEL_ZEL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One palette key: red, green and blue, 0 to 255 each. */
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
 * minor * 100 + patch.  A library runs the programs built against a header
 * of the same major version and of its own minor version or an earlier one.
 * Until the first major version (major 0), minor versions may differ in
 * their calls.
 */
#define VARNEL_VERSION_MAJOR 0
#define VARNEL_VERSION_MINOR 1
#define VARNEL_VERSION_PATCH 0
#define VARNEL_VERSION_NUMBER (VARNEL_VERSION_MAJOR * 10000 + VARNEL_VERSION_MINOR * 100 + VARNEL_VERSION_PATCH)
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
 * count 0 and term 0, and the library's programs then refuse to publish
 * their output.
 * A field read from a stream that is not a regular file has its points in
 * memory of its own.
 *
 * zel_load reads the field file filename ("-" for the standard input, read
 * through a descriptor of its own).  It returns the field, or null with
 * errno set as above.  Bytes after the field are ignored.
 */
zel *zel_load(const char *filename);
/*
 * zel_free(old) and then zel_load(filename), except that the new field takes
 * over the memory of old (which may be null) when it has as many points, so
 * that a sequence of fields of one size is read without handing memory back
 * and asking for it again.  old is released in every case, and on failure
 * errno is set as for zel_load.
 */
zel *zel_reload(zel *old, const char *filename);
/*
 * The field at the position of in (not null), which is left just after the
 * field's last byte, so that a stream of several fields is read one call a
 * field.  Null with errno set as above on failure; the stream's position is
 * then unspecified, and a caller that goes on reads from wherever it was
 * left.  At the end of the stream the call fails with EIO, as for a field
 * cut short; a caller that reads a stream of fields tells the two apart by
 * looking for a byte first (getc, then ungetc).
 */
zel *zel_read(FILE *in);
/*
 * Writes the field file of zel to out (not null): 1 when every byte was
 * handed to the stream, else 0.  The stream is not flushed; a write that
 * fails only when it is (fflush, fclose) is for the caller to see there.
 */
int zel_write(const zel *zel, FILE *out);
/*
 * Writes the field file of zel to filename through a temporary file that
 * replaces it only once complete ("-" is the standard output): 1 on
 * success; 0 with the file left as it was when anything fails, and also
 * when a field file mapped by this process was cut meanwhile (whose lost
 * points might be in the output).  While a temporary has a name, SIGHUP,
 * SIGINT, SIGTERM and SIGXFSZ are caught (where the program left them at
 * their default) to remove it before the signal ends the program.
 */
int zel_save(const zel *zel, const char *filename);
/* Releases zel and everything it holds; null is accepted. */
void zel_free(zel *zel);

/*
 * Access.  The settings as the file has them.  zel_get is the continuous
 * iteration value of point (i, j), 0 <= i < width, 0 <= j < height; an
 * escaped point (count other than maxiter) whose term is a NaN reads as NaN.
 */
int zel_width(const zel *zel);
int zel_height(const zel *zel);
double zel_maxiter(const zel *zel);
/* The renderer's setting iterdiv, and the number of palette keys. */
int zel_iterdiv(const zel *zel);
int zel_parts(const zel *zel);
/* Palette key k, in the file's order, 0 <= k < zel_parts(zel). */
colour zel_key(const zel *zel, int k);
double zel_get(const zel *zel, int i, int j);

/*
 * zel_get at n points at once: values[k] is the value of the point whose
 * index into the column-major arrays, j + i * height, is points[k].  Every
 * index must lie inside the field; n >= 0, and points and values may be
 * null only for n of 0.  Points far apart in memory cost least here, since
 * the reads of many of them are kept in flight together.
 */
void zel_get_points(const zel *zel, const int32_t *points, int n, double *values);

/*
 * zel_get down a column: values[t] is the value of point (i, j + t), for t
 * from 0 to n - 1.  The points must lie inside the field (n >= 0, values
 * null only for n of 0).  The field's arrays are column-major, so this is
 * the cheapest way to read many points.
 */
void zel_get_column(const zel *zel, int i, int j, int n, double *values);

/*
 * Sampling at fractional coordinates: the nearest point (halves rounded
 * away from zero), bilinear interpolation of the four points around (i, j),
 * and the uniform Catmull-Rom spline through the sixteen around it.  Every
 * index is clamped into the field.  The coordinates must be numbers that an int holds once rounded
 * (not NaN, within -2^31 and 2^31 - 1): that is not checked.
 */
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
 * memory runs out; zel_create also for parts below 1.  keys (not null)
 * holds parts keys, which zel_create copies.
 */
zel *zel_alloc(const zel *proto, int width, int height);
zel *zel_create(int width, int height, int maxiter, int iterdiv, int parts, const colour *keys);

/*
 * Stores a continuous iteration value at point (i, j), 0 <= i < width,
 * 0 <= j < height, as the file keeps it: a value at or above maxiter as
 * interior (count maxiter, term 1); any other as its floor (at least
 * -2^31, so -infinity and values below that keep count -2^31) and the term
 * 1 - (n - floor), computed in double precision and rounded once to single,
 * which zel_get reads back as the floor plus 1 - term; a NaN as count 0 and
 * a NaN term, which reads back as NaN (where maxiter is not 0; a field of
 * maxiter 0 reads it as interior).
 */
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
 * memory runs out; the input must outlive the resampler, unchanged.
 * zel_resampler_column returns the height values of output column i
 * (0 <= i < width), which the resampler owns, valid until the next call on
 * it or its release.  zel_resampler_free accepts null.
 */
typedef struct zel_resampler zel_resampler;
zel_resampler *zel_resampler_create(const zel *in, int width, int height);
const double *zel_resampler_column(zel_resampler *r, int i);
void zel_resampler_free(zel_resampler *r);

#ifdef __cplusplus
}
#endif

#endif
