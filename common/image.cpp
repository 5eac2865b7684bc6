/* Images saved in the form their name asks for: PNG, or binary Netpbm. */

#include "check.h"

#include "image.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <strings.h>
#include <sys/types.h>

#include "out.h"
#include "png_writer.h"
#include "pnm.h"

struct image_out {
	outfile *out = nullptr;
	png_stream *png = nullptr;
	FILE *rows = nullptr; /* into png, for a PNG; else the output's own stream */
	bool abandoned = false;
};

namespace {

/*
 * The raster of a PNG reaches its compression through a stream of its own,
 * so that writers of Netpbm rasters write it as they write theirs.
 */
ssize_t put_rows(void *cookie, const char *bytes, size_t n)
{
	image_out *image = static_cast<image_out *>(cookie);
	return image->abandoned || png_put(image->png, bytes, n) ? static_cast<ssize_t>(n) : 0;
}

} // namespace

bool image_is_png(const char *path)
{
	const char *name = strrchr(path, '/');
	name = name != nullptr ? name + 1 : path;
	size_t n = strlen(name);
	return n > 4 && strcasecmp(name + n - 4, ".png") == 0;
}

image_out *image_open(const char *path, int channels, int width, int height)
{
	image_out *image = new (std::nothrow) image_out;
	if (image == nullptr)
		return nullptr;
	image->out = out_open(path);
	if (image->out == nullptr) {
		delete image;
		return nullptr;
	}
	FILE *out = out_stream(image->out);
	if (!image_is_png(path)) {
		pnm_write_header(out, channels, width, height);
		image->rows = out;
		return image;
	}
	image->png = png_open(out, channels, width, height);
	static const cookie_io_functions_t calls = { nullptr, put_rows, nullptr, nullptr };
	image->rows = image->png != nullptr ? fopencookie(image, "w", calls) : nullptr;
	if (image->rows == nullptr) {
		image_discard(image);
		return nullptr;
	}
	return image;
}

FILE *image_stream(image_out *image)
{
	return image->rows;
}

int image_close(image_out *image)
{
	if (image == nullptr)
		return 0;
	int ok = 1;
	if (image->png != nullptr) {
		/* The last of the raster reaches the compression as the stream closes. */
		ok = !ferror(image->rows);
		ok &= fclose(image->rows) == 0;
		ok = png_close(image->png, !ok);
		image->png = nullptr;
	}
	if (ok)
		ok = out_close(image->out);
	else
		out_discard(image->out);
	delete image;
	return ok;
}

void image_discard(image_out *image)
{
	if (image == nullptr)
		return;
	/* What is still buffered for an image that is given up is dropped, not compressed. */
	image->abandoned = true;
	if (image->rows != nullptr && image->png != nullptr)
		fclose(image->rows);
	png_close(image->png, 1);
	out_discard(image->out);
	delete image;
}

int image_save_with(const char *path, int channels, int width, int height, const std::function<int(FILE *)> &raster)
{
	if (!image_is_png(path))
		return pnm_save_with(path, channels, width, height, raster);
	image_out *image = image_open(path, channels, width, height);
	if (image == nullptr)
		return 0;
	if (!raster(image_stream(image))) {
		image_discard(image);
		return 0;
	}
	return image_close(image);
}

int image_save(const char *path, int channels, int width, int height, const unsigned char *raster)
{
	if (!image_is_png(path))
		return pnm_save(path, channels, width, height, raster);
	/* Check the image before touching the file system. */
	assert(raster);
	image_out *image = image_open(path, channels, width, height);
	if (image == nullptr)
		return 0;
	/* The raster is compressed where it lies, not copied through the stream. */
	size_t n = static_cast<size_t>(channels) * static_cast<size_t>(width) * static_cast<size_t>(height);
	if (!png_put(image->png, raster, n)) {
		image_discard(image);
		return 0;
	}
	return image_close(image);
}
