/*
 * The bytes of a field file with these contents, little-endian on every
 * host: what the test kit and the fuzz targets write their fields as.
 */
#ifndef VARNEL_TESTS_FIELD_FILE_H
#define VARNEL_TESTS_FIELD_FILE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testfile {

inline void put32(std::string &s, uint32_t v)
{
	for (int b = 0; b < 4; b++)
		s.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}

/* counts and terms column by column; keys three bytes a key. */
inline std::string field_bytes(int32_t width, int32_t height, int32_t iterdiv, const std::vector<uint8_t> &keys,
                               int32_t maxiter, const std::vector<int32_t> &counts, const std::vector<float> &terms)
{
	std::string s = "ZEL";
	put32(s, static_cast<uint32_t>(width));
	put32(s, static_cast<uint32_t>(height));
	for (int32_t c : counts)
		put32(s, static_cast<uint32_t>(c));
	put32(s, static_cast<uint32_t>(iterdiv));
	put32(s, static_cast<uint32_t>(keys.size() / 3));
	s.append(keys.begin(), keys.end());
	put32(s, static_cast<uint32_t>(maxiter));
	for (float t : terms) {
		uint32_t u;
		std::memcpy(&u, &t, 4);
		put32(s, u);
	}
	return s;
}

} // namespace testfile

#endif
