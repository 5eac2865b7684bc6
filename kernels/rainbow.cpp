/* zel-rainbow's colouring: the hue of a slope, HSV to RGB, and the column kernel. */

#include "check.h"

#include "rainbow.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grey.h"
#include "size.h"
#include "slope.h"
#include "turn.h"
#include "wide.h"

#ifdef WIDE_HAS_AVX512
#include <immintrin.h>
#endif

namespace {

const double pi = 3.141592653589793;

/*
 * atan2 for magnitudes between 2^-500 and 2^500 is computed here within a
 * relative 2^-47 of the exact angle.  The ratio r of the smaller to the
 * larger magnitude is reduced by the nearest c of 0, 1/8, ..., 1 to
 * u = (r - c) / (1 + r c), at most 1/16 in magnitude (a hair more where the
 * ratio's rounding picks the farther c), and atan(r) = atan(c) + atan(u),
 * the latter by its series to the term in u^11.  The octant then follows
 * from the signs and from which magnitude is the larger.
 */
struct eighths {
	double atan[9];
	eighths()
	{
		for (int k = 0; k <= 8; k++)
			atan[k] = std::atan(0.125 * k);
	}
};
const eighths atan_eighths;

const double tiny = 0x1p-500, huge = 0x1p500;

} // namespace

/*
 * The colouring below is compiled without keeping the floating-point
 * exception flags exact, which nothing reads and which no value depends
 * on; only so do its loops vectorise.  The field is read outside this
 * region, since functions compiled with other settings, zel_get among
 * them, would not be inlined into it.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

namespace {

/*
 * Hue in turns, saturation and value from 0 to 1; all in single precision.
 * The hue is an angle over 2 pi, so it lies within half a turn of 0 or is
 * not a number: h - floor(h) is h + 1 below 0 and h + 0 otherwise, which
 * turns a negative zero positive as the subtraction does.  The sector
 * number i = floor(h) follows from rounding to a whole number by adding and
 * taking away 2^23, which is exact from 0 to 6 and keeps a NaN.  The sector
 * is chosen by comparisons of i, so that a hue that is not a number, or one
 * that rounded up to 6, takes the last sector.  All of it is free of
 * branches.
 */
__attribute__((always_inline)) inline void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue)
{
	h = 6 * (h < 0 ? h + 1 : h + 0);
	float sector = (h + 0x1p23f) - 0x1p23f;
	sector = sector > h ? sector - 1 : sector;
	float f = h - sector;
	float p = v * (1 - s);
	float q = v * (1 - s * f);
	float t = v * (1 - s * (1 - f));
	float r = v, g = p, b = q;
	r = sector == 1 ? q : r;
	r = ((sector == 2) | (sector == 3)) ? p : r;
	r = sector == 4 ? t : r;
	g = sector == 0 ? t : g;
	g = ((sector == 1) | (sector == 2)) ? v : g;
	g = sector == 3 ? q : g;
	b = ((sector == 0) | (sector == 1)) ? p : b;
	b = sector == 2 ? t : b;
	b = ((sector == 3) | (sector == 4)) ? v : b;
	bool grey = s == 0;
	*red = grey ? v : r;
	*green = grey ? v : g;
	*blue = grey ? v : b;
}

/* Whether the fast angle serves for a slope of these magnitudes. */
inline bool moderate(double ax, double ay)
{
	return (ax > tiny) & (ax < huge) & (ay > tiny) & (ay < huge);
}

/* The eighth c = k / 8 nearest to the ratio of the smaller magnitude to the larger, as k. */
inline int eighth(double zx, double zy)
{
	double ax = std::fabs(zx), ay = std::fabs(zy);
	double num = ay < ax ? ay : ax, den = ay < ax ? ax : ay;
	double k = 8 * (num / den) + 0.5;
	/* Anything but a moderate slope yields 0 here and is decided elsewhere. */
	k = moderate(ax, ay) ? k : 0;
	return static_cast<int>(k);
}

/* eighth, but 9 for a slope that is not moderate (see eighths_by_permute). */
inline int spoilt_eighth(double zx, double zy)
{
	double ax = std::fabs(zx), ay = std::fabs(zy);
	double num = ay < ax ? ay : ax, den = ay < ax ? ax : ay;
	double k = 8 * (num / den) + 0.5;
	k = moderate(ax, ay) ? k : 9;
	return static_cast<int>(k);
}

/*
 * The hue in turns from the fast angle, given atan(k / 8); or a NaN where the
 * library must decide: where the hue and a margin far wider than the error
 * of this angle and of the library's atan2 do not round to the same float,
 * and for zero, tiny, huge or non-finite slopes.  Those last are told here
 * unless checked is false, where the caller has made atan_c a NaN for them
 * instead, which every step after keeps.
 */
template <bool checked = true>
inline float fast_hue(double zx, double zy, int k, double atan_c)
{
	double ax = std::fabs(zx), ay = std::fabs(zy);
	double num = ay < ax ? ay : ax, den = ay < ax ? ax : ay;
	double c = 0.125 * k;
	double u = (num - c * den) / (den + c * num);
	double u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
	double p = (1 - u2 * (1.0 / 3)) + u4 * ((1.0 / 5) - u2 * (1.0 / 7)) + u8 * ((1.0 / 9) - u2 * (1.0 / 11));
	double a = atan_c + u * p;
	bool steep = ay > ax, back = zx < 0;
	double base = steep ? pi / 2 : back ? pi : 0;
	double angle = std::copysign(base + (steep != back ? -a : a), zy);
	double h = angle * (1 / (2 * pi));
	double margin = std::fabs(h) * 0x1p-40;
	float f = static_cast<float>(h - margin);
	bool sure = f == static_cast<float>(h + margin);
	if constexpr (checked)
		sure &= moderate(ax, ay);
	return sure ? f : NAN;
}

/* The hue of a slope in turns, as the library computes it; z is the length of the normal. */
float exact_hue(double zx, double zy, double z)
{
	return static_cast<float>(std::atan2(zy / z, zx / z) / (2 * pi));
}

} // namespace

float rainbow_hue(double zx, double zy)
{
	int k = eighth(zx, zy);
	float hue = fast_hue(zx, zy, k, atan_eighths.atan[k]);
	if (hue != hue)
		hue = exact_hue(zx, zy, std::sqrt(slope_sum(zx, zy)));
	return hue;
}

void rainbow_hsv2rgb(float h, float s, float v, float *red, float *green, float *blue)
{
	hsv2rgb(h, s, v, red, green, blue);
}

/*
 * The steps over the rows go in a few loops that the compiler vectorises,
 * apart from the rare slopes whose hue the library decides: the first
 * holds the root, the reciprocal of the length and the ratio of the
 * eighth beside the differences that feed them, and is as fast as the
 * divider and the root unit; the angle follows in a loop of its own.  One
 * loop of all of it keeps more values live than the registers hold and
 * comes out slower.  The AVX-512 kernel looks the table up and makes the
 * levels by intrinsics, where the compiler's own code was long.
 */
namespace {

/*
 * atan(k / 8) for k from 0 to 8, from a copy a of the table: the entry is
 * picked by a tree of selections on the bits of k, which vectorises where
 * a look-up by index does not.  (A chain of selections on k the compiler
 * makes back into the look-up, or into one join of nine values that it
 * does not vectorise.)
 */
__attribute__((always_inline)) inline double atan_eighth(const eighths &a, int k)
{
	bool b0 = k & 1, b1 = k & 2, b2 = k & 4, b3 = k & 8;
	double p01 = b0 ? a.atan[1] : a.atan[0], p23 = b0 ? a.atan[3] : a.atan[2];
	double p45 = b0 ? a.atan[5] : a.atan[4], p67 = b0 ? a.atan[7] : a.atan[6];
	double q03 = b1 ? p23 : p01, q47 = b1 ? p67 : p45;
	double r07 = b2 ? q47 : q03;
	return b3 ? a.atan[8] : r07;
}

#ifdef WIDE_HAS_AVX512
/*
 * GCC 12's intrinsics start many results from a register left undefined
 * on purpose, which its flow analysis takes, with little optimisation (as
 * in the sanitizers' builds), for a value used uninitialised.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/*
 * With AVX-512 the table goes whole into two registers, and one permute
 * looks up eight entries.  Each k is from 0 to 9, so its bit 3 picks the
 * second register, which holds atan(1) and then a NaN for k = 9: that of
 * the slopes that are not moderate (spoilt_eighth), whose angle the NaN
 * spoils, so that the angle's loop need not tell them again.
 */
WIDE_AVX512 void eighths_by_permute(const eighths &a, const int *k, double *atan_c, int rows)
{
	__m512d low = _mm512_loadu_pd(a.atan), high = _mm512_setr_pd(a.atan[8], NAN, 0, 0, 0, 0, 0, 0);
	int t = 0;
	for (; t + 8 <= rows; t += 8) {
		__m512i index = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(k + t)));
		_mm512_storeu_pd(atan_c + t, _mm512_permutex2var_pd(low, index, high));
	}
	for (; t < rows; t++)
		atan_c[t] = k[t] < 9 ? a.atan[k[t]] : NAN;
}

/*
 * grey_level of n values, sixteen at a time: the same product, the bounds
 * by max and min, which give the second operand for a NaN as the
 * selections of grey_level do, and the same truncation.
 */
WIDE_AVX512 void levels_avx512(const float *grey, int n, unsigned char *levels)
{
	const __m512 scale = _mm512_set1_ps(255.0f), zero = _mm512_setzero_ps();
	int t = 0;
	for (; t + 16 <= n; t += 16) {
		__m512 v = _mm512_mul_ps(_mm512_loadu_ps(grey + t), scale);
		v = _mm512_min_ps(_mm512_max_ps(v, zero), scale);
		_mm_storeu_si128(reinterpret_cast<__m128i *>(levels + t), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(v)));
	}
	for (; t < n; t++)
		levels[t] = grey_level(grey[t]);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

/*
 * permute: whether the table is looked up by eighths_by_permute and the
 * levels made by levels_avx512, in the AVX-512 kernel alone.
 */
template <bool permute>
__attribute__((always_inline)) inline void colour_rows(const double *values, const double *across, double sign,
                                                       double below_sign, double maxiter, int rows, unsigned char *rgb,
                                                       size_t plane)
{
	double zx[rainbow_rows], zy[rainbow_rows], z[rainbow_rows];
	float hue[rainbow_rows], sat[rainbow_rows], val[rainbow_rows];
	float red[rainbow_rows], green[rainbow_rows], blue[rainbow_rows];
	int k[rainbow_rows];
	const double *n0 = values, *nx = across, *ny = values + 1;

	/*
	 * The differences, forwards; the last row's neighbour may lie the other
	 * way, and that row is done again after the loop.  (A sign chosen by
	 * the row in the loop splits it in two, the first part one row short of
	 * whole vectors.)
	 */
	auto first = [&](int t, double below) __attribute__((always_inline)) {
		zx[t] = slope_difference(n0[t], nx[t], sign);
		zy[t] = slope_difference(n0[t], ny[t], below);
		z[t] = std::sqrt(slope_sum(zx[t], zy[t]));
		/* An interior point is white: grey of value 1. */
		double zz = 1 / z[t];
		bool interior = n0[t] == maxiter;
		sat[t] = interior ? 0.0f : static_cast<float>(0.5 * zz);
		val[t] = interior ? 1.0f : static_cast<float>(zz);
		k[t] = permute ? spoilt_eighth(zx[t], zy[t]) : eighth(zx[t], zy[t]);
	};
	for (int t = 0; t < rows; t++)
		first(t, 1.0);
	first(rows - 1, below_sign);
	const eighths table = atan_eighths;
	if constexpr (permute) {
#ifdef WIDE_HAS_AVX512
		double atan_c[rainbow_rows];
		eighths_by_permute(table, k, atan_c, rows);
		for (int t = 0; t < rows; t++)
			hue[t] = fast_hue<false>(zx[t], zy[t], k[t], atan_c[t]);
#endif
	} else {
		for (int t = 0; t < rows; t++)
			hue[t] = fast_hue(zx[t], zy[t], k[t], atan_eighth(table, k[t]));
	}
	/* Whether any escaped point needs the library's angle: rarely, so first a pass that vectorises. */
	int undecided = 0;
	for (int t = 0; t < rows; t++)
		undecided |= (hue[t] != hue[t]) & (n0[t] != maxiter);
	if (undecided)
		for (int t = 0; t < rows; t++)
			if (hue[t] != hue[t] && n0[t] != maxiter)
				hue[t] = exact_hue(zx[t], zy[t], z[t]);

	for (int t = 0; t < rows; t++)
		hsv2rgb(hue[t], sat[t], val[t], &red[t], &green[t], &blue[t]);
	if constexpr (permute) {
#ifdef WIDE_HAS_AVX512
		levels_avx512(red, rows, rgb);
		levels_avx512(green, rows, rgb + plane);
		levels_avx512(blue, rows, rgb + 2 * plane);
#endif
	} else {
		for (int t = 0; t < rows; t++)
			rgb[t] = grey_level(red[t]);
		for (int t = 0; t < rows; t++)
			rgb[plane + static_cast<size_t>(t)] = grey_level(green[t]);
		for (int t = 0; t < rows; t++)
			rgb[2 * plane + static_cast<size_t>(t)] = grey_level(blue[t]);
	}
}

} // namespace

void rainbow_column_base(const double *values, const double *across, double sign, double below_sign, double maxiter,
                         int rows, unsigned char *rgb, size_t plane)
{
	assert(0 < rows && rows <= rainbow_rows);
	colour_rows<false>(values, across, sign, below_sign, maxiter, rows, rgb, plane);
}

/* The same kernel for processors with AVX2: the same colours, see wide.h. */
#ifdef WIDE_HAS_AVX2
WIDE_AVX2 static void column_avx2(const double *values, const double *across, double sign, double below_sign,
                                  double maxiter, int rows, unsigned char *rgb, size_t plane)
{
	colour_rows<false>(values, across, sign, below_sign, maxiter, rows, rgb, plane);
}
#endif

/*
 * And for AVX-512, where eight points go to a register: the per-point
 * arithmetic is most of zel-rainbow's time, and the widths double its pace
 * where the processor has full-width units.
 */
#ifdef WIDE_HAS_AVX512
WIDE_AVX512 static void column_avx512(const double *values, const double *across, double sign, double below_sign,
                                      double maxiter, int rows, unsigned char *rgb, size_t plane)
{
	colour_rows<true>(values, across, sign, below_sign, maxiter, rows, rgb, plane);
}
#endif

void rainbow_column_avx2(const double *values, const double *across, double sign, double below_sign, double maxiter,
                         int rows, unsigned char *rgb, size_t plane)
{
	assert(0 < rows && rows <= rainbow_rows);
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		column_avx2(values, across, sign, below_sign, maxiter, rows, rgb, plane);
		return;
	}
#endif
	colour_rows<false>(values, across, sign, below_sign, maxiter, rows, rgb, plane);
}

void rainbow_column(const double *values, const double *across, double sign, double below_sign, double maxiter,
                    int rows, unsigned char *rgb, size_t plane)
{
#ifdef WIDE_HAS_AVX512
	if (wide_avx512()) {
		assert(0 < rows && rows <= rainbow_rows);
		column_avx512(values, across, sign, below_sign, maxiter, rows, rgb, plane);
		return;
	}
#endif
	rainbow_column_avx2(values, across, sign, below_sign, maxiter, rows, rgb, plane);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

/*
 * Each piece of a column goes to the column kernel whole, in one call: the
 * bands (bands.h) are a few hundred rows high, and parts of a piece would
 * each pay the kernel's loops' starts and ends, a short last part mostly
 * nothing else.
 */
int rainbow_columns(const zel *field, int i0, int i1, int j0, int j1, unsigned char *band)
{
	assert(0 <= i0 && i0 <= i1 && i1 <= zel_width(field) && 0 <= j0 && j0 < j1 && j1 <= zel_height(field));
	double maxiter = zel_maxiter(field);
	/* A tile of three bytes a pixel stays small with pieces shorter than those of the grey kernels. */
	int rows = j1 - j0 < rainbow_rows ? j1 - j0 : rainbow_rows;
	slope_columns columns(field, rows);
	if (!columns.ok())
		return 0;
	return tile_image(zel_width(field), 3, i0, i1, j0, j1, rows, band,
	                  [&](int i, int j, int n, unsigned char *at, size_t plane) {
				  columns.move_to(i, j, n);
				  rainbow_column(columns.values, columns.across, columns.sign, columns.below_sign, maxiter,
			                         n, at, plane);
			  });
}
