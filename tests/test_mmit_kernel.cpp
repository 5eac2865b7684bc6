/*
 * zel-to-mmit's turn from columns to rows called directly, at sizes that
 * leave part of a block of columns or of rows, from chunks that start
 * anywhere in the field, on every vector path (forced by the ceiling of
 * wide.h): every value lands where zel_get says, bit for bit, and nothing
 * beyond the chunk is touched.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "harness.h"
#include "mmit.h"
#include "model.h"
#include "wide.h"
#include "zel.h"

namespace {

TEST(MmitKernel, RowsOfEveryChunkMatchTheField)
{
	struct chunk {
		int width, height;          /* of the field */
		int first, columns, j0, n; /* of the chunk */
	};
	const chunk chunks[] = {
		{ 1, 1, 0, 1, 0, 1 },         { 17, 3, 0, 17, 0, 3 },      { 16, 256, 0, 16, 0, 256 },
		{ 35, 300, 3, 29, 5, 290 },   { 35, 300, 34, 1, 299, 1 },  { 33, 513, 0, 33, 0, 513 },
		{ 1, 700, 0, 1, 1, 699 },     { 700, 1, 13, 687, 0, 1 },   { 24, 13, 0, 24, 0, 13 },
		{ 9, 6, 0, 9, 0, 6 },
	};
	for (const chunk &c : chunks) {
		testkit::field f = model::random_field(c.width, c.height, static_cast<unsigned>(c.width + 7 * c.height));
		testkit::tempdir dir;
		f.save(dir / "f.zel");
		std::unique_ptr<zel, void (*)(zel *)> z(zel_load((dir / "f.zel").c_str()), zel_free);
		ASSERT_NE(z, nullptr);
		size_t points = static_cast<size_t>(c.columns) * static_cast<size_t>(c.n);
		for (int ceiling : { 2, 1, 0 }) {
			wide_ceiling = ceiling;
			/* A guard value after the chunk. */
			std::vector<double> rows(points + 1, -12345.0);
			mmit_rows(z.get(), c.first, c.columns, c.j0, c.n, rows.data());
			int wrong = 0;
			for (int t = 0; t < c.n; t++)
				for (int k = 0; k < c.columns; k++) {
					double want = zel_get(z.get(), c.first + k, c.j0 + t);
					double got = rows[static_cast<size_t>(t) * static_cast<size_t>(c.columns) + static_cast<size_t>(k)];
					wrong += std::bit_cast<uint64_t>(want) != std::bit_cast<uint64_t>(got);
				}
			EXPECT_EQ(wrong, 0) << c.width << "x" << c.height << " chunk at " << c.first << "," << c.j0 << " path "
			                    << ceiling;
			EXPECT_EQ(rows[points], -12345.0) << "wrote beyond the chunk";
		}
	}
	wide_ceiling = 2;
}

} // namespace
