/*
 * zel-stretch's kernel called directly: the range finder and the level loop
 * on every path the build and the processor have, the plain one always
 * among them, each held against the plain model of model.h; and the whole
 * image against the model for several thread counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bands.h"
#include "harness.h"
#include "model.h"
#include "stretch.h"
#include "zel.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double maxiter = 1000;

const stretch_loops every_path[] = { stretch_plain, stretch_sse2, stretch_avx2, stretch_avx512 };
const char *const path_names[] = { "plain", "sse2", "avx2", "avx512" };

/*
 * Values that tell the lanes apart: mostly ordinary ones, with interior
 * points, NaNs, infinities, values beyond maxiter and runs of one value.
 */
std::vector<double> awkward_values(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> unit(0, 1);
	std::vector<double> v(n);
	for (double &x : v) {
		double u = unit(rng);
		x = u < 0.15 ? maxiter : u < 0.25 ? nan : u < 0.27 ? inf : u < 0.29 ? -inf : u < 0.33 ? 42.0
		  : u < 0.36                                                                    ? maxiter + 1 + unit(rng)
		                                                                                : 10 + 900 * unit(rng);
	}
	return v;
}

TEST(StretchKernel, ThePlainPathIsAlwaysThere)
{
	EXPECT_TRUE(stretch_has(stretch_plain));
	EXPECT_TRUE(stretch_has(stretch_path()));
}

/*
 * Every length up to a few registers' worth, from every offset within one,
 * each joined to an empty range and to one already wider or narrower than
 * the values: the bounds of every path are the model's.
 */
TEST(StretchKernel, RangeOfEveryPathMatchesTheModel)
{
	std::vector<double> v = awkward_values(4096, 7);
	/* A run whose bounds fall in the last lane of a register, and then only NaNs and interior points. */
	for (int k = 0; k < 40; k++)
		v[1000 + static_cast<size_t>(k)] = k % 16 == 15 ? 5.0 - k : k % 2 ? nan : maxiter;
	const stretch_range starts[] = { {}, { 1, 2000 }, { 500, 501 } };
	for (int p = 0; p < 3; p++) {
		if (!stretch_has(every_path[p]))
			continue;
		int wrong = 0;
		for (size_t at : { size_t{ 0 }, size_t{ 1 }, size_t{ 3 }, size_t{ 7 }, size_t{ 1000 }, size_t{ 1001 } })
			for (int n = 0; n <= 70; n++)
				for (const stretch_range &start : starts) {
					std::vector<double> part(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at) + n);
					double least, greatest;
					model::stretch_range(part, maxiter, &least, &greatest);
					least = std::fmin(least, start.least);
					greatest = std::fmax(greatest, start.greatest);
					stretch_range r = start;
					stretch_widen(&r, v.data() + at, n, maxiter, every_path[p]);
					wrong += r.least != least || r.greatest != greatest;
				}
		EXPECT_EQ(wrong, 0) << path_names[p];
	}
}

/* A long run, as a column of a field gives it: every path finds the model's range. */
TEST(StretchKernel, RangeOfALongRunMatchesTheModel)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::vector<double> v = awkward_values(2048 - seed, seed);
		double least, greatest;
		model::stretch_range(v, maxiter, &least, &greatest);
		for (int p = 0; p < 3; p++)
			if (stretch_has(every_path[p])) {
				stretch_range r;
				stretch_widen(&r, v.data(), static_cast<int>(v.size()), maxiter, every_path[p]);
				EXPECT_EQ(r.least, least) << path_names[p] << " seed " << seed;
				EXPECT_EQ(r.greatest, greatest) << path_names[p] << " seed " << seed;
			}
	}
}

TEST(StretchKernel, LevelsOfEveryPathMatchTheModel)
{
	std::vector<double> v = awkward_values(300, 3);
	/* Exactly the bounds, just inside and just beyond them. */
	for (double x : { 10.0, 910.0, std::nextafter(10.0, 0.0), std::nextafter(910.0, 1e9), 460.0 })
		v.push_back(x);
	/* And values on and beside the steps of the level in the first range. */
	std::vector<double> steps;
	for (int g = 1; g <= 255; g++) {
		/* Where the roundings to float decide, and a few units of the last place about the step. */
		for (int k = -16; k <= 16; k++)
			steps.push_back(10 + 900 * (g / 255.0) * (1 + k * 0x1p-27));
		double x = 10 + 900 * (g / 255.0);
		for (int k = 0; k < 4; k++)
			x = std::nextafter(x, 0.0);
		for (int k = 0; k < 8; k++, x = std::nextafter(x, 1e9))
			steps.push_back(x);
	}
	/* Quotients of a subnormal span. */
	for (double x : { 0x1p-1061, 0x3p-1062, 0x1p-1070 })
		steps.push_back(x);
	/* Each alone too, so that no other value of its register decides how it is taken. */
	int wrong = 0;
	for (int p = 0; p < static_cast<int>(std::size(every_path)); p++)
		for (double x : steps)
			if (stretch_has(every_path[p])) {
				unsigned char level;
				stretch_levels(&x, 1, maxiter, { 10, 910 }, &level, every_path[p]);
				wrong += level != model::stretch({ x }, maxiter, 10, 910)[0];
			}
	EXPECT_EQ(wrong, 0);
	std::mt19937 rng(7);
	for (size_t k = 0; k < steps.size(); k++)
		v.insert(v.end() - static_cast<long>(rng() % 290) - 15, steps[k]);
	const stretch_range ranges[] = { { 10, 910 }, { 42, 42 }, { -inf, inf }, { 0.5, 1e300 }, { 0, 0x1p-1060 } };
	for (int p = 0; p < static_cast<int>(std::size(every_path)); p++) {
		if (!stretch_has(every_path[p]))
			continue;
		for (const stretch_range &r : ranges)
			for (int n : { 0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 305, static_cast<int>(v.size()) }) {
				std::vector<double> part(v.end() - n, v.end());
				std::vector<unsigned char> levels(static_cast<size_t>(n) + 1, 0xaa);
				stretch_levels(part.data(), n, maxiter, r, levels.data(), every_path[p]);
				EXPECT_EQ(levels[static_cast<size_t>(n)], 0xaa) << "wrote beyond the values";
				levels.pop_back();
				EXPECT_EQ(levels, model::stretch(part, maxiter, r.least, r.greatest))
					<< path_names[p] << " n " << n << " range " << r.least << " " << r.greatest;
			}
	}
}

/*
 * The whole image as it is saved, for shapes that cross a tile of columns
 * and a piece of rows, on one thread and on several: the model's image row
 * by row.
 */
TEST(StretchKernel, ImageMatchesTheModelForEveryThreadCount)
{
	struct shape {
		int width, height;
	};
	const char *threads = getenv("VARNEL_THREADS");
	std::string saved = threads != nullptr ? threads : "";
	for (shape s : { shape{ 1, 1 }, shape{ 70, 5 }, shape{ 3, 2100 }, shape{ 33, 64 } }) {
		testkit::field f = model::random_field(s.width, s.height, static_cast<unsigned>(s.width * 31 + s.height));
		testkit::tempdir dir;
		f.save(dir / "f.zel");
		std::unique_ptr<zel, void (*)(zel *)> z(zel_load((dir / "f.zel").c_str()), zel_free);
		ASSERT_NE(z, nullptr);
		std::vector<double> rows;
		for (int j = 0; j < s.height; j++)
			for (int i = 0; i < s.width; i++)
				rows.push_back(zel_get(z.get(), i, j));
		double least, greatest;
		model::stretch_range(rows, maxiter, &least, &greatest);
		std::vector<unsigned char> want = model::stretch(rows, maxiter, least, greatest);
		for (const char *n : { "1", "3", "7" }) {
			setenv("VARNEL_THREADS", n, 1);
			stretch_range r = stretch_find_range(z.get());
			EXPECT_EQ(r.least, least) << s.width << "x" << s.height << " threads " << n;
			EXPECT_EQ(r.greatest, greatest) << s.width << "x" << s.height << " threads " << n;
			ASSERT_EQ(tile_save_bands((dir / "f.pgm").c_str(), 1, s.width, s.height,
			                          [&](int i0, int i1, int j0, int j1, unsigned char *band) {
				                          return stretch_columns(z.get(), r, i0, i1, j0, j1, band);
			                          }),
			          1);
			std::string header = "P5\n" + std::to_string(s.width) + " " + std::to_string(s.height) + "\n255\n";
			EXPECT_EQ(testkit::slurp(dir / "f.pgm"), header + std::string(want.begin(), want.end()))
				<< s.width << "x" << s.height << " threads " << n;
		}
	}
	if (threads != nullptr)
		setenv("VARNEL_THREADS", saved.c_str(), 1);
	else
		unsetenv("VARNEL_THREADS");
}

} // namespace
