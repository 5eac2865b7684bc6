/*
 * zel-rainbow against a plain point-by-point model on fields of random raw
 * counts and smoothing terms: NaNs, infinities, huge and tiny terms, counts
 * at the integer limits, interior points and escaped points worth exactly
 * maxiter, neighbours equal to the point (zero differences, negated in the
 * last row and column), neighbours one float step away, and slopes with a
 * hair of a second component, whose hues lie next to a quarter turn or a
 * hair below 0.  The model takes the hue from the library's atan2 of the
 * normalised slope, so every short cut the tool takes must agree with it to
 * the last bit of every byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "harness.h"

using testkit::field;

namespace {

const double pi = 3.141592653589793;

void model_hsv2rgb(float h, float s, float v, float *red, float *grn, float *blu)
{
	float r, g, b;
	if (s == 0) {
		r = g = b = v;
	} else {
		h = 6 * (h - std::floor(h));
		float i = std::floor(h);
		float f = h - i;
		float p = v * (1 - s);
		float q = v * (1 - s * f);
		float t = v * (1 - s * (1 - f));
		int ii = i >= 0 && i <= 6 ? static_cast<int>(i) : 6;
		switch (ii) {
		case 0: r = v; g = t; b = p; break;
		case 1: r = q; g = v; b = p; break;
		case 2: r = p; g = v; b = t; break;
		case 3: r = p; g = q; b = v; break;
		case 4: r = t; g = p; b = v; break;
		default: r = v; g = p; b = q; break;
		}
	}
	*red = r;
	*grn = g;
	*blu = b;
}

int model_level(float c)
{
	return static_cast<int>(std::fmin(std::fmax(255 * c, 0.0f), 255.0f));
}

double value(const field &f, int i, int j)
{
	size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * f.height;
	if (f.counts[k] == f.maxiter)
		return f.maxiter;
	return f.counts[k] + (1 - static_cast<double>(f.trans[k]));
}

/* The three bytes of point (i, j); a missing neighbour is the point itself. */
void model_pixel(const field &f, int i, int j, int rgb[3])
{
	int ix = i + 1, sx = 1, jy = j + 1, sy = 1;
	if (ix == f.width) {
		ix = i > 0 ? i - 1 : i;
		sx = -1;
	}
	if (jy == f.height) {
		jy = j > 0 ? j - 1 : j;
		sy = -1;
	}
	float r = 1, g = 1, b = 1;
	double n0 = value(f, i, j);
	if (n0 != f.maxiter) {
		double zx = sx * (value(f, ix, j) - n0);
		double zy = sy * (value(f, i, jy) - n0);
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		zx /= z;
		zy /= z;
		zz /= z;
		double hue = std::atan2(zy, zx) / (2 * pi);
		model_hsv2rgb(static_cast<float>(hue), static_cast<float>(0.5 * zz), static_cast<float>(zz), &r, &g, &b);
	}
	rgb[0] = model_level(r);
	rgb[1] = model_level(g);
	rgb[2] = model_level(b);
}

field stress_field(int w, int h, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
	auto unit = [&]() { return static_cast<double>(rng() >> 11) * 0x1p-53; };
	const float inf = std::numeric_limits<float>::infinity();
	const float nan = std::numeric_limits<float>::quiet_NaN();
	field f(w, h, 1000);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			int32_t count = 500 + below(5);
			float term = static_cast<float>(unit());
			switch (below(40)) {
			case 0: count = f.maxiter; term = static_cast<float>(10 * unit() - 5); break;
			case 1: count = f.maxiter - 1; term = 0; break;
			case 2: term = nan; break;
			case 3: term = below(2) ? inf : -inf; break;
			case 4: term = (below(2) ? 1 : -1) * std::ldexp(1.0f + static_cast<float>(unit()), below(127)); break;
			case 5: count = below(2) ? INT32_MAX : INT32_MIN; break;
			case 6: count = static_cast<int32_t>(rng()); break;
			case 7: term = std::ldexp(1.0f + static_cast<float>(unit()), -below(140)); break;
			case 8: count = f.maxiter; term = nan; break;
			default: break;
			}
			f.set(i, j, count, term);
		}
	/* Copies and near copies of neighbours, and slopes that are nearly straight along one axis. */
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * h;
			int ni = i + 1 < w ? i + 1 : i > 0 ? i - 1 : i;
			int nj = j + 1 < h ? j + 1 : j > 0 ? j - 1 : j;
			size_t kx = static_cast<size_t>(j) + static_cast<size_t>(ni) * h;
			size_t ky = static_cast<size_t>(nj) + static_cast<size_t>(i) * h;
			float away = below(2) ? inf : -inf;
			switch (below(10)) {
			case 0: f.counts[k] = f.counts[kx]; f.trans[k] = f.trans[kx]; break;
			case 1: f.counts[k] = f.counts[ky]; f.trans[k] = f.trans[ky]; break;
			case 2: f.counts[k] = f.counts[kx]; f.trans[k] = std::nextafter(f.trans[kx], away); break;
			case 3: f.counts[k] = f.counts[ky]; f.trans[k] = std::nextafter(f.trans[ky], away); break;
			case 4:
				if (k != kx && k != ky) {
					f.counts[k] = f.counts[ky] = 500;
					f.trans[k] = 0.5f;
					f.counts[kx] = 500 + (below(2) ? 1 : -1) * (1 + below(100000));
					f.trans[kx] = 0.5f;
					f.trans[ky] = std::nextafter(0.5f, away);
					if (below(2)) {
						std::swap(f.counts[kx], f.counts[ky]);
						std::swap(f.trans[kx], f.trans[ky]);
					}
				}
				break;
			default: break;
			}
		}
	return f;
}

TEST(RainbowStress, EveryByteMatchesThePointByPointModel)
{
	/* Sizes with one row or column, the smallest ones, odd ones, and ones past a tile and a chunk of rows. */
	const struct {
		int w, h;
	} sizes[] = { { 1, 1 }, { 1, 5 }, { 5, 1 }, { 2, 2 }, { 7, 3 }, { 3, 7 }, { 33, 1 }, { 1, 300 }, { 67, 259 }, { 400, 300 } };
	testkit::tempdir dir;
	uint64_t seed = 1;
	for (const auto &size : sizes) {
		field f = stress_field(size.w, size.h, seed++);
		f.save(dir / "in.zel");
		testkit::result r = testkit::run({ testkit::program("zel-rainbow"), dir / "in.zel", dir / "out.ppm" });
		ASSERT_EQ(r.status, 0) << size.w << "x" << size.h;
		testkit::image im = testkit::parse_image(testkit::slurp(dir / "out.ppm"));
		ASSERT_EQ(im.width, size.w);
		ASSERT_EQ(im.height, size.h);
		int wrong = 0;
		for (int j = 0; j < size.h; j++)
			for (int i = 0; i < size.w; i++) {
				int want[3];
				model_pixel(f, i, j, want);
				for (int c = 0; c < 3; c++)
					if (im.at(i, j, c) != want[c] && wrong++ < 5)
						ADD_FAILURE() << size.w << "x" << size.h << " point (" << i << ", " << j << ") channel " << c
						              << ": " << im.at(i, j, c) << ", want " << want[c];
			}
		EXPECT_EQ(wrong, 0) << size.w << "x" << size.h;
	}
}

} // namespace
