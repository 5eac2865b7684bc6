/*
 * bench-floor: the least any tool can do.  Reads the input file whole into
 * memory, as the field reader does, and writes the given number of bytes
 * through the same safe output the tools use.  Further inputs after the
 * byte count are read the same way, one after another and each released
 * before the next, as by a tool that streams a list of fields.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "out.h"

/*
 * Reads the file whole into the buffer, growing it as needed; one buffer
 * serves every input, so memory is not handed back and faulted in again.
 * The data starts half a page away from its file offset in the low address
 * bits, where the kernel copies it fastest (destination and source then
 * never alias in a way that stalls the copy).
 */
static bool slurp(const char *path, unsigned char **buffer, size_t *capacity)
{
	const size_t page = 4096;
	FILE *in = fopen(path, "rb");
	if (in == nullptr)
		return false;
	fseek(in, 0, SEEK_END);
	long size = ftell(in);
	rewind(in);
	bool ok = size >= 0;
	size_t need = (ok ? static_cast<size_t>(size) : 0) + 2 * page;
	if (ok && need > *capacity) {
		free(*buffer);
		*buffer = static_cast<unsigned char *>(malloc(need));
		*capacity = *buffer != nullptr ? need : 0;
		ok = *buffer != nullptr;
	}
	if (ok) {
		size_t offset = (page / 2 - reinterpret_cast<uintptr_t>(*buffer)) % page;
		ok = fread(*buffer + offset, 1, static_cast<size_t>(size), in) == static_cast<size_t>(size);
	}
	fclose(in);
	return ok;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: %s input output bytes [input...]\n", argv[0]);
		return 1;
	}
	unsigned char *data = nullptr;
	size_t capacity = 0;
	if (!slurp(argv[1], &data, &capacity))
		return 1;
	for (int a = 4; a < argc; a++)
		if (!slurp(argv[a], &data, &capacity))
			return 1;

	size_t n = strtoull(argv[3], nullptr, 10);
	unsigned char *buf = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
	if (buf == nullptr)
		return 1;
	/* Touch every byte of the output, as a tool that computes it would. */
	memset(buf, 0x80, n);
	outfile *out = out_open(argv[2]);
	if (out == nullptr)
		return 1;
	fwrite(buf, 1, n, out_stream(out));
	int ok = out_close(out);
	free(buf);
	free(data);
	return ok ? 0 : 1;
}
