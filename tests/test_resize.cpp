/* The bicubic resampler and zel-resize end to end. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "wide.h"
#include "zel.h"
#include "zel_door.h"

using testkit::field;
using testkit::program;
using testkit::render;
using testkit::run;
using testkit::slurp;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-resize");
const double inf = std::numeric_limits<double>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();

uint64_t bits(double v)
{
	uint64_t u;
	std::memcpy(&u, &v, 8);
	return u;
}

/* The float with the bits u, for NaNs with a payload. */
float payload(uint32_t u)
{
	float f;
	std::memcpy(&f, &u, 4);
	return f;
}

/* Sets the raw count and smoothing term of point k in the bytes of a field file. */
void poke(std::string &bytes, int k, int32_t count, float term)
{
	int32_t w, h, parts;
	std::memcpy(&w, bytes.data() + 3, 4);
	std::memcpy(&h, bytes.data() + 7, 4);
	std::memcpy(&parts, bytes.data() + 15 + 4 * static_cast<size_t>(w) * h, 4);
	std::memcpy(bytes.data() + 11 + 4 * static_cast<size_t>(k), &count, 4);
	std::memcpy(bytes.data() + 23 + 4 * static_cast<size_t>(w) * h + 3 * parts + 4 * static_cast<size_t>(k), &term, 4);
}

/* Which NaN the sampler passes on is the compiler's choice; the resampler's is fixed. */
double canonical(double v)
{
	return std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
}

/*
 * The output of the plain loop: every point sampled with zel_get_cubic at
 * (i * sx, j * sy) and stored with zel_set, NaNs made canonical.
 */
zel *reference(const zel *in, int w, int h)
{
	zel *out = zel_alloc(in, w, h);
	double sx = static_cast<double>(zel_width(in)) / w;
	double sy = static_cast<double>(zel_height(in)) / h;
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			zel_set(out, i, j, canonical(zel_get_cubic(in, i * sx, j * sy)));
	return out;
}

/*
 * A field with every kind of value that a resized point can take: negative
 * and whole values, interior points and counts above maxiter, runs of equal
 * values, NaN, infinities of both signs and values below any count.
 */
field awkward()
{
	field f(9, 6, 40);
	for (int i = 0; i < 9; i++)
		for (int j = 0; j < 6; j++)
			f.value(i, j, -6.75 + 4.5 * i - 0.25 * j * j);
	for (int j = 0; j < 6; j++)
		f.value(4, j, 7);
	f.value(5, 2, 12);
	f.interior(3, 2);
	f.interior(8, 5);
	/* An interior point is maxiter whatever its term says. */
	f.set(2, 4, 40, 0.25f);
	f.set(7, 1, 45, 0.5f);
	f.set(0, 5, 39, 0.125f);
	f.set(1, 3, 6, fnan);
	f.set(6, 4, 9, static_cast<float>(inf));
	f.set(2, 0, 9, static_cast<float>(-inf));
	f.set(6, 0, 20, 1e38f);
	return f;
}

/*
 * Checks that every value of the resampler on every vector path (forced by
 * the ceiling of wide.h), visiting the columns forwards or backwards, has
 * the bits of zel_get_cubic, NaNs made canonical; returns the number of NaN
 * values.
 */
int expect_identical(const zel *in, int w, int h, bool backwards = false)
{
	double sx = static_cast<double>(zel_width(in)) / w;
	double sy = static_cast<double>(zel_height(in)) / h;
	int nans = 0;
	for (int ceiling : { 2, 1, 0 }) {
		wide_ceiling = ceiling;
		zel_resampler *r = zel_resampler_create(in, w, h);
		EXPECT_NE(r, nullptr);
		if (r == nullptr)
			break;
		int bad = 0;
		nans = 0;
		for (int n = 0; n < w; n++) {
			int i = backwards ? w - 1 - n : n;
			const double *v = zel_resampler_column(r, i);
			for (int j = 0; j < h; j++) {
				double want = canonical(zel_get_cubic(in, i * sx, j * sy));
				nans += std::isnan(want);
				if (bits(v[j]) != bits(want) && bad++ < 5)
					ADD_FAILURE() << w << " x " << h << ", ceiling " << ceiling << ", point (" << i << ", " << j
					              << "): " << v[j] << " instead of " << want;
			}
		}
		EXPECT_EQ(bad, 0) << w << " x " << h << ", ceiling " << ceiling;
		zel_resampler_free(r);
	}
	wide_ceiling = 2;
	return nans;
}

/*
 * Checks the writer's band resampler on every vector path: bands whole and
 * cut at odd columns and rows (so that vectors leave a remainder), their
 * counts and terms against split_value of zel_get_cubic, bit for bit.
 * The sampler s may have served other fields and sizes before; the whole
 * band comes last as well as first, so that a call for another field of
 * the same output rows starts where the last left off.
 */
void expect_bands(zel_door::band_sampler *s, const zel *in, int w, int h)
{
	double sx = static_cast<double>(zel_width(in)) / w;
	double sy = static_cast<double>(zel_height(in)) / h;
	const struct {
		int c0, c1, r0, r1;
	} bands[] = { { 0, w, 0, h }, { w / 3, w, h / 3, h - h / 5 }, { w - 1, w, h - 1, h }, { 0, w, 0, h } };
	for (int ceiling : { 2, 1, 0 }) {
		wide_ceiling = ceiling;
		for (const auto &b : bands) {
			size_t n = static_cast<size_t>(b.c1 - b.c0) * static_cast<size_t>(b.r1 - b.r0);
			std::vector<int32_t> counts(n);
			std::vector<float> terms(n);
			zel_door::resample_band(s, in, w, h, b.c0, b.c1, b.r0, b.r1, counts.data(), terms.data());
			int bad = 0;
			for (int i = b.c0; i < b.c1; i++)
				for (int j = b.r0; j < b.r1; j++) {
					int32_t count;
					float term;
					zel_door::split_value(canonical(zel_get_cubic(in, i * sx, j * sy)), zel_maxiter(in), &count, &term);
					size_t k = static_cast<size_t>(i - b.c0) * static_cast<size_t>(b.r1 - b.r0) + static_cast<size_t>(j - b.r0);
					if ((counts[k] != count || std::memcmp(&terms[k], &term, 4) != 0) && bad++ < 5)
						ADD_FAILURE() << w << " x " << h << ", ceiling " << ceiling << ", point (" << i << ", " << j
						              << "): " << counts[k] << ", " << terms[k] << " instead of " << count << ", " << term;
				}
			EXPECT_EQ(bad, 0) << w << " x " << h << ", ceiling " << ceiling;
		}
	}
	wide_ceiling = 2;
}

TEST(Resampler, MatchesTheBicubicSamplerBitForBit)
{
	tempdir dir;
	std::string bytes = slurp(render(dir, 640, 360));
	zel *sample = zel_load((dir / "sample.zel").c_str());
	ASSERT_NE(sample, nullptr);
	for (auto size : { std::pair{ 320, 180 }, { 300, 200 }, { 640, 360 }, { 1280, 720 }, { 1, 1 }, { 97, 1 }, { 3, 501 } })
		expect_identical(sample, size.first, size.second);
	expect_identical(sample, 300, 200, true);
	zel_free(sample);

	/*
	 * Infinities and NaNs of both signs and with payloads, alone and close
	 * together, so that windows hold several of them: which NaN comes out
	 * depends on the order of the operations.
	 */
	const std::vector<float> odd_terms = { fnan, -fnan, payload(0xffc01234), payload(0x7fc00abc),
		                                   static_cast<float>(inf), static_cast<float>(-inf), 1e38f };
	for (size_t n = 0; n < odd_terms.size(); n++) {
		poke(bytes, 9973 * static_cast<int>(n + 1), 50, odd_terms[n]);
		poke(bytes, 360 * (300 + static_cast<int>(n % 3)) + 100 + static_cast<int>(2 * n), 50, odd_terms[n]);
	}
	poke(bytes, 640 * 180 + 5, 0, fnan);
	testkit::spit(dir / "odd.zel", bytes);
	zel *odd = zel_load((dir / "odd.zel").c_str());
	ASSERT_NE(odd, nullptr);
	for (auto size : { std::pair{ 300, 200 }, { 1280, 720 }, { 213, 120 } })
		EXPECT_GT(expect_identical(odd, size.first, size.second), 0);
	zel_free(odd);

	/* A small field with interior points beside NaN and infinite values. */
	field f(7, 5, 40);
	for (int i = 0; i < 7; i++)
		for (int j = 0; j < 5; j++)
			f.value(i, j, 3 + 2.5 * i + 0.75 * j * j - 0.125 * i * j);
	f.interior(2, 1);
	f.interior(3, 1);
	f.interior(6, 4);
	f.set(4, 3, 12, fnan);
	f.set(5, 3, 12, payload(0xffc01234));
	f.set(4, 1, 12, payload(0x7fc00abc));
	f.set(0, 4, 7, static_cast<float>(-inf));
	f.set(1, 2, 7, static_cast<float>(inf));
	f.save(dir / "small.zel");
	zel *small = zel_load((dir / "small.zel").c_str());
	ASSERT_NE(small, nullptr);
	for (auto size : { std::pair{ 13, 11 }, { 7, 5 }, { 3, 2 }, { 50, 3 } })
		EXPECT_GT(expect_identical(small, size.first, size.second), 0);
	expect_identical(small, 1, 1);
	expect_identical(small, 13, 11, true);
	zel_free(small);

	/*
	 * A tall field: windows far apart (fewer output rows than a twentieth of
	 * the input's), irregular steps, and many tiles of output rows.
	 */
	field tall(3, 3000, 500);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3000; j++)
			tall.value(i, j, 20 + 0.01 * j + 3 * i + (j % 7 == 0 ? 0.5 : 0));
	tall.set(1, 1500, 12, fnan);
	tall.set(2, 10, 12, static_cast<float>(inf));
	tall.save(dir / "tall.zel");
	zel *high = zel_load((dir / "tall.zel").c_str());
	ASSERT_NE(high, nullptr);
	for (auto size : { std::pair{ 2, 3 }, { 5, 7 }, { 2, 701 }, { 4, 6001 } })
		expect_identical(high, size.first, size.second);
	zel_free(high);
}

/* A sequence over k symbols holding every string of n of them once, cyclically. */
std::vector<int> de_bruijn(int k, int n)
{
	std::vector<int> a(static_cast<size_t>(k * n), 0), seq;
	auto db = [&](auto &self, int t, int p) -> void {
		if (t > n) {
			if (n % p == 0)
				seq.insert(seq.end(), a.begin() + 1, a.begin() + p + 1);
			return;
		}
		a[t] = a[t - p];
		self(self, t + 1, p);
		for (int j = a[t - p] + 1; j < k; j++) {
			a[t] = j;
			self(self, t + 1, t);
		}
	};
	db(db, 1, 1);
	return seq;
}

TEST(Resampler, EveryMixOfInfinitiesAndNaNs)
{
	/* Columns run through every window of four finite, infinite or NaN values. */
	std::vector<int> seq = de_bruijn(4, 4);
	ASSERT_EQ(seq.size(), 256u);
	seq.insert(seq.end(), seq.begin(), seq.begin() + 3);
	const int h = static_cast<int>(seq.size());
	field f(3, h, 1000);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < h; j++) {
			const float terms[4] = { 0.375f - 0.25f * i, static_cast<float>(-inf), static_cast<float>(inf), fnan };
			f.set(i, j, 10 + j % 7 + 3 * i, terms[seq[static_cast<size_t>((j + 85 * i) % h)]]);
		}
	tempdir dir;
	f.save(dir / "mix.zel");
	zel *z = zel_load((dir / "mix.zel").c_str());
	ASSERT_NE(z, nullptr);
	for (auto size : { std::pair{ 3, h }, { 3, 2 * h }, { 2, 4 * h }, { 7, 300 }, { 5, 100 } })
		EXPECT_GT(expect_identical(z, size.first, size.second), 0);
	zel_free(z);
}

/*
 * The bands of the writer, whose counts and terms are split on each
 * vector path.  At the same size every value comes through unchanged (t is
 * 0 and the neighbours are finite), so the edges of the split are met
 * exactly: maxiter and just below it, counts above it, whole and negative
 * values, INT32_MIN and values on either side of it; the awkward field adds
 * NaN and infinities.
 */
TEST(Resampler, BandsSplitEveryKindOfValueOnEveryPath)
{
	const int32_t lowest = std::numeric_limits<int32_t>::min();
	const struct {
		int32_t count;
		float term;
	} edges[] = { { 40, 0.25f }, { 39, 0x1p-24f }, { 45, 0.5f }, { lowest, 1 }, { lowest, 1.5f }, { lowest, 0.75f },
		      { -3, 0.25f }, { -3, 1 }, { 0, 1 }, { -1, 1 - 0x1p-24f }, { 7, 1e-30f }, { 12, 0.625f }, { 39, 1 } };
	field f(9, 23, 40);
	for (int i = 0; i < 9; i++)
		for (int j = 0; j < 23; j++) {
			const auto &e = edges[static_cast<size_t>(i * 23 + j) % std::size(edges)];
			f.set(i, j, e.count, e.term);
		}
	tempdir dir;
	f.save(dir / "edges.zel");
	awkward().save(dir / "odd.zel");
	zel *edged = zel_load((dir / "edges.zel").c_str()), *odd = zel_load((dir / "odd.zel").c_str());
	ASSERT_NE(edged, nullptr);
	ASSERT_NE(odd, nullptr);
	/* One sampler for both fields, taking turns at the same output size from other input rows. */
	zel_door::band_sampler *s = zel_door::band_sampler_create();
	ASSERT_NE(s, nullptr);
	/* The last is a band taller than a sampler takes at once (8192 rows). */
	for (int k = 0; k < 6; k++)
		for (const zel *in : { edged, odd }) {
			int w = zel_width(in), h = zel_height(in);
			const std::pair<int, int> sizes[] = { { w, h },           { 2 * w, 2 * h }, { w / 2, h / 2 },
				                              { 3 * w + 1, 31 }, { 5, 300 },       { 2, 8500 } };
			expect_bands(s, in, sizes[k].first, sizes[k].second);
		}
	zel_door::band_sampler_free(s);
	zel_free(odd);
	zel_free(edged);
}

TEST(Resampler, RefusesSizesBelowOne)
{
	field f(2, 2);
	tempdir dir;
	f.save(dir / "f.zel");
	zel *z = zel_load((dir / "f.zel").c_str());
	ASSERT_NE(z, nullptr);
	for (auto size : { std::pair{ 0, 5 }, { 5, 0 }, { -1, 3 } })
		EXPECT_EQ(zel_resampler_create(z, size.first, size.second), nullptr);
	zel_free(z);
	zel_resampler_free(nullptr);
}

testkit::result resize(const std::string &in, const std::string &w, const std::string &h, const std::string &out)
{
	return run({ tool, in, w, h, out });
}

/* Resizes in to w x h with the tool and loads the result. */
zel *resized(const tempdir &dir, const std::string &in, int w, int h)
{
	std::string out = dir / ("out-" + std::to_string(w) + "x" + std::to_string(h) + ".zel");
	testkit::result r = resize(in, std::to_string(w), std::to_string(h), out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	return zel_load(out.c_str());
}

TEST(Resize, WorkedExamples)
{
	tempdir dir;
	std::string path = render(dir, 640, 360);
	zel *in = zel_load(path.c_str());
	ASSERT_NE(in, nullptr);
	double maxiter = zel_maxiter(in);

	/* Halving reads every second point; the same size reads every point. */
	for (int factor : { 2, 1 }) {
		zel *out = resized(dir, path, 640 / factor, 360 / factor);
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(zel_width(out), 640 / factor);
		ASSERT_EQ(zel_height(out), 360 / factor);
		EXPECT_EQ(zel_maxiter(out), maxiter);
		int bad = 0, interior = 0;
		for (int i = 0; i < 640 / factor; i++)
			for (int j = 0; j < 360 / factor; j++) {
				double want = zel_get(in, factor * i, factor * j);
				interior += want == maxiter;
				bad += zel_get(out, i, j) != want;
			}
		EXPECT_EQ(bad, 0) << "factor " << factor;
		EXPECT_GT(interior, 0);
		zel_free(out);
	}

	/* Doubling: the even points are the input's, the others lie half-way. */
	zel *half = resized(dir, path, 320, 180);
	zel *up = resized(dir, dir / "out-320x180.zel", 640, 360);
	ASSERT_NE(half, nullptr);
	ASSERT_NE(up, nullptr);
	for (auto p : { std::pair{ 0, 0 }, { 100, 51 }, { 319, 179 } })
		EXPECT_EQ(zel_get(up, 2 * p.first, 2 * p.second), zel_get(half, p.first, p.second));
	zel *probe = zel_alloc(half, 1, 1);
	for (auto p : { std::pair{ 639, 359 }, { 1, 0 }, { 201, 77 } }) {
		zel_set(probe, 0, 0, zel_get_cubic(half, p.first * 0.5, p.second * 0.5));
		EXPECT_EQ(zel_get(up, p.first, p.second), zel_get(probe, 0, 0));
	}
	zel_free(probe);
	zel_free(up);
	zel_free(half);

	zel *one = resized(dir, path, 1, 1);
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(zel_get(one, 0, 0), zel_get(in, 0, 0));
	zel_free(one);
	zel_free(in);
}

TEST(Resize, WritesTheFieldOfThePlainLoop)
{
	tempdir dir;
	std::string path = render(dir, 640, 360);
	field f(7, 5, 40);
	f.iterdiv = 3;
	f.keys = { 1, 2, 3, 4, 5, 6 };
	for (int i = 0; i < 7; i++)
		for (int j = 0; j < 5; j++)
			f.value(i, j, 1 + 4.5 * i - 0.25 * j * j);
	f.interior(3, 2);
	f.set(5, 0, 6, fnan);
	f.save(dir / "small.zel");
	awkward().save(dir / "odd.zel");
	struct resize_case {
		std::string in;
		int w, h;
	};
	for (const resize_case &c : std::initializer_list<resize_case>{
		     { path, 300, 200 }, { path, 1280, 720 }, { dir / "small.zel", 13, 11 }, { dir / "small.zel", 2, 9 },
		     { dir / "odd.zel", 17, 11 }, { dir / "odd.zel", 40, 23 }, { dir / "odd.zel", 4, 3 } }) {
		zel *in = zel_load(c.in.c_str());
		ASSERT_NE(in, nullptr);
		zel *want = reference(in, c.w, c.h);
		ASSERT_EQ(zel_save(want, (dir / "want.zel").c_str()), 1);
		testkit::result r = resize(c.in, std::to_string(c.w), std::to_string(c.h), dir / "got.zel");
		EXPECT_EQ(r.status, 0);
		std::string got = slurp(dir / "got.zel");
		EXPECT_EQ(got.size(), 23u + 8 * c.w * c.h + (c.in == path ? 12 : c.in == dir / "small.zel" ? 6 : 3));
		EXPECT_TRUE(got == slurp(dir / "want.zel")) << c.w << " x " << c.h;
		zel_free(want);
		zel_free(in);
	}
}

TEST(Resize, WritesTheSameBytesForEveryThreadCountAndOutput)
{
	tempdir dir;
	awkward().save(dir / "odd.zel");
	zel *in = zel_load((dir / "odd.zel").c_str());
	ASSERT_NE(in, nullptr);
	/* Shapes of several bands: of whole columns, of pieces of tall columns, of one row. */
	for (auto size : { std::pair{ 700, 400 }, { 2, 140000 }, { 140000, 2 } }) {
		zel *want = reference(in, size.first, size.second);
		ASSERT_EQ(zel_save(want, (dir / "want.zel").c_str()), 1);
		zel_free(want);
		std::string expected = slurp(dir / "want.zel");
		std::string w = std::to_string(size.first), h = std::to_string(size.second);
		for (const char *threads : { "1", "2", "3", "7" }) {
			setenv("VARNEL_THREADS", threads, 1);
			SCOPED_TRACE(w + " x " + h + ", " + threads + " threads");
			testkit::result r = resize(dir / "odd.zel", w, h, dir / "got.zel");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(slurp(dir / "got.zel") == expected);
			/* Standard output here is a file, written at its offsets. */
			r = resize(dir / "odd.zel", w, h, "-");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(r.out == expected);
			/* A pipe takes the bytes in order. */
			r = run({ "/bin/sh", "-c", "\"$0\" \"$1\" $2 $3 - | cat", tool, dir / "odd.zel", w, h });
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(r.out == expected);
		}
		unsetenv("VARNEL_THREADS");
	}
	zel_free(in);
}

TEST(Resize, SizeArguments)
{
	tempdir dir;
	std::string in = render(dir, 64, 36);
	testkit::result r;
	/* Sizes below 1, beyond int or above 2^31 - 1 points write nothing. */
	for (auto size : { std::pair{ "0", "18" }, { "-5", "18" }, { "px", "18" }, { "32", "0" },
	                   { "99999999999", "1" }, { "1", "-4294967295" }, { "46341", "46341" } }) {
		r = resize(in, size.first, size.second, dir / "out.zel");
		EXPECT_EQ(r.status, 1) << size.first << " x " << size.second;
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(testkit::exists(dir / "out.zel"));
	}

	/* atoi reads leading digits; a fifth argument is ignored. */
	r = run({ tool, in, "32px", " +18", dir / "out.zel", "extra" });
	EXPECT_EQ(r.status, 0);
	zel *z = zel_load((dir / "out.zel").c_str());
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(zel_width(z), 32);
	EXPECT_EQ(zel_height(z), 18);
	zel_free(z);
}

TEST(Resize, OtherProgramsReadTheResult)
{
	tempdir dir;
	std::string in = render(dir, 160, 90);
	ASSERT_EQ(resize(in, "123", "45", dir / "r.zel").status, 0);
	testkit::result r = run({ program("zel-stretch"), dir / "r.zel", dir / "r.pgm" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(testkit::parse_image(slurp(dir / "r.pgm")).header, "P5\n123 45\n255\n");
	r = run({ program("zel-to-mmit"), dir / "r.zel", dir / "r.mmit" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(dir / "r.mmit").size(), 8u + 8 * 123 * 45);
}

} // namespace
