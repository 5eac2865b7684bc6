/*
 * Shading by the slope of the surface of values, shared by zel-pseudo-de,
 * zel-rainbow and zel-expmap.
 *
 * The slope at a point is taken from its differences to two neighbours: in
 * a field, the point to the right and the point below, or in the last
 * column or row the point before with the difference negated (the slope
 * stays the one towards growing column and row), and in a field one point
 * wide or high the point itself.  (zx, zy, 1) is then the surface normal,
 * and the slope grey 1 / sqrt(zx * zx + zy * zy + 1) the cosine of its angle
 * to the viewing axis: 1 where the surface is flat, falling towards 0 as it
 * steepens.
 *
 * The inline helpers are always inlined, so that they join the loops of the
 * kernels that use them whatever options those are compiled with.
 */
#ifndef VARNEL_SLOPE_H
#define VARNEL_SLOPE_H

#include <bit>
#include <cmath>
#include <cstdint>

#include "pgm.h"
#include "zel.h"

#define SLOPE_INLINE __attribute__((always_inline)) inline

/* The neighbour that a point takes its difference towards. */
struct slope_neighbour {
	int index;   /* of the neighbour */
	double sign; /* of the difference: 1 forwards, -1 backwards */
};

/* The neighbour of index k among n (a column, or a row) by the rule above. */
SLOPE_INLINE slope_neighbour slope_neighbour_of(int k, int n)
{
	if (k + 1 < n)
		return { k + 1, 1.0 };
	return { k > 0 ? k - 1 : k, -1.0 };
}

/*
 * The difference from a point of value n0 towards a neighbour of value
 * across, signed.  The sign is applied as a double, so that a backward
 * difference of zero is a negative zero, which turns a hue by half a turn.
 */
SLOPE_INLINE double slope_difference(double n0, double across, double sign)
{
	return sign * (across - n0);
}

/* zx * zx + zy * zy + 1, the squared length of the normal. */
SLOPE_INLINE double slope_sum(double zx, double zy)
{
	double zz = 1;
	return zx * zx + zy * zy + zz * zz;
}

/* The slope grey of a squared normal length: 1 / sqrt(sum). */
SLOPE_INLINE float slope_grey(double sum)
{
	double zz = 1;
	double z = std::sqrt(sum);
	return static_cast<float>(zz / z);
}

/*
 * The values of a piece of a column of a field, rows j0 to j0 + n - 1,
 * beside the same rows of the column its points take their horizontal
 * differences towards, and with the vertical neighbour of the piece's last
 * row.  Moving through the columns in increasing order over one range of
 * rows reads each of them once; the memory is two pieces of the longest
 * length asked for at the start, whatever the field's height.
 */
class slope_columns {
public:
	/* For pieces of at most rows rows. */
	slope_columns(const zel *field, int rows);
	~slope_columns();
	slope_columns(const slope_columns &) = delete;
	slope_columns &operator=(const slope_columns &) = delete;

	/* False when memory ran out; nothing else may be used then. */
	bool ok() const { return memory != nullptr; }

	/* Makes rows j0 to j0 + n - 1 of column i current (1 <= n <= rows): values, across and the signs below. */
	void move_to(int i, int j0, int n);

	/*
	 * Of the current piece, n + 1 values: those of its rows, then that of
	 * the vertical neighbour of its last row (the row after it, or in the
	 * field's last row the row before, or the row itself in a field one
	 * point high).
	 */
	const double *values = nullptr;
	const double *across = nullptr; /* of the same rows of the column of the horizontal neighbours */
	double sign = 1;                /* of the horizontal differences */
	double below_sign = 1;          /* of the vertical difference of the last row */

private:
	int hold(int column, int keep);

	const zel *field;
	int width, height, rows;
	int first = -1, count = 0; /* the rows held */
	double *memory = nullptr;
	double *slot[2] = {};
	int held[2] = { -1, -1 };
};

/*
 * The grey levels of zel-pseudo-de for the n rows of a piece of a column
 * (see slope_columns), one byte each into levels.  Only the squares of the
 * differences enter, so their signs are left out.  An interior point
 * (value maxiter) is white.
 */
void slope_grey_piece(const double *values, const double *across, int n, double maxiter, unsigned char *levels);

/*
 * slope_grey_piece at most as wide as AVX2, and for the base instruction
 * set alone; for comparing the paths.
 */
void slope_grey_piece_avx2(const double *values, const double *across, int n, double maxiter, unsigned char *levels);
void slope_grey_piece_base(const double *values, const double *across, int n, double maxiter, unsigned char *levels);

/*
 * zel-pseudo-de's image at columns i0 to i1 - 1 and rows j0 to j1 - 1 of
 * the field, into band, which holds whole rows of an image as wide as the
 * field from row j0 on: 1, or 0 when memory runs out.  The rows next to
 * the band are read from the field as neighbours, so the bands of
 * tile_save_bands (bands.h) join into the image made whole.
 */
int slope_grey_columns(const zel *field, int i0, int i1, int j0, int j1, unsigned char *band);

/* The most rows that one piece of a column holds in the column kernels. */
const int slope_piece_rows = 2048;

/*
 * The grey level of a squared normal length, pgm_level(slope_grey(sum)), by
 * a table.  The level never grows with the sum, since the square root, the
 * quotient, the conversion to float, the product, the bounds and the
 * truncation all keep the order of their arguments.  Sums from 1 up to 2^16
 * are split into buckets by their exponent and top eight mantissa bits; a
 * bucket spans at most 1/256 of its lowest sum, and the sums where the level
 * steps down lie at least (256 / 255)^2 apart, so at most one step falls
 * inside a bucket.  Each entry of the table holds the level at the bottom of
 * its bucket above the low 44 bits of the largest sum of the bucket that
 * still has it: the sums of a bucket share their upper bits, and positive
 * doubles are in the order of their bits, so comparing the low bits
 * compares the sums.  Sums from 2^16 up have level 0 (255 / 256 truncates
 * to 0), and so does a NaN, of either sign: they take the last entry, whose
 * low bits no sum exceeds.  A sum is never below 1.
 */
class slope_levels {
public:
	slope_levels();

	/* The bits of a sum below those that choose its bucket, and the first bucket's, of 1. */
	static constexpr int low_bits = 44;
	static constexpr uint64_t low = (uint64_t{ 1 } << low_bits) - 1;
	static constexpr uint64_t one = std::bit_cast<uint64_t>(1.0) >> low_bits;
	/* The buckets; entry[buckets] is that of every sum from 2^16 up and of NaN. */
	static constexpr int buckets = 16 << 8;

	/* The entry of the bucket of a sum of those bits. */
	static SLOPE_INLINE uint64_t bucket(uint64_t bits)
	{
		uint64_t q = (bits >> low_bits) - one;
		return q < buckets ? q : buckets;
	}

	SLOPE_INLINE unsigned char operator()(double sum) const
	{
		uint64_t bits = std::bit_cast<uint64_t>(sum);
		uint64_t e = entry[bucket(bits)];
		return static_cast<unsigned char>((e >> low_bits) - ((bits & low) > (e & low)));
	}

	uint64_t entry[buckets + 1];
};

/*
 * Pixels k0 to k1 - 1 of a line of zel-expmap's strip, shaded from row1
 * against the row before it, row0, both of circumference samples: the
 * differences go to the next sample along the circle (wrapping round at
 * the end) and to the same angle one row further in.  Samples of row1 at or
 * above maxiter are white.
 */
void slope_grey_line(const slope_levels &level, const double *row0, const double *row1, double maxiter,
                     int circumference, int k0, int k1, unsigned char *pixels);

#endif
