/*
 * The door of the kernels into the field library: what a computation over
 * a field's points needs beyond zel.h, and nothing of the record itself.
 * The point arrays and the release of their pages, the reading of only the
 * middle of a field, the value of a point and its split into a count and a
 * term, the sections of the field file around its point arrays, and the
 * resampler a band of points at a time.  Internal: not installed, and
 * given to the kernels (and the tests) alone.
 */
#ifndef VARNEL_ZEL_DOOR_H
#define VARNEL_ZEL_DOOR_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zel.h"

/*
 * The elements of the point arrays.  A field read by mapping its file has
 * them where the file has them, at any byte offset, so they are loaded and
 * stored as the unaligned values these types name.
 */
typedef int32_t point_count __attribute__((aligned(1)));
typedef float point_term __attribute__((aligned(1)));

namespace zel_door {

/* The counts and the smoothing terms of a field, column after column: point (i, j) at j + i * height. */
const point_count *counts(const zel *z);
const point_term *terms(const zel *z);

/* The continuous iteration value of a point of this count and smoothing term. */
inline double point_value(int32_t count, float term, int32_t maxiter)
{
	if (count == maxiter)
		return maxiter;
	return count + (1 - static_cast<double>(term));
}

/*
 * The count and smoothing term that a field stores for the value v, as
 * zel_set stores it: point_value gives v back within the term's precision.
 */
inline void split_value(double v, int32_t maxiter, int32_t *count, float *term)
{
	if (v >= maxiter) {
		*count = maxiter;
		*term = 1.0f;
	} else if (v >= std::numeric_limits<int32_t>::min()) {
		/* The floor from the truncation, which fits since v < maxiter. */
		int32_t t = static_cast<int32_t>(v);
		double floor = t > v ? t - 1.0 : t;
		*count = static_cast<int32_t>(t - (t > v));
		*term = static_cast<float>(1 - (v - floor));
	} else {
		/* A NaN keeps count 0 and a NaN term, so it reads back as NaN. */
		int32_t c = std::isnan(v) ? 0 : std::numeric_limits<int32_t>::min();
		*count = c;
		*term = static_cast<float>(1 - (v - c));
	}
}

/*
 * Tells that the points first to end - 1 of z will not be read for a while,
 * or not again: where they lie in a mapping of the file in which nothing has
 * been stored, the memory of the pages they fill is handed back, and a later
 * read takes them from the file again.  Other points, and fields read into
 * memory, are left as they are.
 */
void release_points(const zel *z, size_t first, size_t end);

/*
 * Maps the pages that hold the points first to end - 1 of z in, where z
 * lies in a mapping of its file, ahead of reads of them: in one call where
 * the system allows, else by reading a byte of every page.  A pass that
 * meets the pages first otherwise stops for a fault every few pages, and
 * one that reads a point here and there (a sample) on every page.  Only a
 * hint: it reads and changes nothing of the points, and does nothing for a
 * field read into memory.
 */
void populate_points(const zel *z, size_t first, size_t end);

/*
 * populate_points over every point of z, 2 MiB of each array at a time on
 * the pool's threads: threads that meet the same pages first at the same
 * time would otherwise wait for each other at the page tables.
 */
void populate_field(const zel *z);

/*
 * Asks for the points of rows j to j + n - 1 of column i of z (at most the
 * first prefetch_most of them) to be brought into the caches, for a read of
 * them that follows shortly.  A field made a band of rows at a time is read
 * in short pieces of many columns, each too short for the processor to see
 * the run and fetch ahead by itself, so each piece would begin with misses
 * all the way to memory.  Only a hint: it reads and changes nothing.
 */
const int prefetch_most = 1024;
void prefetch_column(const zel *z, int i, int j, int n);

/*
 * The sections of a field file around its two point arrays, in the file's
 * byte order: the head before the counts ("ZEL", the width and the height)
 * and the middle between the counts and the terms (iterdiv, the palette
 * and maxiter of like).  zel_write writes a field so; a writer of points
 * made elsewhere writes these around them.
 */
std::vector<unsigned char> file_head(int width, int height);
std::vector<unsigned char> file_middle(const zel *like);

/*
 * The resampler of zel_resampler_column a band at a time, for a writer
 * that makes bands on several threads: a band_sampler holds one thread's
 * work space (and keeps the plan of the last band's rows for a next band of
 * the same rows), and resample_band stores the counts and terms (as
 * split_value splits them) of the output columns c0 to c1 - 1, rows r0 to
 * r1 - 1, of in resampled onto width x height points, column after column
 * of r1 - r0 points.  band_sampler_create returns null when memory runs
 * out; band_sampler_free accepts null.
 */
struct band_sampler;
band_sampler *band_sampler_create();
void band_sampler_free(band_sampler *s);
void resample_band(band_sampler *s, const zel *in, int width, int height, int c0, int c1, int r0, int r1,
                   int32_t *counts, float *terms);

} // namespace zel_door

/*
 * Reading only the middle of a field: what a reader that samples within
 * the disc of diameter height around the frame centre needs (the frames of
 * an exponential map), for a little over half the reading of a 16:9 field.
 *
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
