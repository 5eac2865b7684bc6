/* zel-to-mmit end to end: the layout of the file and every value of it. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "zel.h"

using testkit::field;
using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-to-mmit");

std::string le32(uint32_t v)
{
	std::string s;
	for (int b = 0; b < 4; b++)
		s.push_back(static_cast<char>(v >> (8 * b)));
	return s;
}

std::string le64(double d)
{
	uint64_t v;
	// Copying the bits into an integer lets the shifts below fix the byte order whatever the
	// host's is.
	std::memcpy(&v, &d, 8);
	std::string s;
	for (int b = 0; b < 8; b++)
		s.push_back(static_cast<char>(v >> (8 * b)));
	return s;
}

/* Converts a field and returns the bytes of the mmit file. */
std::string convert(const field &f)
{
	tempdir dir;
	f.save(dir / "in.zel");
	testkit::result r = run({ tool, dir / "in.zel", dir / "out.mmit" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	return slurp(dir / "out.mmit");
}

TEST(Mmit, TwoPointsMakeTwentyFourBytes)
{
	field f(2, 1, 100);
	f.set(0, 0, 5, 0.25f);
	f.interior(1, 0);
	// An escaped point becomes count + 1 - term, here 5 + 1 - 0.25 = 5.75; an interior one becomes
	// maxiter, 100.
	EXPECT_EQ(convert(f), le32(2) + le32(1) + le64(5.75) + le64(100.0));

	/* Escaped at maxiter - 1 with term 0 is written as maxiter; an interior NaN term is not looked at. */
	f.set(0, 0, 99, 0.0f);
	f.set(1, 0, 100, std::numeric_limits<float>::quiet_NaN());
	EXPECT_EQ(convert(f), le32(2) + le32(1) + le64(100.0) + le64(100.0));
}

TEST(Mmit, RowsFollowOneAnother)
{
	field f(3, 2, 1000);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 2; j++)
			f.set(i, j, 10 * i + j, 0.5f);
	std::string b = convert(f);
	// 8 bytes of header and 6 points of 8 bytes. Point (i, j) starts at 8 + 8 * (i + 3 * j), so
	// (2, 0) is at 24 and (0, 1) at 32.
	ASSERT_EQ(b.size(), 56u);
	EXPECT_EQ(b.substr(0, 8), le32(3) + le32(2));
	EXPECT_EQ(b.substr(24, 8), le64(20.5)); /* point (2, 0) */
	EXPECT_EQ(b.substr(32, 8), le64(1.5));  /* point (0, 1) */
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 2; j++)
			EXPECT_EQ(b.substr(8 + 8 * (i + 3 * j), 8), le64(10 * i + j + 0.5)) << i << ", " << j;
}

TEST(Mmit, EveryValueOfARenderedField)
{
	/* Sizes that do not divide into bands of rows. */
	tempdir dir;
	std::string in = dir / "s.zel";
	ASSERT_EQ(run({ program("zel-render"), "67", "45", "-0.75", "0.1", "0.6", "200", in }).status, 0);
	ASSERT_EQ(run({ tool, in, dir / "s.mmit" }).status, 0);
	std::string b = slurp(dir / "s.mmit");
	zel *z = zel_load(in.c_str());
	ASSERT_NE(z, nullptr);
	ASSERT_EQ(b.size(), 8u + 8 * 67 * 45);
	EXPECT_EQ(b.substr(0, 8), le32(67) + le32(45));
	// Mismatches are counted, so a broken conversion gives one failure and not thousands.
	int bad = 0;
	for (int j = 0; j < 45; j++)
		for (int i = 0; i < 67; i++)
			bad += b.substr(8 + 8 * (i + 67 * j), 8) != le64(zel_get(z, i, j));
	EXPECT_EQ(bad, 0);
	zel_free(z);
}

TEST(Mmit, EveryValueOfFieldsOfEveryShape)
{
	/*
	 * The output is made in bands of whole rows (524,288 points on one or
	 * two threads), or of pieces of a row longer than a band, through
	 * blocks of 8 columns by 8 rows: shapes that end a band, a piece and a
	 * block part way.  A file is written band by band at its offsets by
	 * three threads; a pipe, in order, by two, a band of each at a time.
	 */
	const int shapes[][2] = { { 1, 2100000 }, { 1048577, 2 }, { 700, 1603 }, { 17, 257 }, { 1, 1 } };
	for (const auto &shape : shapes) {
		int w = shape[0], h = shape[1];
		field f(w, h, 1000);
		for (int i = 0; i < w; i++)
			for (int j = 0; j < h; j++)
				f.set(i, j, (i * 31 + j * 7) % 1001, static_cast<float>((i + j) % 97) / 97);
		f.set(w - 1, h - 1, 3, std::numeric_limits<float>::quiet_NaN());
		tempdir dir;
		f.save(dir / "in.zel");
		zel *z = zel_load((dir / "in.zel").c_str());
		ASSERT_NE(z, nullptr);
		std::string expected = le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h));
		for (int j = 0; j < h; j++)
			for (int i = 0; i < w; i++)
				expected += le64(zel_get(z, i, j));
		zel_free(z);
		setenv("VARNEL_THREADS", "3", 1);
		EXPECT_EQ(run({ tool, dir / "in.zel", dir / "out.mmit" }).status, 0) << w << " x " << h;
		EXPECT_TRUE(slurp(dir / "out.mmit") == expected) << w << " x " << h;
		setenv("VARNEL_THREADS", "2", 1);
		testkit::result piped = run({ "/bin/sh", "-c", "\"$0\" \"$1\" - | cat > \"$2\"", tool, dir / "in.zel", dir / "piped" });
		EXPECT_EQ(piped.status, 0) << w << " x " << h;
		EXPECT_TRUE(slurp(dir / "piped") == expected) << w << " x " << h << " through a pipe";
		unsetenv("VARNEL_THREADS");
	}
}

} // namespace
