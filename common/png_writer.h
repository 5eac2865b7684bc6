/*
 * PNG images of eight bits a sample, greyscale (one byte a pixel) or colour
 * (three, red, green, blue), rows from the top, as the Netpbm forms of
 * pnm.h hold them.  Internal: not installed.
 *
 * The file holds the signature, the header, the image data and the end, and
 * nothing else: no time, no text, so the same pixels always give the same
 * bytes.  Every row is filtered the same way, and the rows go in bands of a
 * fixed size that the pool's threads compress at the same time, each band
 * started from the end of the one before (the last 32 KiB of its filtered
 * rows) and closed with a flush to a whole byte, so that the bands join
 * into one stream, and its checksum from theirs.  Where the bands fall
 * depends only on the width, never on the number of threads.
 */
#ifndef VARNEL_PNG_WRITER_H
#define VARNEL_PNG_WRITER_H

#include <stddef.h>
#include <stdio.h>

typedef struct png_stream png_stream;

/*
 * Writes the signature and header of a width x height image of channels 1
 * or 3 to out and returns the stream that takes its pixels; null when
 * memory runs out.  The width and height are at least 1.
 */
png_stream *png_open(FILE *out, int channels, int width, int height);

/*
 * Takes the next n bytes of the image's pixels, in any pieces: whole bands
 * are compressed and written as they fill.  1, or 0 once a write has failed
 * or more bytes came than the image holds.
 */
int png_put(png_stream *png, const void *bytes, size_t n);

/*
 * Compresses and writes what is left and the end of the file, and releases
 * the stream: 1 when the whole image was given and everything written.  A
 * stream that is abandoned (abandon 1) writes nothing more and yields 0.
 * Accepts null (0).
 */
int png_close(png_stream *png, int abandon);

#endif
