/* Little-endian numbers, the byte-swapped path included, on any host. */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "le.h"

namespace {

/* The bytes of v, most significant first, as a big-endian host holds it in memory. */
template <class T>
std::string big_endian(const std::vector<T> &v)
{
	std::string s;
	for (T x : v)
		for (int b = static_cast<int>(sizeof(T)) - 1; b >= 0; b--)
			s.push_back(static_cast<char>((static_cast<uint64_t>(x) >> (8 * b)) & 0xff));
	return s;
}

template <class T>
std::string little_endian(const std::vector<T> &v)
{
	std::string s;
	for (T x : v)
		for (size_t b = 0; b < sizeof(T); b++)
			s.push_back(static_cast<char>((static_cast<uint64_t>(x) >> (8 * b)) & 0xff));
	return s;
}

std::string written(const void *data, size_t size, size_t n, int swap)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);
	EXPECT_EQ(le_write_block_swapped(out, data, size, n, swap), 1);
	// The stream sets buf and len only on a flush or close, so both are read after this.
	fclose(out);
	std::string s(buf, len);
	free(buf);
	return s;
}

template <class T>
void round_trip(size_t count)
{
	std::vector<T> v(count);
	// For k = 0 this gives 0x0102030405060708, or 0x05060708 in four bytes: no two bytes alike, so
	// a wrong order shows.
	for (size_t k = 0; k < count; k++)
		v[k] = static_cast<T>(0x0102030405060708u * (k + 1) ^ k << 7);
	const std::vector<T> original = v;
	SCOPED_TRACE(std::to_string(sizeof(T)) + "-byte elements, " + std::to_string(count));

	/* Swapping turns every element round from the order this host keeps it in. */
	const bool little = std::endian::native == std::endian::little;
	std::string swapped = written(v.data(), sizeof(T), count, 1);
	EXPECT_EQ(swapped, little ? big_endian(v) : little_endian(v));
	EXPECT_EQ(written(v.data(), sizeof(T), count, 0), little ? little_endian(v) : big_endian(v));
	EXPECT_EQ(v, original) << "the caller's data was converted";

	std::vector<T> back(count);
	// A count of 0 leaves swapped empty, and fmemopen may refuse a size of 0; the string's
	// terminating null makes the extra byte readable.
	FILE *in = fmemopen(swapped.data(), swapped.size() + 1, "rb");
	EXPECT_EQ(le_read_block_swapped(in, back.data(), sizeof(T), count, 1), 1);
	fclose(in);
	EXPECT_EQ(back, original);
}

TEST(LittleEndian, ByteSwappedBlocksOnAnyHost)
{
	/* Across the 64 KiB pieces that writing converts at a time, and a block of none. */
	for (size_t count : { 0, 1, 3, 16384, 16385, 40000 }) {
		round_trip<uint32_t>(count);
		round_trip<uint64_t>(count);
	}
}

TEST(LittleEndian, FailedTransfersAreReported)
{
	std::vector<uint64_t> v(20000, 7);
	char small[100];
	for (int swap : { 0, 1 }) {
		FILE *out = fmemopen(small, sizeof small, "wb");
		// Unbuffered, so the 160,000 bytes meet the 100-byte end during the write, not at fclose.
		setvbuf(out, nullptr, _IONBF, 0);
		EXPECT_EQ(le_write_block_swapped(out, v.data(), 8, v.size(), swap), 0) << swap;
		fclose(out);
		FILE *in = fmemopen(small, sizeof small, "rb");
		EXPECT_EQ(le_read_block_swapped(in, v.data(), 8, v.size(), swap), 0) << swap;
		fclose(in);
	}
}

} // namespace
