/* zel-rainbow: colour by the slope of the values, hue from its direction. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "out.h"
#include "size.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel rainbow slope colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.ppm\n", progname);
}

static const double pi = 3.141592653589793;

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
__attribute__((always_inline)) static inline void hsv2rgb(float h, float s, float v, float *red, float *grn, float *blu)
{
	h = 6 * (h < 0 ? h + 1 : h + 0);
	float i = (h + 0x1p23f) - 0x1p23f;
	i = i > h ? i - 1 : i;
	float f = h - i;
	float p = v * (1 - s);
	float q = v * (1 - s * f);
	float t = v * (1 - s * (1 - f));
	float r = v, g = p, b = q;
	r = i == 1 ? q : r;
	r = ((i == 2) | (i == 3)) ? p : r;
	r = i == 4 ? t : r;
	g = i == 0 ? t : g;
	g = ((i == 1) | (i == 2)) ? v : g;
	g = i == 3 ? q : g;
	b = ((i == 0) | (i == 1)) ? p : b;
	b = i == 2 ? t : b;
	b = ((i == 3) | (i == 4)) ? v : b;
	bool grey = s == 0;
	*red = grey ? v : r;
	*grn = grey ? v : g;
	*blu = grey ? v : b;
}

/*
 * atan2 for magnitudes between 2^-500 and 2^500 is computed here within a
 * relative 2^-47 of the exact angle.  The ratio r of the smaller to the
 * larger magnitude is reduced by the nearest c of 0, 1/8, ..., 1 to
 * u = (r - c) / (1 + r c), at most 1/16 in magnitude (a hair more where the
 * ratio's rounding picks the farther c), and atan(r) = atan(c) + atan(u),
 * the latter by its series to the term in u^11.  The octant then follows
 * from the signs and from which magnitude is the larger.
 */
static double atan_eighths[9];

static const double tiny = 0x1p-500, huge = 0x1p500;

/* Whether the fast angle serves for a slope of these magnitudes. */
static inline bool moderate(double ax, double ay)
{
	return (ax > tiny) & (ax < huge) & (ay > tiny) & (ay < huge);
}

/* The eighth c = k / 8 nearest to the ratio of the smaller magnitude to the larger, as k. */
static inline int eighth(double zx, double zy)
{
	double ax = std::fabs(zx), ay = std::fabs(zy);
	double num = ay < ax ? ay : ax, den = ay < ax ? ax : ay;
	double k = 8 * (num / den) + 0.5;
	/* Anything but a moderate slope yields 0 here and is decided elsewhere. */
	k = moderate(ax, ay) ? k : 0;
	return static_cast<int>(k);
}

/*
 * The hue in turns from the fast angle, given atan(k / 8); or a NaN where the
 * library must decide: where the hue and a margin far wider than the error
 * of this angle and of the library's atan2 do not round to the same float,
 * and for zero, tiny, huge or non-finite slopes.
 */
static inline float fast_hue(double zx, double zy, int k, double atan_c)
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
	bool sure = moderate(ax, ay) & (f == static_cast<float>(h + margin));
	return sure ? f : NAN;
}

/* The hue of a slope in turns, as the library computes it. */
static float exact_hue(double zx, double zy, double z)
{
	return static_cast<float>(std::atan2(zy / z, zx / z) / (2 * pi));
}

/* The grey level of a channel, as pgm_level makes it, written out so that it vectorises. */
static inline unsigned char level(float c)
{
	float v = c * 255.0f;
	v = v > 0.0f ? v : 0.0f;
	v = v < 255.0f ? v : 255.0f;
	return static_cast<unsigned char>(static_cast<int>(v));
}

/*
 * The square roots of m values in place.  The library's sqrt may have to
 * set errno, which keeps the compiler from doing two at a time; the
 * instruction gives the same correctly rounded roots.
 */
static void roots(double *x, int m)
{
	int t = 0;
#ifdef __SSE2__
	for (; t + 2 <= m; t += 2)
		_mm_storeu_pd(x + t, _mm_sqrt_pd(_mm_loadu_pd(x + t)));
#endif
	for (; t < m; t++)
		x[t] = std::sqrt(x[t]);
}

static const int chunk = 256;

/* The number of columns coloured before their pixels go to the image. */
static const int tile_width = 32;

/*
 * Colours rows j0 to j0 + m - 1 of one column, whose values are col, the
 * values of its horizontal neighbours across and the differences towards
 * them signed by sx, storing each pixel's three bytes at rgb plus stride
 * times the row.  The vertical neighbour is the point below, in the last
 * row the one above with the difference negated, and in a field one point
 * high the point itself.  Each step over the rows is a loop of its own
 * that the compiler can vectorise, apart from the table look-up and the
 * rare slopes whose hue the library decides.
 */
static void rainbow(const double *col, const double *across, double sx, int height, double maxiter, int j0, int m,
                    unsigned char *rgb, size_t stride)
{
	double zx[chunk], zy[chunk], z[chunk], ac[chunk];
	float hue[chunk], sat[chunk], val[chunk], r[chunk], g[chunk], b[chunk];
	int k[chunk];
	unsigned char r8[chunk], g8[chunk], b8[chunk];
	const double *n0 = col + j0, *nx = across + j0, *ny = col + j0 + 1;

	/* The forward differences; the sign is applied as a double, so a backward difference of zero is a negative zero. */
	int mv = j0 + m < height ? m : m - 1;
	for (int t = 0; t < m; t++)
		zx[t] = sx * (nx[t] - n0[t]);
	for (int t = 0; t < mv; t++)
		zy[t] = ny[t] - n0[t];
	if (mv < m) {
		int j = height - 1, jy = j > 0 ? j - 1 : j;
		zy[mv] = -1.0 * (col[jy] - col[j]);
	}

	for (int t = 0; t < m; t++)
		z[t] = zx[t] * zx[t] + zy[t] * zy[t] + 1;
	roots(z, m);
	/* An interior point is white: grey of value 1. */
	for (int t = 0; t < m; t++) {
		double zz = 1 / z[t];
		bool interior = n0[t] == maxiter;
		sat[t] = interior ? 0.0f : static_cast<float>(0.5 * zz);
		val[t] = interior ? 1.0f : static_cast<float>(zz);
		k[t] = eighth(zx[t], zy[t]);
	}
	for (int t = 0; t < m; t++)
		ac[t] = atan_eighths[k[t]];
	for (int t = 0; t < m; t++)
		hue[t] = fast_hue(zx[t], zy[t], k[t], ac[t]);
	for (int t = 0; t < m; t++)
		if (hue[t] != hue[t] && n0[t] != maxiter)
			hue[t] = exact_hue(zx[t], zy[t], z[t]);

	for (int t = 0; t < m; t++)
		hsv2rgb(hue[t], sat[t], val[t], &r[t], &g[t], &b[t]);
	for (int t = 0; t < m; t++) {
		r8[t] = level(r[t]);
		g8[t] = level(g[t]);
		b8[t] = level(b[t]);
	}
	for (int t = 0; t < m; t++) {
		unsigned char *p = rgb + stride * static_cast<size_t>(j0 + t);
		p[0] = r8[t];
		p[1] = g8[t];
		p[2] = b8[t];
	}
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

/* The values of column i. */
static void column(const zel *field, int i, int height, double *values)
{
	for (int j = 0; j < height; j++)
		values[j] = zel_get(field, i, j);
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		usage(argc > 0 ? argv[0] : "zel-rainbow");
		return 1;
	}
	zel *field = zel_load(argv[1]);
	if (field == nullptr)
		return 1;
	int width = zel_width(field);
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);

	size_t bytes, vbytes, tbytes;
	unsigned char *pixels = nullptr, *tile = nullptr;
	double *values = nullptr;
	if (size_array(width, height, 3, &bytes) && size_array(height, 2, sizeof *values, &vbytes) &&
	    size_array(height, 3 * tile_width, 1, &tbytes)) {
		pixels = static_cast<unsigned char *>(malloc(bytes));
		values = static_cast<double *>(malloc(vbytes));
		tile = static_cast<unsigned char *>(malloc(tbytes));
	}
	if (pixels == nullptr || values == nullptr || tile == nullptr) {
		free(pixels);
		free(values);
		free(tile);
		zel_free(field);
		return 1;
	}
	for (int k = 0; k <= 8; k++)
		atan_eighths[k] = std::atan(0.125 * k);

	/*
	 * The horizontal neighbour is the point to the right, in the last
	 * column the one to the left with the difference negated, and in a
	 * field one point wide the point itself.  The image is made column by
	 * column; each column's values are read once and kept beside those of
	 * the column its points take their horizontal neighbours from.  The
	 * pixels of a few columns go to a tile first, whose rows are then
	 * copied to the image whole: a column's pixels straight into the image
	 * would each fall in a page of their own.
	 */
	double *cur = values, *next = values + height;
	column(field, 0, height, cur);
	size_t row = 3 * static_cast<size_t>(width), trow = 3 * static_cast<size_t>(tile_width);
	for (int i0 = 0; i0 < width; i0 += tile_width) {
		int n = width - i0 < tile_width ? width - i0 : tile_width;
		for (int i = i0; i < i0 + n; i++) {
			const double *across = cur;
			if (i + 1 < width) {
				column(field, i + 1, height, next);
				across = next;
			} else if (i > 0) {
				across = next; /* still column i - 1 */
			}
			double sx = i + 1 < width ? 1 : -1;
			for (int j0 = 0; j0 < height; j0 += chunk) {
				int m = height - j0 < chunk ? height - j0 : chunk;
				rainbow(cur, across, sx, height, maxiter, j0, m, tile + 3 * static_cast<size_t>(i - i0), trow);
			}
			std::swap(cur, next);
		}
		for (int j = 0; j < height; j++)
			memcpy(pixels + row * static_cast<size_t>(j) + 3 * static_cast<size_t>(i0), tile + trow * static_cast<size_t>(j),
			       3 * static_cast<size_t>(n));
	}
	free(values);
	free(tile);

	int ok = 0;
	outfile *out = out_open(argv[2]);
	if (out != nullptr) {
		FILE *fp = out_stream(out);
		if (fprintf(fp, "P6\n%d %d\n255\n", width, height) > 0 && fwrite(pixels, 1, bytes, fp) == bytes)
			ok = out_close(out);
		else
			out_discard(out);
	}
	free(pixels);
	zel_free(field);
	return ok ? 0 : 1;
}
