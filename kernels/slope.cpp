/* Preconditions are checked in every build, as the library's are. */
#undef NDEBUG
#include <cassert>

#include "slope.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "grey.h"
#include "size.h"

slope_columns::slope_columns(const zel *of)
	: field(of), width(zel_width(of)), height(zel_height(of))
{
	size_t bytes;
	if (size_array(height, 2, sizeof(double), &bytes))
		memory = static_cast<double *>(malloc(bytes));
	slot[0] = memory;
	slot[1] = memory + (memory != nullptr ? height : 0);
}

slope_columns::~slope_columns()
{
	free(memory);
}

/* The slot that holds column, reading it into the slot that does not hold keep. */
int slope_columns::hold(int column, int keep)
{
	for (int s = 0; s < 2; s++)
		if (held[s] == column)
			return s;
	int s = held[0] == keep ? 1 : 0;
	zel_get_column(field, column, 0, height, slot[s]);
	held[s] = column;
	return s;
}

void slope_columns::move_to(int i)
{
	assert(ok());
	assert(0 <= i && i < width);
	slope_neighbour right = slope_neighbour_of(i, width);
	int current = hold(i, right.index);
	int beside = hold(right.index, i);
	values = slot[current];
	across = slot[beside];
	sign = right.sign;
}

int slope_grey_columns(const zel *field, int i0, int i1, pgm *image)
{
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	slope_columns columns(field);
	if (!columns.ok())
		return 0;
	/*
	 * Each pixel is stored as it is made: stores a row apart fall in pages
	 * of their own, and many of them in a row stall the processor.
	 */
	for (int i = i0; i < i1; i++) {
		columns.move_to(i);
		/* Held apart from columns, which the stores of bytes might alias. */
		const double *values = columns.values, *across = columns.across;
		for (int j = 0; j < height; j++)
			pgm_setf(image, i, j, slope_grey_point(values, across, height, maxiter, j));
	}
	return 1;
}

slope_levels::slope_levels()
{
	auto level_of = [](uint64_t bits) { return grey_level(slope_grey(std::bit_cast<double>(bits))); };
	for (int q = 0; q < buckets; q++) {
		uint64_t lo = (one + static_cast<uint64_t>(q)) << 44;
		uint64_t hi = lo + ((uint64_t{ 1 } << 44) - 1);
		int top = level_of(lo);
		int bottom = level_of(hi);
		assert(top - bottom <= 1);
		/* The last sum of the bucket at the top level, between lo and hi. */
		while (top != bottom && hi - lo > 1) {
			uint64_t mid = lo + (hi - lo) / 2;
			if (level_of(mid) == top)
				lo = mid;
			else
				hi = mid;
		}
		level[q] = static_cast<unsigned char>(top);
		last[q] = std::bit_cast<double>(top != bottom ? lo : hi);
	}
	level[buckets] = 0;
	last[buckets] = HUGE_VAL;
}

/* The pixel at angle k of row1, with next the next angle. */
static SLOPE_INLINE unsigned char line_pixel(const slope_levels &level, const double *row0, const double *row1,
                                             double maxiter, int k, int next)
{
	double n0 = row1[k];
	double zx = row1[next] - n0;
	double zy = row0[k] - n0;
	unsigned char escaped = level(slope_sum(zx, zy));
	return n0 >= maxiter ? 255 : escaped;
}

void slope_grey_line(const slope_levels &level, const double *row0, const double *row1, double maxiter,
                     int circumference, int k0, int k1, unsigned char *pixels)
{
	assert(0 <= k0 && k0 <= k1 && k1 <= circumference);
	/* The last angle's next one is angle 0. */
	int unwrapped = k1 < circumference ? k1 : circumference - 1;
	for (int k = k0; k < unwrapped; k++)
		pixels[k] = line_pixel(level, row0, row1, maxiter, k, k + 1);
	if (unwrapped < k1 && unwrapped >= k0)
		pixels[unwrapped] = line_pixel(level, row0, row1, maxiter, unwrapped, 0);
}
