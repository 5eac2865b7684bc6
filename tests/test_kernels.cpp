/*
 * The kernels called directly, as sweeps: far more cases than a run of a
 * program can show, each held against the plain model of model.h.  The
 * ranking's tests are in test_ranking.cpp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bigmem.h"
#include "harness.h"
#include "model.h"
#include "pgm.h"
#include "rainbow.h"
#include "slope.h"
#include "wide.h"
#include "zel.h"
#include "zel_record.h"

using testkit::field;
using testkit::tempdir;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const float fnan = std::numeric_limits<float>::quiet_NaN();

struct zel_free_t {
	void operator()(zel *z) const { zel_free(z); }
};
struct pgm_free_t {
	void operator()(pgm *p) const { pgm_free(p); }
};
using zel_ptr = std::unique_ptr<zel, zel_free_t>;
using pgm_ptr = std::unique_ptr<pgm, pgm_free_t>;

/* A field of raw counts and terms, read through the library. */
zel_ptr load(const field &f)
{
	tempdir dir;
	f.save(dir / "f.zel");
	zel_ptr z(zel_load((dir / "f.zel").c_str()));
	EXPECT_NE(z, nullptr);
	return z;
}

/* Bits of two numbers alike, any NaN being as good as any other. */
bool same(float a, float b)
{
	return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

bool same(double a, double b)
{
	return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(SlopeKernel, NeighbourRuleAtEveryEdge)
{
	/* Forwards but in the last place, which looks back; a row or column of one looks at itself. */
	const struct {
		int k, n, index;
		double sign;
	} cases[] = {
		{ 0, 1, 0, -1 }, { 0, 2, 1, 1 }, { 1, 2, 0, -1 }, { 0, 3, 1, 1 },
		{ 1, 3, 2, 1 },  { 2, 3, 1, -1 }, { 254, 256, 255, 1 }, { 255, 256, 254, -1 },
	};
	for (const auto &c : cases) {
		slope_neighbour nb = slope_neighbour_of(c.k, c.n);
		EXPECT_EQ(nb.index, c.index) << c.k << " of " << c.n;
		EXPECT_EQ(nb.sign, c.sign) << c.k << " of " << c.n;
	}
	/* A backward difference of zero is a negative zero, which turns a hue. */
	EXPECT_TRUE(std::signbit(slope_difference(5, 5, -1)));
	EXPECT_FALSE(std::signbit(slope_difference(5, 5, 1)));
}

/*
 * zel-pseudo-de's grey on every vector path, each against the square root
 * and quotient of the model: pieces of every length round a register's
 * width, full of NaN, infinities, interior points, slopes tiny and huge,
 * and slopes whose sums fall on and beside the steps of the level.
 */
TEST(SlopeKernel, GreyOnEveryPathMatchesTheModel)
{
	const double maxiter = 5000;
	const double awkward[] = { nan, inf, -inf, maxiter, 0, 1e-300, 1e300, 3e-155, 4999.5, 12 };
	std::mt19937 rng(5);
	std::uniform_real_distribution<double> unit(0, 1);
	/* Slopes x for which x * x + 1 lies within a few units of the last place of a step of the level. */
	std::vector<double> steps;
	for (int g = 1; g <= 255; g++) {
		double x = std::sqrt((255.0 / g) * (255.0 / g) - 1);
		for (int k = 0; k < 40; k++)
			x = std::nextafter(x, 0.0);
		for (int k = 0; k < 80; k++, x = std::nextafter(x, inf))
			steps.push_back(x);
	}
	int wrong = 0;
	auto sweep = [&](int n) {
		std::vector<double> values(static_cast<size_t>(n) + 1), across(static_cast<size_t>(n));
		for (auto *v : { &values, &across })
			for (double &x : *v) {
				double u = unit(rng);
				x = u < 0.3   ? awkward[rng() % std::size(awkward)]
				    : u < 0.6 ? 100 + std::ldexp(unit(rng), static_cast<int>(rng() % 40) - 20)
				              : 0;
			}
		/* Where a value and its vertical neighbour are 0, a step's slope across. */
		for (size_t t = 0; t < across.size(); t++)
			if (values[t] == 0 && values[t + 1] == 0)
				across[t] = (rng() & 1 ? 1 : -1) * steps[rng() % steps.size()];
		std::vector<unsigned char> want(static_cast<size_t>(n));
		for (int t = 0; t < n; t++) {
			double v = values[static_cast<size_t>(t)];
			want[static_cast<size_t>(t)] = static_cast<unsigned char>(
				model::grey(v, across[static_cast<size_t>(t)] - v, values[static_cast<size_t>(t) + 1] - v, maxiter));
		}
		std::vector<unsigned char> wide(want.size(), 7), avx2(want.size(), 7), base(want.size(), 7);
		slope_grey_piece(values.data(), across.data(), n, maxiter, wide.data());
		slope_grey_piece_avx2(values.data(), across.data(), n, maxiter, avx2.data());
		slope_grey_piece_base(values.data(), across.data(), n, maxiter, base.data());
		wrong += (wide != want) + (avx2 != want) + (base != want);
	};
	for (int n = 1; n <= 40; n++)
		sweep(n);
	for (int k = 0; k < 50; k++)
		sweep(4099);
	EXPECT_EQ(wrong, 0);
}

/*
 * The library's reading of a run of a column on every vector path, forced
 * by the ceiling of wide.h: the values that zel_get reads, interior points
 * among them, for runs of every length round a register's width.
 */
TEST(WidePaths, ColumnsReadTheSameOnEveryPath)
{
	const int h = 70;
	zel_ptr z = load(model::random_field(2, h, 11));
	ASSERT_NE(z, nullptr);
	int wrong = 0;
	for (int ceiling : { 2, 1, 0 }) {
		wide_ceiling = ceiling;
		for (int j = 0; j < 9; j++)
			for (int n = 0; j + n <= h; n++) {
				std::vector<double> values(static_cast<size_t>(n));
				zel_get_column(z.get(), 1, j, n, values.data());
				for (int t = 0; t < n; t++)
					wrong += !same(values[static_cast<size_t>(t)], zel_get(z.get(), 1, j + t));
			}
	}
	wide_ceiling = 2;
	EXPECT_EQ(wrong, 0);
}

/*
 * zel-pseudo-de's kernel and column walk on fields of every narrow shape:
 * the neighbours of each column, the grey of each point against the model,
 * and the image of a range of columns.
 */
TEST(SlopeKernel, GreyAtEveryEdgeMatchesTheModel)
{
	const struct {
		int w, h;
	} shapes[] = { { 1, 1 }, { 1, 5 }, { 5, 1 }, { 2, 2 }, { 3, 4 }, { 7, 300 }, { 37, 53 }, { 3, slope_piece_rows * 2 + 1 },
			     { 17, slope_piece_rows + 19 } };
	unsigned seed = 1;
	for (const auto &shape : shapes) {
		int w = shape.w, h = shape.h;
		field f = model::random_field(w, h, seed++);
		zel_ptr z = load(f);
		ASSERT_NE(z, nullptr);
		double maxiter = zel_maxiter(z.get());
		auto value = [&](int i, int j) { return zel_get(z.get(), i, j); };

		/* Pieces of every length up to the whole column, the last one short. */
		for (int rows : { 1, 2, 3, h }) {
			slope_columns columns(z.get(), rows);
			ASSERT_TRUE(columns.ok());
			for (int j0 = 0; j0 < h; j0 += rows) {
				int n = std::min(rows, h - j0);
				for (int i = 0; i < w; i++) {
					columns.move_to(i, j0, n);
					int across = i + 1 < w ? i + 1 : i > 0 ? i - 1 : i;
					int last = j0 + n - 1;
					int below = last + 1 < h ? last + 1 : last > 0 ? last - 1 : last;
					std::string where = std::to_string(w) + "x" + std::to_string(h) + " rows " +
					                    std::to_string(rows) + " column " + std::to_string(i) + " from " +
					                    std::to_string(j0);
					ASSERT_EQ(columns.sign, i + 1 < w ? 1 : -1) << where;
					ASSERT_EQ(columns.below_sign, last + 1 < h ? 1 : -1) << where;
					for (int t = 0; t < n; t++) {
						ASSERT_TRUE(same(columns.values[t], value(i, j0 + t))) << where;
						ASSERT_TRUE(same(columns.across[t], value(across, j0 + t))) << where;
					}
					ASSERT_TRUE(same(columns.values[n], value(i, below))) << where;
				}
			}
		}
		/* Row by row, as the image is laid out. */
		std::string want;
		for (int j = 0; j < h; j++)
			for (int i = 0; i < w; i++) {
				int across = i + 1 < w ? i + 1 : i > 0 ? i - 1 : i;
				int below = j + 1 < h ? j + 1 : j > 0 ? j - 1 : j;
				double n0 = value(i, j);
				want += static_cast<char>(model::grey(n0, value(across, j) - n0, value(i, below) - n0, maxiter));
			}

		/*
		 * The image made in two ranges of columns, and in bands of rows of
		 * every height up to the whole, each band's neighbours below it read
		 * from the field, is the image made whole.
		 */
		for (int rows : { 1, 2, 3, h }) {
			std::string got(want.size(), '\x5a');
			auto *pixels = reinterpret_cast<unsigned char *>(got.data());
			for (int j0 = 0; j0 < h; j0 += rows) {
				int j1 = std::min(j0 + rows, h);
				unsigned char *band = pixels + static_cast<size_t>(w) * static_cast<size_t>(j0);
				ASSERT_TRUE(slope_grey_columns(z.get(), 0, w / 2, j0, j1, band));
				ASSERT_TRUE(slope_grey_columns(z.get(), w / 2, w, j0, j1, band));
			}
			int wrong = 0;
			for (size_t k = 0; k < got.size(); k++)
				wrong += got[k] != want[k];
			EXPECT_EQ(wrong, 0) << w << "x" << h << " bands of " << rows;
		}
	}
}

TEST(SlopeKernel, LevelTableMatchesTheGreyOfEverySum)
{
	const slope_levels level;
	auto check = [&](double sum) {
		int want = pgm_level(slope_grey(sum));
		return level(sum) == want ? 0 : 1;
	};
	int wrong = 0;
	/* Every bucket's edges, and the sums on both sides of every step of the level. */
	for (uint64_t b = std::bit_cast<uint64_t>(1.0); b < std::bit_cast<uint64_t>(0x1p17); b += uint64_t{ 1 } << 44)
		for (uint64_t d : { uint64_t{ 0 }, uint64_t{ 1 }, (uint64_t{ 1 } << 44) - 1, uint64_t{ 1 } << 43 })
			wrong += check(std::bit_cast<double>(b + d));
	for (int g = 1; g < 256; g++) {
		/*
		 * The last sum of level g or more lies within a relative 2^-20 of
		 * (255 / g)^2; find it by halving, and check it and its neighbours.
		 */
		double s = (255.0 / g) * (255.0 / g);
		uint64_t lo = std::bit_cast<uint64_t>(std::max(1.0, s * (1 - 0x1p-20)));
		uint64_t hi = std::bit_cast<uint64_t>(s * (1 + 0x1p-20));
		auto at_least_g = [&](uint64_t bits) { return pgm_level(slope_grey(std::bit_cast<double>(bits))) >= g; };
		ASSERT_TRUE(at_least_g(lo)) << g;
		ASSERT_FALSE(at_least_g(hi)) << g;
		while (hi - lo > 1) {
			uint64_t mid = lo + (hi - lo) / 2;
			(at_least_g(mid) ? lo : hi) = mid;
		}
		for (uint64_t bits = lo - 2; bits <= lo + 3; bits++)
			wrong += check(std::bit_cast<double>(bits));
	}
	std::mt19937_64 rng(3);
	for (int k = 0; k < 1000000; k++)
		wrong += check(1 + std::ldexp(static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(rng() % 20)));
	for (double s : { 1.0, 0x1p16, 0x1p16 - 1, 1e300, inf, nan })
		wrong += check(s);
	EXPECT_EQ(wrong, 0);
}

TEST(SlopeKernel, StripLineWrapsRoundTheCircle)
{
	const slope_levels level;
	const double maxiter = 100;
	std::vector<double> row0 = { 10, 11.5, 100, nan, 13, 12 }, row1 = { 10.5, 12, 11, 100, 150, 10 };
	int n = static_cast<int>(row0.size());
	std::vector<unsigned char> whole(row0.size()), pieces(row0.size(), 7);
	slope_grey_line(level, row0.data(), row1.data(), maxiter, n, 0, n, whole.data());
	for (int k = 0; k < n; k++) {
		double n0 = row1[k];
		/* The last sample's next one is the first; samples at or above maxiter are white. */
		int want = n0 >= maxiter ? 255 : model::grey(n0, row1[(k + 1) % n] - n0, row0[k] - n0, maxiter);
		EXPECT_EQ(whole[k], want) << k;
	}
	for (auto [k0, k1] : { std::pair{ 0, 2 }, std::pair{ 2, 2 }, std::pair{ 2, 5 }, std::pair{ 5, 6 }, std::pair{ 6, 6 } })
		slope_grey_line(level, row0.data(), row1.data(), maxiter, n, k0, k1, pieces.data());
	EXPECT_EQ(pieces, whole);
}

/*
 * Slopes for the hue sweep: every octant at all angles and moderate sizes;
 * ratios of the two magnitudes at the edges of the series, where the
 * reduced argument is largest, and at 0 and 1; magnitudes at and around the
 * bounds of the fast angle, subnormal and the largest; zeros of both signs,
 * infinities and NaNs.
 */
std::vector<std::pair<double, double>> sweep_slopes()
{
	std::vector<std::pair<double, double>> slopes;
	std::mt19937_64 rng(2024);
	auto unit = [&]() { return static_cast<double>(rng() >> 11) * 0x1p-53; };
	/* Any octant: swap the magnitudes, and either sign of each. */
	auto place = [&](double a, double b) {
		if (rng() & 1)
			std::swap(a, b);
		slopes.emplace_back(rng() & 1 ? -a : a, rng() & 2 ? -b : b);
	};
	const double pi = 3.141592653589793;
	for (int k = 0; k < 5000000; k++) {
		double angle = (2 * unit() - 1) * pi, r = std::ldexp(1 + unit(), static_cast<int>(rng() % 61) - 30);
		slopes.emplace_back(r * std::cos(angle), r * std::sin(angle));
	}
	for (int k = 0; k < 4500000; k++) {
		/* The ratio (2e + 1) / 16 of an edge, or 0 or 1, moved by a relative 2^-52 to 2^-8. */
		int e = static_cast<int>(rng() % 10) - 1;
		double ratio = e < 0 ? 1.0 : e == 8 ? 0x1p-20 : (2 * e + 1) / 16.0;
		double shift = std::ldexp(2 * unit() - 1, -static_cast<int>(rng() % 45) - 8);
		double big = std::ldexp(1 + unit(), static_cast<int>(rng() % 41) - 20);
		place(big, std::min(big, big * ratio * (1 + shift)));
	}
	const double tiny = 0x1p-500, huge = 0x1p500;
	const double special[] = { 0.0,
		                       -0.0,
		                       tiny,
		                       std::nextafter(tiny, 0),
		                       std::nextafter(tiny, 1),
		                       huge,
		                       std::nextafter(huge, 0),
		                       std::nextafter(huge, inf),
		                       DBL_TRUE_MIN,
		                       DBL_MIN,
		                       DBL_MAX,
		                       1e-300,
		                       1e300,
		                       0x1p-30,
		                       1,
		                       3,
		                       1e30,
		                       inf,
		                       nan };
	for (double a : special)
		for (double b : special)
			for (int signs = 0; signs < 4; signs++)
				slopes.emplace_back(signs & 1 ? -a : a, signs & 2 ? -b : b);
	for (int k = 0; k < 500000; k++) {
		double s = special[rng() % std::size(special)];
		place(s, std::ldexp(1 + unit(), static_cast<int>(rng() % 2001) - 1000));
	}
	return slopes;
}

TEST(RainbowKernel, HueSweepMatchesTheExactFormula)
{
	std::vector<std::pair<double, double>> slopes = sweep_slopes();
	ASSERT_GE(slopes.size(), 10000000u);
	int wrong = 0;
	for (auto [zx, zy] : slopes) {
		float got = rainbow_hue(zx, zy), want = model::hue(zx, zy);
		if (!same(got, want) && wrong++ < 5)
			ADD_FAILURE() << std::hexfloat << "slope (" << zx << ", " << zy << "): hue " << got << ", want " << want;
	}
	EXPECT_EQ(wrong, 0) << "of " << slopes.size() << " slopes";
}

TEST(RainbowKernel, HsvToRgbMatchesTheTableOfSectors)
{
	std::vector<float> hues = { -0.5f, -0.25f, -0.0f, 0.0f, 0.25f, 0.5f, fnan, -fnan, -1e-9f, -0x1p-25f };
	/* Every sector's edges, a few float steps either side. */
	for (int sector = -3; sector <= 3; sector++) {
		float h = static_cast<float>(sector) / 6;
		for (int u = 0; u < 4; u++) {
			hues.push_back(h);
			hues.push_back(-h);
			h = std::nextafter(h, 1.0f);
		}
	}
	std::mt19937 rng(5);
	std::uniform_real_distribution<float> half(-0.5f, 0.5f);
	for (int k = 0; k < 20000; k++)
		hues.push_back(half(rng));
	int wrong = 0;
	for (float h : hues)
		for (float z : { 1.0f, 0.9f, 0.5f, 1e-3f, 0.0f }) {
			for (float s : { 0.5f * z, 0.0f }) {
				float got[3], want[3];
				rainbow_hsv2rgb(h, s, z, &got[0], &got[1], &got[2]);
				model::hsv2rgb(h, s, z, &want[0], &want[1], &want[2]);
				for (int c = 0; c < 3; c++)
					if (!same(got[c], want[c]) && wrong++ < 5)
						ADD_FAILURE() << "hue " << h << " s " << s << " v " << z << " channel " << c;
			}
		}
	EXPECT_EQ(wrong, 0);
}

/*
 * The column kernel on raw columns of every height that has an edge to
 * show: the last row's neighbour rule, one point high, and a column longer
 * than one call takes, against the model point by point.
 */
TEST(RainbowKernel, ColumnAtEveryEdgeMatchesTheModel)
{
	const double maxiter = 1000;
	std::mt19937 rng(9);
	std::uniform_real_distribution<double> unit(0, 1);
	for (int height : { 1, 2, 3, rainbow_rows, rainbow_rows + 1, 600 }) {
		for (double sign : { 1.0, -1.0 }) {
			std::vector<double> values(static_cast<size_t>(height)), across(static_cast<size_t>(height));
			for (int j = 0; j < height; j++) {
				double u = unit(rng);
				/* Flat stretches give zero differences, negated at the edges. */
				values[j] = u < 0.3 ? 50 : u < 0.35 ? maxiter : u < 0.38 ? nan : 50 + 20 * unit(rng);
				across[j] = unit(rng) < 0.4 ? values[j] : 50 + 20 * unit(rng);
			}
			std::vector<unsigned char> rgb(3 * static_cast<size_t>(height));
			/* Pieces of the column, each with the vertical neighbour of its last row after it. */
			for (int j0 = 0; j0 < height; j0 += rainbow_rows) {
				int rows = std::min(rainbow_rows, height - j0);
				std::vector<double> piece(values.begin() + j0, values.begin() + j0 + rows);
				bool last = j0 + rows == height;
				piece.push_back(values[static_cast<size_t>(!last ? j0 + rows : height > 1 ? height - 2 : 0)]);
				rainbow_column(piece.data(), across.data() + j0, sign, last ? -1.0 : 1.0, maxiter, rows,
				               rgb.data() + j0, static_cast<size_t>(height));
			}
			int wrong = 0;
			for (int j = 0; j < height; j++) {
				int below = j + 1 < height ? j + 1 : j > 0 ? j - 1 : j;
				double n0 = values[j];
				double zy = (j + 1 < height ? 1 : -1) * (values[below] - n0);
				int want[3];
				model::pixel(n0, sign * (across[j] - n0), zy, maxiter, want);
				for (int c = 0; c < 3; c++)
					if (rgb[static_cast<size_t>(c * height + j)] != want[c] && wrong++ < 5)
						ADD_FAILURE() << "height " << height << " sign " << sign << " row " << j << " channel " << c;
			}
			EXPECT_EQ(wrong, 0) << "height " << height << " sign " << sign;
		}
	}
}

/*
 * The kernel that the processor picks (with wider vectors where it has
 * them), and the one at most as wide as AVX2, against the one for the base
 * instruction set, on pieces full of
 * the values that take the kernel's rare paths: NaN, infinities, interior
 * points, flat runs, and slopes tiny, huge and in between.
 */
TEST(RainbowKernel, WideAndBaseKernelsAgree)
{
	const double maxiter = 5000;
	const double awkward[] = { nan, inf, -inf, maxiter, 0, 1e-300, -1e-300, 1e300, 3e-155, 4999.5, 12 };
	std::mt19937 rng(21);
	std::uniform_real_distribution<double> unit(0, 1);
	int wrong = 0;
	for (int round = 0; round < 200; round++) {
		int rows = 1 + static_cast<int>(rng() % rainbow_rows);
		std::vector<double> values(static_cast<size_t>(rows) + 1), across(static_cast<size_t>(rows));
		auto pick = [&](double near) {
			double u = unit(rng);
			if (u < 0.25)
				return awkward[rng() % std::size(awkward)];
			if (u < 0.5)
				return near;
			return near + std::ldexp(unit(rng) - 0.5, static_cast<int>(rng() % 60) - 40);
		};
		for (size_t t = 0; t < values.size(); t++)
			values[t] = pick(t > 0 ? values[t - 1] : 100);
		for (size_t t = 0; t < across.size(); t++)
			across[t] = pick(values[t]);
		for (double sign : { 1.0, -1.0 })
			for (double below : { 1.0, -1.0 }) {
				std::vector<unsigned char> wide(3 * static_cast<size_t>(rows)), avx2(wide.size()), base(wide.size());
				size_t plane = static_cast<size_t>(rows);
				rainbow_column(values.data(), across.data(), sign, below, maxiter, rows, wide.data(), plane);
				rainbow_column_avx2(values.data(), across.data(), sign, below, maxiter, rows, avx2.data(), plane);
				rainbow_column_base(values.data(), across.data(), sign, below, maxiter, rows, base.data(), plane);
				wrong += (wide != base) + (avx2 != base);
			}
	}
	EXPECT_EQ(wrong, 0);
}

} // namespace
