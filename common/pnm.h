/*
 * Binary Netpbm images of maximum value 255, rows from the top: greyscale
 * ("P5", one byte a pixel) and colour ("P6", three bytes a pixel, red, green,
 * blue).  Not installed; pgm.h is the public face of the greyscale form.
 */
#ifndef VARNEL_PNM_H
#define VARNEL_PNM_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The header for an image of channels 1 (P5) or 3 (P6); 1 when written. */
int pnm_write_header(FILE *out, int channels, int width, int height);

/* The bytes of the header and the raster of such an image. */
long long pnm_bytes(int channels, int width, int height);

/* The header and then width x height x channels bytes of raster; 1 when all were written. */
int pnm_write(FILE *out, int channels, int width, int height, const unsigned char *raster);

/* pnm_write through the safe output (out.h): 1 when the image is in place. */
int pnm_save(const char *path, int channels, int width, int height, const unsigned char *raster);

#ifdef __cplusplus
}

#include <functional>

/*
 * pnm_save with the raster written by raster(out) instead, which returns
 * 1 when it wrote all width x height x channels bytes.
 */
int pnm_save_with(const char *path, int channels, int width, int height, const std::function<int(FILE *)> &raster);
#endif

#endif
