/* Little-endian numbers on streams, swapped on a big-endian host. */
#include "le.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr bool native_le = std::endian::native == std::endian::little;

// Reverses each element in place, so the block must be writable: with size 4, bytes 1 2 3 4 become
// 4 3 2 1.
void swap_elements(unsigned char *p, size_t size, size_t n)
{
	for (size_t k = 0; k < n; k++, p += size)
		std::reverse(p, p + size);
}

} // namespace

int le_read32(FILE *in, int32_t *v)
{
	unsigned char b[4];
	if (fread(b, 1, 4, in) != 4)
		return 0;
	// Shifts give the value whatever the host's byte order: 01 02 00 00 reads as 513. Each byte is
	// widened to unsigned first, since b[3] << 24 could overflow an int. A short read leaves *v
	// untouched.
	uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
	             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
	*v = static_cast<int32_t>(u);
	return 1;
}

int le_write32(FILE *out, int32_t v)
{
	uint32_t u = static_cast<uint32_t>(v);
	unsigned char b[4] = {
		static_cast<unsigned char>(u),
		static_cast<unsigned char>(u >> 8),
		static_cast<unsigned char>(u >> 16),
		static_cast<unsigned char>(u >> 24),
	};
	return fwrite(b, 1, 4, out) == 4;
}

int le_read_block(FILE *in, void *data, size_t size, size_t n)
{
	return le_read_block_swapped(in, data, size, n, !native_le);
}

int le_write_block(FILE *out, const void *data, size_t size, size_t n)
{
	return le_write_block_swapped(out, data, size, n, !native_le);
}

int le_read_block_swapped(FILE *in, void *data, size_t size, size_t n, int swap)
{
	/* Nothing to transfer: data may be null then, which fread does not allow. */
	if (n == 0)
		return 1;
	// On a short read, data may hold some elements already, still in file order.
	if (fread(data, size, n, in) != n)
		return 0;
	if (swap)
		swap_elements(static_cast<unsigned char *>(data), size, n);
	return 1;
}

int le_write_block_swapped(FILE *out, const void *data, size_t size, size_t n, int swap)
{
	if (n == 0)
		return 1;
	if (!swap)
		return fwrite(data, size, n, out) == n;
	/* Convert a copy, a piece at a time, and leave the caller's data alone. */
	unsigned char buf[1 << 16];
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// Whole elements per piece, 16384 of 4 bytes or 8192 of 8, so none is split between pieces.
	// size must be from 1 to 65536.
	size_t per = sizeof buf / size;
	while (n > 0) {
		size_t m = std::min(n, per);
		std::memcpy(buf, p, m * size);
		swap_elements(buf, size, m);
		// A failure here may leave earlier pieces already written to the stream.
		if (fwrite(buf, size, m, out) != m)
			return 0;
		p += m * size;
		n -= m;
	}
	return 1;
}
