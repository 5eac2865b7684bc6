/*
 * The keyframes of zel-zoom: 8-bit greyscale or colour images read from
 * binary PGM (P5) or PPM (P6) files of maximum value 255, or from PNG files
 * (through libpng, which rounds 16-bit samples to 8, expands palettes and
 * small grey depths and drops any alpha channel; a palette of greys alone
 * gives a grey image).  Pixels are held as the
 * image files have them: rows from the top, one byte a channel, red, green
 * and blue together.
 */
#ifndef VARNEL_KEYFRAME_H
#define VARNEL_KEYFRAME_H

#include <cstddef>

struct keyframe_shape {
	int width = 0;
	int height = 0;
	int channels = 0; /* 1 grey, 3 colour */

	bool operator==(const keyframe_shape &) const = default;
	/* The bytes of the pixels; 0 for a shape of more than 2^31 - 1 pixels or none. */
	size_t bytes() const;
};

/* The shape of the image at path, from its header alone: 1 when it is one of the kinds above. */
int keyframe_probe(const char *path, keyframe_shape *shape);

/*
 * Reads the pixels of the image at path into pixels, shape.bytes() of
 * them: 1 when the image has that shape and all its pixels were read.
 */
int keyframe_read(const char *path, const keyframe_shape &shape, unsigned char *pixels);

#endif
