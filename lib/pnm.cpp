/* Preconditions are checked in every build. */
#undef NDEBUG
#include <cassert>

#include "pnm.h"

#include <cstddef>
#include <cstdio>

#include "out.h"

// Writes 8-bit rasters as a text header followed by the raw bytes, P5 for one channel and P6 for
// three. pnm_save reserves the size from pnm_bytes before pnm_write runs. The write's result then
// decides between closing and discarding the output.
int pnm_write_header(FILE *out, int channels, int width, int height)
{
	assert(channels == 1 || channels == 3);
	return fprintf(out, "P%c\n%d %d\n255\n", channels == 1 ? '5' : '6', width, height) > 0;
}

long long pnm_bytes(int channels, int width, int height)
{
	// With a null buffer snprintf only counts: a 640 x 480 header is 15 characters, so one channel
	// totals 307215 bytes. The format must match pnm_write_header's.
	int header = snprintf(nullptr, 0, "P%c\n%d %d\n255\n", channels == 1 ? '5' : '6', width, height);
	return header + static_cast<long long>(channels) * width * height;
}

int pnm_write(FILE *out, int channels, int width, int height, const unsigned char *raster)
{
	assert(raster);
	size_t n = static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height);
	int ok = pnm_write_header(out, channels, width, height);
	ok &= fwrite(raster, 1, n, out) == n;
	return ok;
}

int pnm_save(const char *path, int channels, int width, int height, const unsigned char *raster)
{
	/* Check the image before touching the file system. */
	assert(raster);
	outfile *out = out_open(path);
	if (out == nullptr)
		return 0;
	out_reserve(out, pnm_bytes(channels, width, height));
	if (!pnm_write(out_stream(out), channels, width, height, raster)) {
		out_discard(out);
		return 0;
	}
	return out_close(out);
}
