#include "model.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "pgm.h"

namespace model {

namespace {

const double pi = 3.141592653589793;
const float fnan = std::numeric_limits<float>::quiet_NaN();

} // namespace

testkit::field random_field(int w, int h, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> unit(0, 1);
	testkit::field f(w, h, 1000);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			double u = unit(rng);
			double v = 10 + 20 * std::sin(i * 0.05) * std::cos(j * 0.07) + 300 * unit(rng) * unit(rng);
			if (u < 0.05)
				f.interior(i, j);
			else if (u < 0.10)
				f.value(i, j, std::floor(v)); /* runs of equal values */
			else if (u < 0.11)
				f.set(i, j, static_cast<int32_t>(rng() % 5), fnan);
			else if (u < 0.115)
				f.set(i, j, 3, u < 0.1125 ? -INFINITY : INFINITY);
			else if (u < 0.12)
				f.set(i, j, 1000 + static_cast<int32_t>(rng() % 100), 0.25f);
			else if (u < 0.13)
				f.value(i, j, std::ldexp(unit(rng), static_cast<int>(rng() % 60) - 30));
			else if (u < 0.135)
				f.set(i, j, static_cast<int32_t>(rng() % 2000000) - 1000000, static_cast<float>(unit(rng)));
			else
				f.value(i, j, v);
		}
	return f;
}

float hue(double zx, double zy)
{
	double zz = 1;
	double z = std::sqrt(zx * zx + zy * zy + zz * zz);
	return static_cast<float>(std::atan2(zy / z, zx / z) / (2 * pi));
}

void hsv2rgb(float h, float s, float v, float *red, float *green, float *blue)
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
	*green = g;
	*blue = b;
}

int grey(double n0, double zx, double zy, double maxiter)
{
	float g = 1;
	if (n0 != maxiter) {
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		g = static_cast<float>(zz / z);
	}
	return pgm_level(g);
}

void pixel(double n0, double zx, double zy, double maxiter, int rgb[3])
{
	float r = 1, g = 1, b = 1;
	if (n0 != maxiter) {
		double zz = 1;
		double z = std::sqrt(zx * zx + zy * zy + zz * zz);
		hsv2rgb(hue(zx, zy), static_cast<float>(0.5 * (zz / z)), static_cast<float>(zz / z), &r, &g, &b);
	}
	rgb[0] = pgm_level(r);
	rgb[1] = pgm_level(g);
	rgb[2] = pgm_level(b);
}

} // namespace model
