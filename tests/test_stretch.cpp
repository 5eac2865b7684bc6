/* zel-stretch end to end: the stretch of the escaped values and its degenerate ranges. */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <string>

#include "harness.h"

using testkit::field;
using testkit::from_rows;
using testkit::program;
using testkit::render;
using testkit::run;
using testkit::slurp;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-stretch");

testkit::image stretch(const field &f)
{
	tempdir dir;
	f.save(dir / "in.zel");
	testkit::result r = run({ tool, dir / "in.zel", dir / "out.pgm" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	return testkit::parse_image(slurp(dir / "out.pgm"));
}

TEST(Stretch, GreyLevelsSpanTheEscapedValues)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	/* Row 0: 10, 15, 20 stretch to 0, 127, 255; row 1: interior, NaN and 12.5. */
	field f = from_rows({ { 10, 15, 20 }, { 100, 0, 12.5 } });
	f.set(1, 1, 5, static_cast<float>(nan));
	testkit::image im = stretch(f);
	EXPECT_EQ(im.header, "P5\n3 2\n255\n");
	EXPECT_EQ(im.pixels, std::string("\x00\x7f\xff\x00\x00\x3f", 6));

	/* An escaped point of value exactly maxiter counts as interior. */
	field g = from_rows({ { 10, 20, 0 } });
	g.set(2, 0, 99, 0.0f);
	EXPECT_EQ(stretch(g).pixels, std::string("\x00\xff\x00", 3));

	/*
	 * NaNs after the bounds in a column never take their place: the range
	 * is found several values at a time, and a NaN that is the last value
	 * one lane compares must leave the lane's bound as it was.  The bounds
	 * move through the lanes; each is followed by NaNs every 8 rows.
	 */
	for (int j = 0; j < 8; j++) {
		const int h = 48;
		int low = (j + 3) % 8;
		std::vector<std::vector<double>> rows;
		for (int t = 0; t < h; t++)
			rows.push_back({ t == j ? 9 : t == low ? 1 : 4 + 0.5 * (t % 5) });
		field c = from_rows(rows);
		std::string want;
		for (int t = 0; t < h; t++) {
			bool nan_row = (t > j && t % 8 == j) || (t > low && t % 8 == low);
			if (nan_row)
				c.set(0, t, 5, static_cast<float>(nan));
			float g = static_cast<float>((rows[static_cast<size_t>(t)][0] - 1) / 8);
			want += nan_row ? '\0' : static_cast<char>(static_cast<int>(std::min(255.0f, g * 255)));
		}
		EXPECT_EQ(stretch(c).pixels, want) << "greatest at row " << j;
	}

	/* One above it is escaped, and the largest value here. */
	field h = from_rows({ { 10, 20, 0 } });
	h.set(2, 0, 150, 1.0f);
	EXPECT_EQ(stretch(h).pixels, std::string("\x00\x12\xff", 3));
}

TEST(Stretch, DegenerateRangesAreBlack)
{
	EXPECT_EQ(stretch(from_rows({ { 100, 100 }, { 100, 100 } })).pixels, std::string(4, '\0'));
	EXPECT_EQ(stretch(from_rows({ { 7.5, 7.5 }, { 100, 7.5 } })).pixels, std::string(4, '\0'));
}

TEST(Stretch, ExtraArgumentsAreIgnored)
{
	tempdir dir;
	from_rows({ { 1, 2 } }).save(dir / "in.zel");
	testkit::result r = run({ tool, dir / "in.zel", dir / "out.pgm", "extra", "more" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(dir / "out.pgm"), std::string("P5\n2 1\n255\n\x00\xff", 13));
}

TEST(Stretch, WritesOverItsInputAndIntoPipes)
{
	tempdir dir;
	std::string in = render(dir, 96, 64);
	ASSERT_EQ(run({ tool, in, dir / "ref.pgm" }).status, 0);
	std::string ref = slurp(dir / "ref.pgm");
	testkit::image im = testkit::parse_image(ref);
	EXPECT_EQ(im.header, "P5\n96 64\n255\n");
	EXPECT_NE(im.pixels.find('\xff'), std::string::npos);

	testkit::result r = run({ "/bin/sh", "-c", "\"$0\" \"$1\" /dev/stdout | cat > \"$2\"", tool, in, dir / "piped.pgm" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(dir / "piped.pgm"), ref);

	r = run({ tool, in, in });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(in), ref);
}

} // namespace
