/* zel-pseudo-de, zel-rainbow and zel-histogram end to end, against worked examples and the models. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "pgm.h"
#include "zel.h"

using testkit::field;
using testkit::from_rows;
using testkit::program;
using testkit::render;
using testkit::run;
using testkit::slurp;
using testkit::tempdir;

namespace {

const float fnan = std::numeric_limits<float>::quiet_NaN();

/* Runs a tool on a field and returns the image it wrote. */
testkit::image colour(const std::string &name, const field &f, const std::vector<std::string> &extra = {})
{
	tempdir dir;
	f.save(dir / "in.zel");
	std::vector<std::string> argv = { program(name), dir / "in.zel", dir / "out" };
	argv.insert(argv.end(), extra.begin(), extra.end());
	testkit::result r = run(argv);
	EXPECT_EQ(r.status, 0) << name;
	EXPECT_EQ(r.err, "") << name;
	return testkit::parse_image(slurp(dir / "out"));
}

/* The bytes of pixels given as grey levels or channel values. */
std::string bytes(const std::vector<int> &levels)
{
	std::string s;
	for (int l : levels)
		s += static_cast<char>(l);
	return s;
}

TEST(PseudoDe, GreyByTheSlopeOfTheValues)
{
	struct {
		const char *what;
		std::vector<std::vector<double>> rows;
		std::vector<int> levels;
	} cases[] = {
		/* Every point sees the same differences, forwards or, at the edges, backwards. */
		{ "slope (1, 0)", { { 10, 11 }, { 10, 11 } }, { 180, 180, 180, 180 } },
		{ "slope (0.5, 0.5)", { { 10, 10.5 }, { 10.5, 11 } }, { 208, 208, 208, 208 } },
		{ "slope (3, 4)", { { 10, 13 }, { 14, 17 } }, { 50, 50, 50, 50 } },
		/* An interior neighbour takes part with its value maxiter. */
		{ "flat and interior", { { 7.25, 7.25, 100 }, { 7.25, 7.25, 100 } }, { 255, 2, 255, 255, 2, 255 } },
		/* One point wide or high: the point stands in for the missing neighbour. */
		{ "1 wide", { { 10 }, { 12 }, { 12 } }, { 114, 255, 255 } },
		{ "1 high", { { 10, 13, 17 } }, { 80, 61, 61 } },
		{ "1 x 1", { { 10 } }, { 255 } },
	};
	for (auto &c : cases) {
		field f = from_rows(c.rows);
		testkit::image im = colour("zel-pseudo-de", f);
		EXPECT_EQ(im.magic, "P5") << c.what;
		EXPECT_EQ(im.width, f.width) << c.what;
		EXPECT_EQ(im.pixels, bytes(c.levels)) << c.what;
	}

	/* A NaN darkens itself and the points that take it as a neighbour. */
	field f = from_rows({ { 10, 10 }, { 10, 10 } });
	f.set(1, 0, 5, fnan);
	EXPECT_EQ(colour("zel-pseudo-de", f).pixels, bytes({ 0, 0, 255, 0 }));

	/* An infinite value has an undefined slope even against itself. */
	f = field(1, 1);
	f.set(0, 0, 5, -INFINITY);
	EXPECT_EQ(colour("zel-pseudo-de", f).pixels, bytes({ 0 }));
}

TEST(Rainbow, HueByTheDirectionOfTheSlope)
{
	const std::vector<int> white = { 255, 255, 255 };
	const std::vector<int> flat = { 255, 127, 127 }, flat_back = { 127, 255, 255 };
	const std::vector<int> right = { 180, 116, 116 }, down = { 148, 180, 116 };
	const std::vector<int> left = { 116, 180, 180 }, up = { 148, 116, 180 };
	auto repeat = [](std::vector<std::vector<int>> px) {
		std::vector<int> all;
		for (auto &p : px)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	struct {
		const char *what;
		std::vector<std::vector<double>> rows;
		std::vector<int> rgb;
	} cases[] = {
		/*
		 * A flat surface: the backward difference of the last column is a
		 * negative zero, which turns the hue by half; that of the last row
		 * does not, and both together do.
		 */
		{ "flat", { { 10, 10 }, { 10, 10 } }, repeat({ flat, flat_back, flat, flat_back }) },
		{ "rising right", { { 10, 11 }, { 10, 11 } }, repeat({ right, right, right, right }) },
		{ "rising down", { { 10, 10 }, { 11, 11 } }, repeat({ down, down, down, down }) },
		{ "rising left", { { 11, 10 }, { 11, 10 } }, repeat({ left, left, left, left }) },
		{ "rising up", { { 11, 11 }, { 10, 10 } }, repeat({ up, up, up, up }) },
		{ "interior", { { 100, 100 }, { 100, 100 } }, repeat({ white, white, white, white }) },
		{ "1 wide", { { 10 }, { 10 } }, repeat({ flat_back, flat_back }) },
		{ "1 high", { { 10, 10 } }, repeat({ flat, flat_back }) },
	};
	for (auto &c : cases) {
		field f = from_rows(c.rows);
		testkit::image im = colour("zel-rainbow", f);
		EXPECT_EQ(im.header, "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n") << c.what;
		EXPECT_EQ(im.pixels, bytes(c.rgb)) << c.what;
	}

	/*
	 * A slope to the right and a hair upwards has a hue a hair below 0,
	 * which wraps to exactly 1 in single precision: the last sector.
	 */
	field f = from_rows({ { 10, 11 }, { 10, 11 } });
	f.set(0, 1, 9, 1e-9f);
	EXPECT_EQ(colour("zel-rainbow", f).pixels.substr(0, 3), bytes({ 180, 116, 180 }));

	/* A NaN is black. */
	f = from_rows({ { 10, 10 }, { 10, 10 } });
	f.set(0, 0, 9, fnan);
	EXPECT_EQ(colour("zel-rainbow", f).pixels.substr(0, 3), bytes({ 0, 0, 0 }));
}

/* Four escaped values, 1 to 4, and two interior points. */
field four_values()
{
	return from_rows({ { 3, 100, 1 }, { 4, 2, 100 } });
}

TEST(Histogram, GreyByRank)
{
	struct {
		std::vector<std::string> density;
		std::vector<int> levels; /* of the values 1, 2, 3 and 4 */
	} cases[] = {
		{ {}, { 0, 63, 127, 191 } },
		{ { "1" }, { 0, 63, 127, 191 } },
		{ { "0.5" }, { 0, 63, 127, 191 } },
		{ { "0" }, { 0, 63, 127, 191 } },
		{ { "-3" }, { 0, 63, 127, 191 } },
		{ { "density=2" }, { 0, 63, 127, 191 } },
		{ { "2" }, { 0, 34, 74, 127 } },
		{ { "2.0x", "ignored" }, { 0, 34, 74, 127 } },
		{ { "3" }, { 0, 23, 52, 94 } },
	};
	for (auto &c : cases) {
		const std::vector<int> &l = c.levels;
		testkit::image im = colour("zel-histogram", four_values(), c.density);
		EXPECT_EQ(im.header, "P5\n3 2\n255\n");
		EXPECT_EQ(im.pixels, bytes({ l[2], 0, l[0], l[3], l[1], 0 })) << (c.density.empty() ? "" : c.density[0]);
	}
}

TEST(Histogram, DuplicatesNaNsAndValuesAboveMaxiter)
{
	/* Equal values take the first of their positions: 5 is at 0, 7 at 3 of 4. */
	EXPECT_EQ(colour("zel-histogram", from_rows({ { 5, 7, 5, 5 } })).pixels, bytes({ 0, 191, 0, 0 }));
	EXPECT_EQ(colour("zel-histogram", from_rows({ { 100, 100 }, { 100, 100 } })).pixels, bytes({ 0, 0, 0, 0 }));
	EXPECT_EQ(colour("zel-histogram", from_rows({ { 100, 42.5 } })).pixels, bytes({ 0, 0 }));

	/*
	 * A NaN is black and takes no position; a value above maxiter comes
	 * after every position and is white, even when nothing else escaped.
	 */
	field f = from_rows({ { 1, 2, 3, 4 } });
	f.set(1, 0, 2, fnan);
	f.set(2, 0, 150, 0.5f);
	EXPECT_EQ(colour("zel-histogram", f).pixels, bytes({ 0, 0, 255, 127 }));
	field g(2, 1);
	g.set(0, 0, 150, 0.5f);
	g.interior(1, 0);
	EXPECT_EQ(colour("zel-histogram", g).pixels, bytes({ 255, 0 }));
}

/* Reads a field through the library, as the tools do. */
struct loaded {
	zel *z;
	explicit loaded(const std::string &path) : z(zel_load(path.c_str())) {}
	~loaded() { zel_free(z); }
};

TEST(Histogram, MatchesSortingAndSearchingTheWholeTable)
{
	tempdir dir;
	for (unsigned seed : { 1u, 2u }) {
		field f = model::random_field(300, 200, seed);
		f.save(dir / "in.zel");
		loaded in(dir / "in.zel");
		ASSERT_NE(in.z, nullptr);
		int w = zel_width(in.z), h = zel_height(in.z);
		double maxiter = zel_maxiter(in.z);
		std::vector<double> table;
		for (int i = 0; i < w; i++)
			for (int j = 0; j < h; j++)
				if (zel_get(in.z, i, j) < maxiter)
					table.push_back(zel_get(in.z, i, j));
		std::sort(table.begin(), table.end());
		double n = static_cast<double>(table.size());
		for (const char *density : { "1", "2", "3", "7.5", "1000000" }) {
			ASSERT_EQ(run({ program("zel-histogram"), dir / "in.zel", dir / "out.pgm", density }).status, 0);
			testkit::image im = testkit::parse_image(slurp(dir / "out.pgm"));
			int mismatches = 0;
			for (int i = 0; i < w; i++)
				for (int j = 0; j < h; j++) {
					double v = zel_get(in.z, i, j);
					float g = 0;
					if (v < maxiter) {
						double p = static_cast<double>(std::lower_bound(table.begin(), table.end(), v) - table.begin());
						g = static_cast<float>(1 - std::pow(1 - p / n, 1 / atof(density)));
					} else if (v > maxiter) {
						g = 1;
					}
					mismatches += im.at(i, j) != pgm_level(g);
				}
			EXPECT_EQ(mismatches, 0) << "seed " << seed << " density " << density;
		}
	}
}

/*
 * The slope colourings point by point (model.h): the neighbours and their
 * signed differences, as plainly as they are defined.  Every short cut the
 * tools take must agree with these to the last bit of every byte.
 */
double value(const field &f, int i, int j)
{
	size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * f.height;
	if (f.counts[k] == f.maxiter)
		return f.maxiter;
	return f.counts[k] + (1 - static_cast<double>(f.trans[k]));
}

/* The value of point (i, j), and its differences to its neighbours; a missing neighbour is the point itself. */
double model_slope(const field &f, int i, int j, double &zx, double &zy)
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
	double n0 = value(f, i, j);
	zx = sx * (value(f, ix, j) - n0);
	zy = sy * (value(f, i, jy) - n0);
	return n0;
}

/* The grey level zel-pseudo-de gives point (i, j). */
int model_grey(const field &f, int i, int j)
{
	double zx, zy;
	double n0 = model_slope(f, i, j, zx, zy);
	return model::grey(n0, zx, zy, f.maxiter);
}

/* The three bytes zel-rainbow gives point (i, j). */
void model_pixel(const field &f, int i, int j, int rgb[3])
{
	double zx, zy;
	double n0 = model_slope(f, i, j, zx, zy);
	model::pixel(n0, zx, zy, f.maxiter, rgb);
}

TEST(Slope, PseudoDeAndRainbowMatchTheDirectComputation)
{
	tempdir dir;
	for (auto [w, h] : { std::pair{ 300, 200 }, std::pair{ 1, 37 }, std::pair{ 41, 1 } }) {
		field f = model::random_field(w, h, 7);
		f.save(dir / "in.zel");
		ASSERT_EQ(run({ program("zel-pseudo-de"), dir / "in.zel", dir / "out.pgm" }).status, 0);
		ASSERT_EQ(run({ program("zel-rainbow"), dir / "in.zel", dir / "out.ppm" }).status, 0);
		testkit::image grey = testkit::parse_image(slurp(dir / "out.pgm"));
		testkit::image colour = testkit::parse_image(slurp(dir / "out.ppm"));
		int grey_mismatches = 0, colour_mismatches = 0;
		for (int i = 0; i < w; i++)
			for (int j = 0; j < h; j++) {
				int rgb[3];
				model_pixel(f, i, j, rgb);
				grey_mismatches += grey.at(i, j) != model_grey(f, i, j);
				for (int c = 0; c < 3; c++)
					colour_mismatches += colour.at(i, j, c) != rgb[c];
			}
		EXPECT_EQ(grey_mismatches, 0) << w << " x " << h;
		EXPECT_EQ(colour_mismatches, 0) << w << " x " << h;
	}
}

/*
 * zel-rainbow on fields of random raw counts and smoothing terms: NaNs,
 * infinities, huge and tiny terms, counts at the integer limits, interior
 * points and escaped points worth exactly maxiter, neighbours equal to the
 * point (zero differences, negated in the last row and column), neighbours
 * one float step away, and slopes with a hair of a second component, whose
 * hues lie next to a quarter turn or a hair below 0.
 */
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
	tempdir dir;
	uint64_t seed = 1;
	for (const auto &size : sizes) {
		field f = stress_field(size.w, size.h, seed++);
		f.save(dir / "in.zel");
		testkit::result r = run({ program("zel-rainbow"), dir / "in.zel", dir / "out.ppm" });
		ASSERT_EQ(r.status, 0) << size.w << "x" << size.h;
		testkit::image im = testkit::parse_image(slurp(dir / "out.ppm"));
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
