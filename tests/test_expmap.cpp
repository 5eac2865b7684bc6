/* zel-expmap end to end: the strip's geometry, its sampling and shading, and the frame list. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"

using testkit::field;
using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-expmap");
const double nan = std::numeric_limits<double>::quiet_NaN();

std::string report(int width, int radius, int total)
{
	return "width: " + std::to_string(width) + "\nheight: " + std::to_string(radius) +
	       " per zel\nheight: " + std::to_string(total) + " total\n";
}

std::string header(int width, int height)
{
	return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

/* Writes the list file, one line per entry. */
std::string list(const tempdir &dir, const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &l : lines)
		text += l + "\n";
	spit(dir / "list.txt", text);
	return dir / "list.txt";
}

testkit::result expmap(const tempdir &dir, const std::string &count, const std::vector<std::string> &paths)
{
	return run({ tool, count, list(dir, paths), dir / "out.pgm" });
}

/*
 * A field 5 points wide and 4 high has 6 samples per circle and one row each,
 * taken at these points from angle 0 on; every other point is NaN, so a
 * sample taken anywhere else would shade its pixel black.
 */
const int ring_points[6][2] = { { 4, 2 }, { 3, 3 }, { 2, 3 }, { 2, 2 }, { 2, 1 }, { 3, 1 } };

field ring(const std::vector<double> &samples, int maxiter = 100)
{
	field f(5, 4, maxiter);
	for (int i = 0; i < 5; i++)
		for (int j = 0; j < 4; j++)
			f.set(i, j, 0, static_cast<float>(nan));
	for (int k = 0; k < 6; k++)
		if (!std::isnan(samples.at(k)))
			f.value(ring_points[k][0], ring_points[k][1], samples[k]);
	return f;
}

/* A ring whose six samples all have the raw count given and term 1, escaped or not. */
field flat(int32_t count, int maxiter)
{
	field f = ring({ 0, 0, 0, 0, 0, 0 }, maxiter);
	for (auto [i, j] : ring_points)
		f.set(i, j, count, 1.0f);
	return f;
}

/* The strip of a list of fields, count being their number: line n shades field n + 1 against n. */
std::string strip(const std::vector<field> &fields)
{
	tempdir dir;
	std::vector<std::string> paths;
	for (size_t n = 0; n < fields.size(); n++) {
		paths.push_back(dir / ("f" + std::to_string(n) + ".zel"));
		fields[n].save(paths.back());
	}
	int lines = static_cast<int>(fields.size()) - 1;
	testkit::result r = expmap(dir, std::to_string(fields.size()), paths);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, report(6, 1, lines));
	testkit::image im = testkit::parse_image(slurp(dir / "out.pgm"));
	EXPECT_EQ(im.header, header(6, lines));
	return im.pixels;
}

std::string levels(const std::vector<int> &v)
{
	std::string s;
	for (int g : v)
		s.push_back(static_cast<char>(g));
	return s;
}

TEST(Expmap, GeometryFollowsTheFirstFieldsHeight)
{
	struct geometry {
		int height, circumference, radius;
	};
	for (geometry g : { geometry{ 4, 6, 1 }, { 12, 18, 2 }, { 64, 100, 11 }, { 360, 565, 62 }, { 720, 1130, 125 }, { 1080, 1696, 187 } }) {
		tempdir dir;
		field(3, g.height).save(dir / "f.zel");
		testkit::result r = expmap(dir, "2", { dir / "f.zel", dir / "f.zel" });
		EXPECT_EQ(r.status, 0) << g.height;
		int total = 2 * g.radius - 1;
		EXPECT_EQ(r.err, report(g.circumference, g.radius, total)) << g.height;
		/* A flat field shades white everywhere. */
		EXPECT_EQ(slurp(dir / "out.pgm"), header(g.circumference, total) + std::string(static_cast<size_t>(g.circumference) * total, '\xff')) << g.height;
	}
}

TEST(Expmap, FieldsUnderFourPointsHighAreRefused)
{
	for (int height : { 1, 2, 3 }) {
		tempdir dir;
		field(640, height).save(dir / "f.zel");
		testkit::result r = expmap(dir, "1", { dir / "f.zel" });
		EXPECT_EQ(r.status, 1) << height;
		EXPECT_EQ(r.err, "") << height;
		EXPECT_FALSE(testkit::exists(dir / "out.pgm")) << height;
	}
}

TEST(Expmap, CirclesAreSampledFromTheQuarterToHalfTheHeight)
{
	/*
	 * 640 x 360: row 0 starts at (410, 180) and goes on to (410, 181) at
	 * k = 1; row 61 starts at (497.9988, 180), the point (498, 180).  A mark
	 * 9 above the flat ground there shades the line above as a radial step
	 * (1 / sqrt(82): 28), row 61 also along the circle (1 / sqrt(163): 19),
	 * and the last pixel of its line as a step along the circle across the
	 * seam.
	 */
	tempdir dir;
	field f(640, 360);
	const int marks[3][2] = { { 410, 180 }, { 410, 181 }, { 498, 180 } };
	for (auto [i, j] : marks)
		f.value(i, j, 10);
	f.save(dir / "f.zel");
	testkit::result r = expmap(dir, "1", { dir / "f.zel" });
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(r.err, report(565, 62, 61));
	testkit::image im = testkit::parse_image(slurp(dir / "out.pgm"));
	EXPECT_EQ(im.header, header(565, 61));
	std::string expected(565 * 61, '\xff');
	expected[0] = expected[1] = 28;
	expected[60 * 565] = 19;
	expected[60 * 565 + 564] = 28;
	EXPECT_EQ(im.pixels, expected);
}

TEST(Expmap, ShadingByTheSlopeToTheNextAngleAndTheRowBefore)
{
	/* Steps (along, inwards): (0, 0), (1, 0), (1, 1), (3, 4), (0.01, 0), and (-5.01, 0) across the seam. */
	EXPECT_EQ(strip({ ring({ 10, 10, 12, 16, 15, 15.01 }), ring({ 10, 10, 11, 12, 15, 15.01 }) }),
	          levels({ 255, 180, 147, 50, 254, 49 }));

	/*
	 * With maxiter 1000: an interior sample is white whatever its
	 * neighbours, and so is an escaped one of value maxiter; an interior
	 * neighbour counts with its value 1000; a NaN sample is black; an
	 * inward step of 1 gives 180.
	 */
	field cur = ring({ 1000, 100, 0, nan, 20, 20 }, 1000);
	cur.set(2, 3, 999, 0.0f);
	EXPECT_EQ(strip({ ring({ 5, 100, 0, 0, 21, 20 }, 1000), cur }), levels({ 255, 0, 255, 0, 180, 0 }));

	/*
	 * Whether a sample is interior follows the maxiter of its own field:
	 * 60 below 1000 is shaded by its inward step of 1, 70 at or above 50 is
	 * white.
	 */
	EXPECT_EQ(strip({ flat(61, 50), flat(60, 1000), flat(70, 50) }), std::string(6, '\xb4') + std::string(6, '\xff'));
}

/* A small rendered zoom sequence: prefix-0000.zel ... and prefix.txt. */
std::vector<std::string> zoom(const tempdir &dir, int frames, const std::string &name = "seq")
{
	testkit::result r = run({ program("zel-render"), "96", "64", "-0.7436447860", "0.1318252536", "0.001", "300", dir / name, std::to_string(frames) });
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::string> paths;
	for (int k = 0; k < frames; k++) {
		std::string number = std::to_string(k);
		paths.push_back(name + "-" + std::string(4 - std::min<size_t>(4, number.size()), '0') + number + ".zel");
	}
	EXPECT_EQ(slurp(dir / (name + ".txt")), [&] {
		std::string text;
		for (const std::string &p : paths)
			text += dir / p + "\n";
		return text;
	}());
	return paths;
}

TEST(Expmap, ListLineEndsAndPieces)
{
	tempdir dir;
	std::vector<std::string> frames = zoom(dir, 3);
	testkit::result r = run({ tool, "3", dir / "seq.txt", dir / "ref.pgm" });
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(r.err, report(100, 11, 32));
	std::string ref = slurp(dir / "ref.pgm");
	testkit::image im = testkit::parse_image(ref);
	EXPECT_EQ(im.header, header(100, 32));
	EXPECT_EQ(im.pixels.size(), 3200u);
	EXPECT_NE(im.pixels.find_first_not_of('\xff'), std::string::npos);

	/* A line of 3,999 characters and more is read in pieces, each one path. */
	std::string longpath = "." + std::string(3999 - 1 - frames[0].size(), '/') + frames[0];
	const std::string f0 = frames[0], f1 = frames[1], f2 = frames[2];
	for (const std::string &text : { f0 + "\n" + f1 + "\n" + f2 + "\n",
	                                  f0 + "\r\n" + f1 + "\r\n" + f2 + "\r\n",
	                                  f0 + "\n" + f1 + "\r\n" + f2,
	                                  longpath + f1 + "\n" + f2 + "\n" }) {
		spit(dir / "rel.txt", text);
		testkit::options in_dir;
		in_dir.cwd = dir.path();
		r = run({ tool, "3", "rel.txt", "out.pgm" }, in_dir);
		EXPECT_EQ(r.status, 0) << text.substr(0, 40);
		EXPECT_EQ(slurp(dir / "out.pgm"), ref) << text.substr(0, 40);
	}
}

TEST(Expmap, CountFieldsAreUsedAndNoMore)
{
	/*
	 * With count 10 the image is 565 x 619 however long the list: what
	 * follows the tenth field is never loaded.
	 */
	tempdir dir;
	field(640, 360).save(dir / "f.zel");
	std::vector<std::string> ten(10, dir / "f.zel");
	testkit::result r = expmap(dir, "10", ten);
	ASSERT_EQ(r.status, 0);
	EXPECT_EQ(r.err, report(565, 62, 619));
	std::string ref = slurp(dir / "out.pgm");
	EXPECT_EQ(ref.size(), header(565, 619).size() + 565 * 619);

	std::vector<std::string> longer = ten;
	longer.insert(longer.end(), { dir / "f.zel", dir / "missing.zel", "" });
	r = expmap(dir, "10", longer);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(dir / "out.pgm"), ref);
}

TEST(Expmap, AStripEndingEarlyFailsAndLeavesTheTargetAlone)
{
	tempdir dir;
	std::vector<std::string> f = zoom(dir, 3);
	for (std::string &p : f)
		p = dir / p;
	field(97, 64).save(dir / "other.zel");
	spit(dir / "bad.zel", "ZEX");
	const std::vector<std::vector<std::string>> lists = {
		{ f[0], f[1] },                             /* end of the list */
		{ f[0], "", f[1], f[2] },                   /* an empty line */
		{ f[0], "\r", f[1], f[2] },                 /* a line of only CR */
		{ f[0], dir / "missing.zel", f[1], f[2] },  /* a missing field */
		{ f[0], dir / "bad.zel", f[1], f[2] },      /* not a field file */
		{ f[0], dir / "other.zel", f[1], f[2] },    /* a field of other dimensions */
		{ f[0], f[1] + " ", f[2] },                 /* blanks belong to the path */
	};
	for (const std::vector<std::string> &paths : lists) {
		spit(dir / "out.pgm", "precious");
		std::string l = list(dir, paths);
		std::vector<std::string> before = dir.list();
		testkit::result r = run({ tool, "3", l, dir / "out.pgm" });
		EXPECT_EQ(r.status, 1) << paths[1];
		EXPECT_EQ(r.err, report(100, 11, 32)) << paths[1];
		EXPECT_EQ(slurp(dir / "out.pgm"), "precious") << paths[1];
		EXPECT_EQ(dir.list(), before) << paths[1];
	}

	/* No target is created either. */
	testkit::result r = run({ tool, "4", dir / "seq.txt", dir / "new.pgm" });
	EXPECT_EQ(r.status, 1);
	EXPECT_FALSE(testkit::exists(dir / "new.pgm"));
}

TEST(Expmap, APipeGetsTheLinesMadeAndTheStatusSaysFailure)
{
	/* count 10 and seven fields of height 360: 433 of the 619 lines declared. */
	tempdir dir;
	field(640, 360).save(dir / "f.zel");
	std::string l = list(dir, std::vector<std::string>(7, dir / "f.zel"));
	testkit::result r = run({ "/bin/sh", "-c", "{ \"$0\" 10 \"$1\" /dev/stdout; echo \"status $?\" >&2; } | cat > \"$2\"", tool, l, dir / "piped.pgm" });
	EXPECT_EQ(r.err, report(565, 62, 619) + "status 1\n");
	EXPECT_EQ(slurp(dir / "piped.pgm"), header(565, 619) + std::string(565 * 433, '\xff'));
}

TEST(Expmap, FirstFieldFailuresWriteNothing)
{
	tempdir dir;
	field(8, 12).save(dir / "f.zel");
	const std::vector<std::string> texts = { "", "\n" + dir / "f.zel" + "\n", dir / "missing.zel" + "\n" + dir / "f.zel" + "\n" };
	for (const std::string &text : texts) {
		spit(dir / "list.txt", text);
		testkit::result r = run({ tool, "2", dir / "list.txt", dir / "out.pgm" });
		EXPECT_EQ(r.status, 1) << text;
		EXPECT_EQ(r.err, "") << text;
		EXPECT_FALSE(testkit::exists(dir / "out.pgm")) << text;
	}
	testkit::result r = run({ tool, "2", dir / "no-list.txt", dir / "out.pgm" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(testkit::exists(dir / "out.pgm"));
}

TEST(Expmap, CountArguments)
{
	/* Fields 12 high give 2 rows each. */
	tempdir dir;
	field(8, 12).save(dir / "f.zel");
	std::vector<std::string> seven(7, dir / "f.zel");

	for (const std::string count : { "0", "-3", "abc", "", "99999999999", "-99999999999", "99999999999999999999",
	                                 /* 2^30 + 1 fields of 2 rows: a height of 2^31 + 1 */
	                                 "1073741825" }) {
		testkit::result r = expmap(dir, count, seven);
		EXPECT_EQ(r.status, 1) << count;
		EXPECT_EQ(r.err, "") << count;
		EXPECT_FALSE(testkit::exists(dir / "out.pgm")) << count;
	}

	/* A height of 2^31 - 1 still fits, and the strip ends early. */
	testkit::result r = expmap(dir, "1073741824", seven);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, report(18, 2, 2147483647));
	EXPECT_FALSE(testkit::exists(dir / "out.pgm"));

	for (const std::string count : { "7abc", " +7", "7.9" }) {
		r = expmap(dir, count, seven);
		EXPECT_EQ(r.status, 0) << count;
		EXPECT_EQ(r.err, report(18, 2, 13)) << count;
		EXPECT_EQ(slurp(dir / "out.pgm").size(), header(18, 13).size() + 18 * 13) << count;
		std::remove((dir / "out.pgm").c_str());
	}
}

/* The report is printed before the output is opened, so also when that fails. */
TEST(Expmap, TheReportComesAlsoWhenTheOutputFails)
{
	tempdir dir;
	zoom(dir, 3);
	testkit::result r = run({ tool, "3", dir / "seq.txt", dir / "no/such/dir/out.pgm" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, report(100, 11, 32));
}

TEST(Expmap, AStripOfNoLinesIsRefused)
{
	/* Fields 4 to 7 points high give one row each, and one row shades no line. */
	for (int height : { 4, 7 }) {
		tempdir dir;
		field(9, height).save(dir / "f.zel");
		spit(dir / "out.pgm", "precious");
		testkit::result r = expmap(dir, "1", { dir / "f.zel" });
		EXPECT_EQ(r.status, 1) << height;
		EXPECT_EQ(r.err, "") << height;
		EXPECT_EQ(slurp(dir / "out.pgm"), "precious") << height;
		EXPECT_EQ(dir.list(), (std::vector<std::string>{ "f.zel", "list.txt", "out.pgm" })) << height;

		r = expmap(dir, "2", { dir / "f.zel", dir / "f.zel" });
		EXPECT_EQ(r.status, 0) << height;
		EXPECT_EQ(testkit::parse_image(slurp(dir / "out.pgm")).height, 1) << height;
	}
}

} // namespace
