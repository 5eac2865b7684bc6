/*
 * bench-floor: the least any tool can do.  Reads the input file whole into
 * memory, as the field reader does, and writes the given number of bytes
 * through the same safe output the tools use.  Further inputs after the
 * byte count are read the same way, one after another and each released
 * before the next, as by a tool that streams a list of fields.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "out.h"

static unsigned char *slurp(const char *path)
{
	FILE *in = fopen(path, "rb");
	if (in == nullptr)
		return nullptr;
	fseek(in, 0, SEEK_END);
	long size = ftell(in);
	rewind(in);
	unsigned char *data = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
	if (data != nullptr && fread(data, 1, size, in) != static_cast<size_t>(size)) {
		free(data);
		data = nullptr;
	}
	fclose(in);
	return data;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: %s input output bytes [input...]\n", argv[0]);
		return 1;
	}
	unsigned char *data = slurp(argv[1]);
	if (data == nullptr)
		return 1;
	for (int a = 4; a < argc; a++) {
		free(data);
		data = slurp(argv[a]);
		if (data == nullptr)
			return 1;
	}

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
