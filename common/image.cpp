/* Images saved in the form their name asks for: PNG, or binary Netpbm. */

#include "check.h"

#include "image.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <strings.h>
#include <sys/types.h>

#include "png_writer.h"
#include "pnm.h"
#include "save.h"

namespace {

/*
 * A PNG through the safe output (save.h): fill(png) hands the encoder the
 * whole raster; the file is in place only when it did and everything was
 * written.
 */
template <class Fill>
int png_save(const char *path, int channels, int width, int height, Fill &&fill)
{
	return save_output(path, 0, [&](FILE *out) {
		png_stream *png = png_open(out, channels, width, height);
		if (png == nullptr)
			return 0;
		int ok = fill(png);
		return png_close(png, !ok);
	});
}

/*
 * The raster of a PNG reaches its compression through a stream of its own,
 * so that writers of Netpbm rasters write it as they write theirs.  What
 * is still buffered when the raster failed is dropped, not compressed.
 */
struct rows {
	png_stream *png;
	bool failed = false;
};

ssize_t put_rows(void *cookie, const char *bytes, size_t n)
{
	rows *r = static_cast<rows *>(cookie);
	return r->failed || png_put(r->png, bytes, n) ? static_cast<ssize_t>(n) : 0;
}

} // namespace

bool image_is_png(const char *path)
{
	const char *name = strrchr(path, '/');
	name = name != nullptr ? name + 1 : path;
	size_t n = strlen(name);
	return n > 4 && strcasecmp(name + n - 4, ".png") == 0;
}

int image_save_with(const char *path, int channels, int width, int height, const std::function<int(FILE *)> &raster)
{
	if (!image_is_png(path))
		return pnm_save_with(path, channels, width, height, raster);
	return png_save(path, channels, width, height, [&](png_stream *png) {
		rows r{ png };
		static const cookie_io_functions_t calls = { nullptr, put_rows, nullptr, nullptr };
		FILE *f = fopencookie(&r, "w", calls);
		if (f == nullptr)
			return 0;
		r.failed = !raster(f);
		/* The last of the raster reaches the compression as the stream closes. */
		int ok = !r.failed && !ferror(f);
		return (fclose(f) == 0) & ok;
	});
}

int image_save(const char *path, int channels, int width, int height, const unsigned char *raster)
{
	if (!image_is_png(path))
		return pnm_save(path, channels, width, height, raster);
	/* Check the image before touching the file system. */
	assert(raster);
	/* The raster is compressed where it lies, not copied through a stream. */
	size_t n = static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height);
	return png_save(path, channels, width, height, [&](png_stream *png) { return png_put(png, raster, n); });
}
