/* zel-info: its line for each file, the palette, the statistics and the files that do not load. */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "harness.h"

using testkit::field;
using testkit::from_rows;
using testkit::program;
using testkit::run;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-info");
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Info, OneLinePerFileWithItsSettings)
{
	tempdir dir;
	field a(3, 2, 1200);
	a.iterdiv = 7;
	field b(1, 5, 100);
	// Three bytes make one key, so these twelve must be reported as 4 keys. The shape, limit and
	// divisor differ from those of the first file too, so a setting carried over from one file to
	// the next would show.
	b.keys = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	b.iterdiv = -3;
	a.save(dir / "a.zel");
	b.save(dir / "b.zel");
	testkit::result r = run({ tool, dir / "a.zel", dir / "b.zel" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, dir / "a.zel" + ": width 3 height 2 maxiter 1200 keys 1 iterdiv 7\n" +
	                 dir / "b.zel" + ": width 1 height 5 maxiter 100 keys 4 iterdiv -3\n");
}

TEST(Info, PaletteOneLineAKeyAfterItsFile)
{
	tempdir dir;
	field a(1, 1), b(1, 1);
	// Two keys of three bytes each. The second has components below 16, so its hex form needs the
	// padding zeros: 0, 10, 200 becomes #000ac8.
	a.keys = { 255, 128, 0, 0, 10, 200 };
	b.keys = { 1, 2, 3 };
	a.save(dir / "a.zel");
	b.save(dir / "b.zel");
	// With both options the statistics end the file's own line and the key lines follow it, before
	// the next file begins. Key numbers start again at 0 for each file.
	testkit::result r = run({ tool, "-p", "-s", dir / "a.zel", dir / "b.zel" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	const std::string rest = ": width 1 height 1 maxiter 100 keys ";
	EXPECT_EQ(r.out, dir / "a.zel" + rest + "2 iterdiv 1 escaped 1 1 interior 0 0.00% nonfinite 0\n"
	                 "key 0 255 128 0 #ff8000\n"
	                 "key 1 0 10 200 #000ac8\n" +
	                 dir / "b.zel" + rest + "1 iterdiv 1 escaped 1 1 interior 0 0.00% nonfinite 0\n"
	                 "key 0 1 2 3 #010203\n");
}

TEST(Info, StatisticsOfTheValues)
{
	tempdir dir;
	struct {
		const char *name;
		field f;
		const char *stats;
	} cases[] = {
		/* 5.75 and 12.5 are the range; 100 twice is interior (the second an
		   escaped point that lands on the limit); NaN and both infinities
		   are not finite; 150 lies above the limit but is escaped. */
		{ "mixed", from_rows({ { 5.75, 100, 12.5, 0 }, { 0, 0, 0, 150 } }),
		  "escaped 5.75 150 interior 2 25.00% nonfinite 3" },
		{ "flat", from_rows({ { 7.5 } }), "escaped 7.5 7.5 interior 0 0.00% nonfinite 0" },
		{ "inside", from_rows({ { 100, 100, 100 } }), "escaped - - interior 3 100.00% nonfinite 0" },
		{ "nan", from_rows({ { 0 } }), "escaped - - interior 0 0.00% nonfinite 1" },
		/* The shortest decimal that reads back: 1 - 0.1f is not 0.9. */
		{ "term", from_rows({ { 1, 2 } }), "escaped 1.8999999985098839 2 interior 0 0.00% nonfinite 0" },
	};
	// A point's value is its count + 1 - its term, so 99 with term 0 reads as 99 + 1 - 0 = 100,
	// exactly the limit, and is counted as interior. The next line makes 150 the same way from
	// 149. These calls take column, then row, and replace the placeholders in the rows above.
	cases[0].f.set(1, 1, 99, 0.0f);
	cases[0].f.set(3, 1, 149, 0.0f);
	// A term that is not finite makes the value so: NaN stays NaN, while a term of +infinity gives
	// a value of -infinity and the reverse. The three points stay out of the range but still count
	// in the total, hence 2 interior of 8 points, 25.00%.
	cases[0].f.set(3, 0, 4, nan);
	cases[0].f.set(0, 1, 4, inf);
	cases[0].f.set(2, 1, 4, -inf);
	cases[3].f.set(0, 0, 3, nan);
	// The term is stored as a float, so the value is 1 + 1 - 0.1f, with 0.1f slightly above 0.1
	// once widened to double.
	cases[4].f.set(0, 0, 1, 0.1f);
	for (const auto &c : cases) {
		std::string path = dir / (std::string(c.name) + ".zel");
		c.f.save(path);
		testkit::result r = run({ tool, "-s", path });
		EXPECT_EQ(r.status, 0) << c.name;
		EXPECT_EQ(r.err, "") << c.name;
		EXPECT_EQ(r.out, path + ": width " + std::to_string(c.f.width) + " height " +
		                 std::to_string(c.f.height) + " maxiter 100 keys 1 iterdiv 1 " + c.stats + "\n")
			<< c.name;
	}
}

TEST(Info, NamesEveryFileThatDoesNotLoadAndGoesOn)
{
	tempdir dir;
	field good(2, 2);
	good.save(dir / "good.zel");
	std::string bytes = good.bytes();
	// Only the last byte is missing, so the header is whole and the failure comes from the data
	// running out.
	testkit::spit(dir / "short.zel", bytes.substr(0, bytes.size() - 1));
	testkit::spit(dir / "image.pgm", "P5\n1 1\n255\n\0");
	// The good file stands between and after the failing ones, so a run that stopped at the first
	// failure would lose its lines. One failure is enough for status 1, even though both good
	// entries are printed.
	testkit::result r = run({ tool, "-s", dir / "missing.zel", dir / "good.zel", dir / "short.zel",
	                          dir.path(), dir / "image.pgm", dir / "good.zel" });
	EXPECT_EQ(r.status, 1);
	std::string line = ": width 2 height 2 maxiter 100 keys 1 iterdiv 1 escaped 1 1 interior 0 0.00% nonfinite 0\n";
	EXPECT_EQ(r.out, dir / "good.zel" + line + dir / "good.zel" + line);
	EXPECT_EQ(r.err, "zel-info: " + dir / "missing.zel" + ": No such file or directory\n"
	                 "zel-info: " + dir / "short.zel" + ": unexpected end of file\n"
	                 "zel-info: " + dir.path() + ": Is a directory\n"
	                 "zel-info: " + dir / "image.pgm" + ": not a field file\n");
}

TEST(Info, ReadsStandardInputForADash)
{
	tempdir dir;
	field a(1, 1, 50), b(2, 3, 60);
	// Two fields back to back in one stream: each dash must take up reading exactly where the one
	// before it stopped, and the third finds nothing left.
	testkit::spit(dir / "both", a.bytes() + b.bytes());
	// The shell gets the program as $0 and the input file as $1, so neither path is spliced into
	// the command text.
	testkit::result r = run({ "/bin/sh", "-c", "\"$0\" - - - < \"$1\"", tool, dir / "both" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "-: width 1 height 1 maxiter 50 keys 1 iterdiv 1\n"
	                 "-: width 2 height 3 maxiter 60 keys 1 iterdiv 1\n");
	EXPECT_EQ(r.err, "zel-info: -: unexpected end of file\n");
}

/* An unknown option gets getopt's word and the usage. */
TEST(Info, UnknownOptionsGetTheUsage)
{
	testkit::result r = run({ tool, "-x", "a.zel" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	// Only the usage part is searched for, since getopt's own message before it is worded by the C
	// library.
	EXPECT_NE(r.err.find("varnel field file inspector\nusage: " + tool + " [-p] [-s] file.zel ...\n"), std::string::npos);
}

} // namespace
