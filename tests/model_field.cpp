/* The random field of the models, written as a field file by the test kit. */
#include "model.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace model {

namespace {

// Builds a field of random points to compare results on, and turns a field into the plain values
// the models take. random_field picks the kind of each point with one draw against rising bounds;
// values_of applies value to each stored count and term.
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
			// Stays between -10 and 330, so an ordinary point is well below the 1000 given to the
			// field.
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

values values_of(const testkit::field &f)
{
	values v;
	v.width = f.width;
	v.height = f.height;
	v.maxiter = f.maxiter;
	// The order of the counts is kept, which at() needs to find point (i, j).
	for (size_t k = 0; k < f.counts.size(); k++)
		v.v.push_back(value(f.counts[k], f.trans[k], f.maxiter));
	return v;
}

} // namespace model
