/* The edges of the checked array sizes. */
#include <gtest/gtest.h>

#include <cstdint>

#include "size.h"

namespace {

// bytes is compared only where ok is 1, so the 0 in the refused rows is a filler.
struct size_case {
	int64_t n1, n2;
	size_t elem;
	int ok;
	size_t bytes;
};

TEST(Size, EdgesOfTheCheckedProduct)
{
	// The limit is on the number of points, not on the bytes: 46340 * 46340 = 2147395600 still
	// fits an int32_t and is accepted, although at 4 bytes each it takes 8589582400.
	const size_case cases[] = {
		{ 1, 1, 1, 1, 1 },
		{ 3, 2, 4, 1, 24 },
		{ 0, 5, 4, 0, 0 },
		{ 5, 0, 4, 0, 0 },
		{ -1, -1, 4, 0, 0 },     /* a positive product of negative sizes */
		{ -46341, 46341, 4, 0, 0 },
		{ INT32_MAX, 1, 8, 1, 8 * static_cast<size_t>(INT32_MAX) },
		{ 1, INT32_MAX, 1, 1, INT32_MAX },
		{ INT32_MAX, 2, 1, 0, 0 },
		{ 46340, 46340, 4, 1, 4 * static_cast<size_t>(46340) * 46340 },
		{ 46341, 46341, 4, 0, 0 }, /* 2147488281 points: one past the index range */
		{ 65536, 32768, 1, 0, 0 }, /* exactly 2^31 */
		{ 65535, 32768, 1, 1, static_cast<size_t>(65535) * 32768 },
		{ INT64_MAX, INT64_MAX, 1, 0, 0 },
		{ 2, 2, SIZE_MAX, 0, 0 },
		{ 1, 1, SIZE_MAX, 1, SIZE_MAX },
		{ 1, 1, 0, 0, 0 },
	};
	for (const size_case &c : cases) {
		// No accepted case has 12345 bytes, so finding it again after a refusal shows that
		// size_array left the variable alone.
		size_t bytes = 12345;
		EXPECT_EQ(size_array(c.n1, c.n2, c.elem, &bytes), c.ok) << c.n1 << " x " << c.n2 << " x " << c.elem;
		EXPECT_EQ(bytes, c.ok ? c.bytes : 12345) << c.n1 << " x " << c.n2 << " x " << c.elem;
	}
}

} // namespace
