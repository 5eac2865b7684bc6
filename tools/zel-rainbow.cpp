/* zel-rainbow: colour by the slope of the values, hue from its direction. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "out.h"
#include "pgm.h"
#include "size.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel rainbow slope colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.ppm\n", progname);
}

static const double pi = 3.141592653589793;

/* Hue in turns, saturation and value from 0 to 1; all in single precision. */
static void hsv2rgb(float h, float s, float v, float *red, float *grn, float *blu)
{
	if (s == 0) {
		*red = *grn = *blu = v;
		return;
	}
	h = 6 * (h - std::floor(h));
	float i = std::floor(h);
	float f = h - i;
	float p = v * (1 - s);
	float q = v * (1 - s * f);
	float t = v * (1 - s * (1 - f));
	/*
	 * The sector picks each channel from v, t, p and q.  A hue that is not
	 * a number, or one that rounded up to 6, takes the last sector.
	 */
	int ii = i >= 0 && i < 5 ? static_cast<int>(i) : 5;
	static const unsigned char rs[6] = { 0, 3, 2, 2, 1, 0 };
	static const unsigned char gs[6] = { 1, 0, 0, 3, 2, 2 };
	static const unsigned char bs[6] = { 2, 2, 1, 0, 0, 3 };
	const float c[4] = { v, t, p, q };
	*red = c[rs[ii]];
	*grn = c[gs[ii]];
	*blu = c[bs[ii]];
}

/*
 * atan2(y, x) for x and y between 2^-500 and 2^500 in magnitude, within a
 * relative 2^-47 of the exact angle.  The ratio r of the smaller to the
 * larger magnitude is reduced by the nearest c of 0, 1/8, ..., 1 to
 * u = (r - c) / (1 + r c), at most 1/16 in magnitude, and
 * atan(r) = atan(c) + atan(u), the latter by its series to the term in
 * u^11.  The octant then follows from the signs and from which magnitude
 * is the larger, without branches.
 */
static double atan_eighths[9];

static double fast_atan2(double y, double x)
{
	double ax = std::fabs(x), ay = std::fabs(y);
	double num = ay < ax ? ay : ax, den = ay < ax ? ax : ay;
	double n16 = 16 * num;
	int k = 0;
	for (int t = 1; t < 16; t += 2)
		k += n16 > t * den;
	double c = 0.125 * k;
	double u = (num - c * den) / (den + c * num);
	double u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
	double p = (1 - u2 * (1.0 / 3)) + u4 * ((1.0 / 5) - u2 * (1.0 / 7)) + u8 * ((1.0 / 9) - u2 * (1.0 / 11));
	double a = atan_eighths[k] + u * p;
	static const double base[4] = { 0, pi / 2, pi, pi / 2 };
	static const double sign[4] = { 1, -1, -1, 1 };
	int octant = (ay > ax) + 2 * (x < 0);
	return std::copysign(base[octant] + sign[octant] * a, y);
}

/*
 * The hue of a slope in turns, as float(atan2(zy / z, zx / z) / (2 pi)).
 * Where the fast angle and a margin far wider than its error and that of
 * the library's atan2 round to the same float, that float is the hue; else
 * (and for zero, tiny, huge or non-finite slopes) the library decides.
 */
static float hue_of(double zx, double zy, double z)
{
	double ax = std::fabs(zx), ay = std::fabs(zy);
	const double lo = 0x1p-500, hi = 0x1p500;
	if (ax > lo && ax < hi && ay > lo && ay < hi) {
		double h = fast_atan2(zy, zx) * (1 / (2 * pi));
		double margin = std::fabs(h) * 0x1p-40;
		float f = static_cast<float>(h - margin);
		if (f == static_cast<float>(h + margin))
			return f;
	}
	return static_cast<float>(std::atan2(zy / z, zx / z) / (2 * pi));
}

/*
 * The colour of a point of value n0 whose horizontal and vertical
 * neighbours have the values nx and ny, the differences signed by sx and
 * sy, stored as three bytes at rgb.  (zx, zy) is the slope towards
 * increasing column and row; the sign is applied as a double, so that a
 * backward difference of zero is a negative zero and turns the hue by half.
 */
static void rainbow(double n0, double nx, double ny, int sx, int sy, double maxiter, unsigned char *rgb)
{
	float r = 1, g = 1, b = 1;
	if (n0 != maxiter) {
		double zx = sx * (nx - n0);
		double zy = sy * (ny - n0);
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		zz /= z;
		float hue = hue_of(zx, zy, z);
		double sat = 0.5 * zz;
		double val = zz;
		hsv2rgb(hue, static_cast<float>(sat), static_cast<float>(val), &r, &g, &b);
	}
	rgb[0] = pgm_level(r);
	rgb[1] = pgm_level(g);
	rgb[2] = pgm_level(b);
}

/* The values of rows lo to hi - 1 of column i. */
static void segment(const zel *field, int i, int lo, int hi, double *values)
{
	for (int j = lo; j < hi; j++)
		values[j - lo] = zel_get(field, i, j);
}

static const int band = 4096;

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

	size_t bytes, vbytes;
	unsigned char *pixels = nullptr;
	double *values = nullptr;
	if (size_array(width, height, 3, &bytes) && size_array(band + 2, 2, sizeof *values, &vbytes)) {
		pixels = static_cast<unsigned char *>(malloc(bytes));
		values = static_cast<double *>(malloc(vbytes));
	}
	if (pixels == nullptr || values == nullptr) {
		free(pixels);
		free(values);
		zel_free(field);
		return 1;
	}
	for (int k = 0; k <= 8; k++)
		atan_eighths[k] = std::atan(0.125 * k);

	/*
	 * The neighbours are the point to the right and the one below, in the
	 * last column the one to the left and in the last row the one above,
	 * whose differences are negated.  In a field one point wide or high
	 * the point stands in for the missing neighbour.  The image is made in
	 * bands of rows, column by column within a band; the values of each
	 * column's part of the band, with a row more above and below, are read
	 * once and kept beside those of the column the points take their
	 * horizontal neighbours from.
	 */
	for (int j0 = 0; j0 < height; j0 += band) {
		int j1 = height - j0 > band ? j0 + band : height;
		int lo = j0 > 0 ? j0 - 1 : 0, hi = j1 < height ? j1 + 1 : height;
		double *cur = values, *next = values + band + 2;
		segment(field, 0, lo, hi, cur);
		for (int i = 0; i < width; i++) {
			const double *across = cur;
			if (i + 1 < width) {
				segment(field, i + 1, lo, hi, next);
				across = next;
			} else if (i > 0) {
				across = next; /* still column i - 1 */
			}
			double sx = i + 1 < width ? 1 : -1;
			double zx[band], zy[band], zz[band], zr[band];
			float hue[band];
			int m = j1 - j0;
			for (int t = 0; t < m; t++) {
				int j = j0 + t;
				int jy = j + 1 < height ? j + 1 : j > 0 ? j - 1 : j;
				double sy = j + 1 < height ? 1 : -1;
				double n0 = cur[j - lo];
				zx[t] = sx * (across[j - lo] - n0);
				zy[t] = sy * (cur[jy - lo] - n0);
				double z = std::sqrt(zx[t] * zx[t] + zy[t] * zy[t] + 1);
				zr[t] = z;
				zz[t] = 1 / z;
			}
			for (int t = 0; t < m; t++)
				hue[t] = hue_of(zx[t], zy[t], zr[t]);
			for (int t = 0; t < m; t++) {
				int j = j0 + t;
				float r = 1, g = 1, b = 1;
				if (cur[j - lo] != maxiter)
					hsv2rgb(hue[t], static_cast<float>(0.5 * zz[t]), static_cast<float>(zz[t]), &r, &g, &b);
				unsigned char *rgb = pixels + 3 * (static_cast<size_t>(i) + static_cast<size_t>(width) * static_cast<size_t>(j));
				rgb[0] = pgm_level(r);
				rgb[1] = pgm_level(g);
				rgb[2] = pgm_level(b);
			}
			std::swap(cur, next);
		}
	}
	free(values);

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
