/* Binary Netpbm images: the header, the raster, and their save through the safe output. */

#include "check.h"

#include "pnm.h"

#include <cstddef>
#include <cstdio>

#include "save.h"

/* The header, with the letter of the form, the width and the height. */
static const char header[] = "P%c\n%d %d\n255\n";

int pnm_write_header(FILE *out, int channels, int width, int height)
{
	assert(channels == 1 || channels == 3);
	return fprintf(out, header, channels == 1 ? '5' : '6', width, height) > 0;
}

long long pnm_bytes(int channels, int width, int height)
{
	int bytes = snprintf(nullptr, 0, header, channels == 1 ? '5' : '6', width, height);
	return bytes + static_cast<long long>(channels) * width * height;
}

int pnm_write(FILE *out, int channels, int width, int height, const unsigned char *raster)
{
	assert(raster);
	size_t n = static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height);
	int ok = pnm_write_header(out, channels, width, height);
	ok &= fwrite(raster, 1, n, out) == n;
	return ok;
}

int pnm_save_with(const char *path, int channels, int width, int height, const std::function<int(FILE *)> &raster)
{
	return save_output(path, pnm_bytes(channels, width, height),
	                   [&](FILE *out) { return pnm_write_header(out, channels, width, height) && raster(out); });
}

int pnm_save(const char *path, int channels, int width, int height, const unsigned char *raster)
{
	/* Check the image before touching the file system. */
	assert(raster);
	size_t n = static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height);
	return pnm_save_with(path, channels, width, height, [&](FILE *out) { return fwrite(raster, 1, n, out) == n; });
}
