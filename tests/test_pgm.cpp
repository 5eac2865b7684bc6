/* The greyscale image of the library: levels, the PGM file and the preconditions. */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.h"
#include "pgm.h"

using testkit::tempdir;

namespace {

TEST(Pgm, GreyValuesBecomeTruncatedLevels)
{
	const float inf = std::numeric_limits<float>::infinity();
	const float nan = std::numeric_limits<float>::quiet_NaN();
	struct level_case {
		float g;
		int level;
	};
	// Levels fit 255 * g cut to a whole number: 0.99 gives 252.45, so 252; NaN counts as black.
	for (const level_case &c : std::initializer_list<level_case>{
		     { 0, 0 }, { -0.2f, 0 }, { nan, 0 }, { -inf, 0 }, { 1, 255 }, { 1.5f, 255 },
		     { inf, 255 }, { 0.5f, 127 }, { 0.99f, 252 }, { 0.1f, 25 }, { 0.3f, 76 } }) {
		EXPECT_EQ(pgm_level(c.g), c.level) << c.g;
		pgm *p = pgm_alloc(1, 1);
		pgm_setf(p, 0, 0, c.g);
		tempdir dir;
		ASSERT_EQ(pgm_save(p, (dir / "p.pgm").c_str()), 1);
		// The single pixel is the file's last byte; without the cast, 255 could read as -1 where
		// char is signed.
		EXPECT_EQ(static_cast<unsigned char>(testkit::slurp(dir / "p.pgm").back()), c.level) << c.g;
		pgm_free(p);
	}
}

TEST(Pgm, HeaderAndRowMajorRaster)
{
	pgm *p = pgm_alloc(3, 2);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pgm_width(p), 3);
	EXPECT_EQ(pgm_height(p), 2);
	// Each pixel gets its own value, so swapped axes would show.
	for (int j = 0; j < 2; j++)
		for (int i = 0; i < 3; i++)
			pgm_set(p, i, j, 10 * j + i + 256); /* the low 8 bits are stored */
	tempdir dir;
	ASSERT_EQ(pgm_save(p, (dir / "p.pgm").c_str()), 1);
	// Eleven header bytes plus six pixels; the explicit 17 keeps the zero pixel from ending the
	// string.
	EXPECT_EQ(testkit::slurp(dir / "p.pgm"), std::string("P5\n3 2\n255\n\x00\x01\x02\x0a\x0b\x0c", 17));
	EXPECT_EQ(pgm_save(p, (dir / "missing/p.pgm").c_str()), 0);
	EXPECT_FALSE(testkit::exists(dir / "missing"));
	// This device opens normally but refuses writes for lack of space.
	EXPECT_EQ(pgm_save(p, "/dev/full"), 0);
	pgm_free(p);
	pgm_free(nullptr);
}

TEST(Pgm, AllocRefusesEmptyAndOversizedImages)
{
	// Two negatives multiply to a positive 9, so the sides need their own check; 65536 x 32768 is
	// 2^31, one past INT_MAX.
	for (auto size : { std::pair{ 0, 1 }, { 1, 0 }, { -1, 5 }, { -3, -3 }, { 65536, 32768 }, { 46341, 46341 } })
		EXPECT_EQ(pgm_alloc(size.first, size.second), nullptr) << size.first << " x " << size.second;
}

TEST(Pgm, PreconditionsAreFatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	pgm *p = pgm_alloc(3, 2);
	EXPECT_DEATH(pgm_set(p, 3, 0, 1), "0 <= i && i < pgm->width");
	EXPECT_DEATH(pgm_setf(p, 0, -1, 1), "0 <= j && j < pgm->height");
	// The quoting is glibc's assert wording, which NDEBUG would remove.
	EXPECT_DEATH(pgm_width(nullptr), "Assertion `pgm' failed");
	pgm_free(p);
}

} // namespace
