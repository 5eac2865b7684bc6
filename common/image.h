/*
 * Saving the images the programs make, in the form the output's name asks
 * for: a PNG (png_writer.h) when the last part of the path ends in ".png", in any
 * case, after at least one other character; the binary Netpbm form of
 * pnm.h for every other name, for "-" and for the names of descriptors.
 * Either goes through the safe output (out.h), with the same pixels.
 * Internal: not installed, and not part of the library's archive, which
 * writes Netpbm alone.
 */
#ifndef VARNEL_IMAGE_H
#define VARNEL_IMAGE_H

#include <stdio.h>

#include <functional>

/* Whether path names a PNG output. */
bool image_is_png(const char *path);

/* pnm_save, or a PNG of the same pixels. */
int image_save(const char *path, int channels, int width, int height, const unsigned char *raster);

/*
 * pnm_save_with, or a PNG of the same pixels: raster(out) writes the
 * width x height x channels bytes of the raster, and nothing else, to out.
 */
int image_save_with(const char *path, int channels, int width, int height, const std::function<int(FILE *)> &raster);

#endif
