#include "model.h"

#include <cmath>

#include "pgm.h"

namespace model {

namespace {

const double pi = 3.141592653589793;

} // namespace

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
