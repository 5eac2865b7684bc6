/* The keyframes of zel-zoom: PGM, PPM and PNG images read into memory. */
#include "keyframe.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "in.h"
#include "size.h"

size_t keyframe_shape::bytes() const
{
	size_t n = 0;
	if (channels != 1 && channels != 3)
		return 0;
	return size_array(width, height, static_cast<size_t>(channels), &n) ? n : 0;
}

namespace {

/* Skips blanks and comments, then reads a decimal number of at most nine digits: -1 when there is none. */
int pnm_number(FILE *in)
{
	int c = getc(in);
	for (;;) {
		if (c == '#') {
			while (c != EOF && c != '\n' && c != '\r')
				c = getc(in);
		} else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
			c = getc(in);
		} else {
			break;
		}
	}
	int value = 0;
	int digits = 0;
	for (; c >= '0' && c <= '9'; c = getc(in)) {
		if (++digits > 9)
			return -1;
		value = value * 10 + (c - '0');
	}
	/* A header number ends in one blank, which is part of it. */
	if (digits == 0 || !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
		return -1;
	return value;
}

/* Reads a Netpbm header after its magic "P": 1 when it is that of an 8-bit P5 or P6 image. */
int pnm_header(FILE *in, keyframe_shape *shape)
{
	int kind = getc(in);
	if (kind != '5' && kind != '6')
		return 0;
	int width = pnm_number(in);
	int height = pnm_number(in);
	int maxval = pnm_number(in);
	if (width < 1 || height < 1 || maxval != 255)
		return 0;
	shape->width = width;
	shape->height = height;
	shape->channels = kind == '5' ? 1 : 3;
	return shape->bytes() > 0;
}

/* libpng reports its errors here; the reader returns to its setjmp. */
void png_failed(png_structp png, png_const_charp)
{
	png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp)
{
}

/*
 * Reads a PNG whose signature has been read: its shape, and with pixels
 * not null its pixels, which must then have the shape want.
 */
int png_image(FILE *in, keyframe_shape *shape, const keyframe_shape *want, unsigned char *pixels)
{
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_quiet);
	if (png == nullptr)
		return 0;
	png_infop info = png_create_info_struct(png);
	/* Set between setjmp and a jump back, so volatile. */
	png_bytep *volatile rows = nullptr;
	volatile int ok = 0;
	if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
		png_init_io(png, in);
		png_set_sig_bytes(png, 8);
		png_read_info(png, info);
		/* A palette of greys alone, as Netpbm writes small grey images, stays grey. */
		png_colorp palette = nullptr;
		int colours = 0;
		if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE &&
		    png_get_PLTE(png, info, &palette, &colours) != 0) {
			bool grey = true;
			for (int k = 0; k < colours; k++)
				grey = grey && palette[k].red == palette[k].green &&
				       palette[k].green == palette[k].blue;
			if (grey)
				png_set_rgb_to_gray(png, PNG_ERROR_ACTION_NONE, -1, -1);
		}
		png_set_scale_16(png);
		png_set_palette_to_rgb(png);
		png_set_expand_gray_1_2_4_to_8(png);
		png_set_strip_alpha(png);
		png_set_interlace_handling(png);
		png_read_update_info(png, info);
		keyframe_shape s;
		s.width = static_cast<int>(png_get_image_width(png, info));
		s.height = static_cast<int>(png_get_image_height(png, info));
		s.channels = png_get_channels(png, info);
		if (png_get_bit_depth(png, info) == 8 && s.width > 0 && s.height > 0 && s.bytes() > 0) {
			*shape = s;
			if (pixels == nullptr) {
				ok = 1;
			} else if (s == *want) {
				size_t height = static_cast<size_t>(s.height);
				auto *r = static_cast<png_bytep *>(malloc(height * sizeof(png_bytep)));
				if (r == nullptr)
					png_error(png, "out of memory");
				rows = r;
				size_t stride = static_cast<size_t>(s.width) * static_cast<size_t>(s.channels);
				for (size_t j = 0; j < height; j++)
					r[j] = pixels + j * stride;
				png_read_image(png, r);
				png_read_end(png, nullptr);
				ok = 1;
			}
		}
	}
	free(rows);
	png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
	return ok;
}

/* The shape of the image at path and, with pixels not null, its pixels, which must have the shape want. */
int read_image(const char *path, keyframe_shape *shape, const keyframe_shape *want, unsigned char *pixels)
{
	/* Watched, so that a file that changes while it is read is no keyframe; "-" is a file's name here. */
	FILE *in = strcmp(path, "-") != 0 ? in_open(path) : fopen(path, "rb");
	if (in == nullptr)
		return 0;
	unsigned char magic[8];
	int ok = 0;
	if (fread(magic, 1, 1, in) == 1 && magic[0] == 'P') {
		ok = pnm_header(in, shape);
		if (ok && pixels != nullptr) {
			size_t bytes = want->bytes();
			ok = *shape == *want && fread(pixels, 1, bytes, in) == bytes;
		}
	} else if (fread(magic + 1, 1, 7, in) == 7 && png_sig_cmp(magic, 0, 8) == 0) {
		ok = png_image(in, shape, want, pixels);
	}
	return in_close(in) && ok;
}

} // namespace

int keyframe_probe(const char *path, keyframe_shape *shape)
{
	keyframe_shape s;
	if (!read_image(path, &s, nullptr, nullptr))
		return 0;
	*shape = s;
	return 1;
}

int keyframe_read(const char *path, const keyframe_shape &shape, unsigned char *pixels)
{
	keyframe_shape s;
	return pixels != nullptr && shape.bytes() > 0 && read_image(path, &s, &shape, pixels);
}
