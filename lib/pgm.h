/*
 * Greyscale images: 8-bit grey levels, written as binary PGM ("P5").
 *
 * A grey value is a float, 0 black and 1 white; pgm_setf turns it into the
 * level 255 x value held within 0 and 255 and truncated, a NaN giving 0.
 *
 * These functions keep the contract stated in zel.h: pgm_alloc returns null
 * when it fails; pgm_write and pgm_save return 1 on success and 0 on
 * failure; the library prints nothing.  An image is the caller's, released
 * once with pgm_free (which accepts null); streams stay the caller's, open.
 * Threads may read one image at once, and may set different pixels of it
 * at once; pgm_save runs in one thread at a time.  A broken precondition
 * (an index outside the image, a null image) writes an assertion message
 * to the standard error stream and calls abort(3): the process ends on
 * SIGABRT (exit status 134 in the shell).
 */
#ifndef VARNEL_PGM_H
#define VARNEL_PGM_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* In C++ the tag names the record; a typedef there would be hidden by every parameter of that name. */
#ifdef __cplusplus
struct pgm;
#else
typedef struct pgm pgm;
#endif

/*
 * A new image with every pixel at level 0 (black), or null for a size
 * below 1 x 1, above 2^31 - 1 pixels or when memory runs out.
 */
pgm *pgm_alloc(int width, int height);
/* Releases pgm; null is accepted. */
void pgm_free(pgm *pgm);

int pgm_width(const pgm *pgm);
int pgm_height(const pgm *pgm);

/* Stores the low 8 bits of the grey level g at pixel (i, j), 0 <= i < width, 0 <= j < height. */
void pgm_set(pgm *pgm, int i, int j, int g);
/* Stores the grey value g at pixel (i, j). */
void pgm_setf(pgm *pgm, int i, int j, float g);

/* The grey level of the grey value g, as pgm_setf stores it. */
unsigned char pgm_level(float g);

/* Writes the image as a binary PGM to out (not null); 1 when every byte was written, else 0. */
int pgm_write(const pgm *pgm, FILE *out);
/*
 * Writes the image to filename as zel_save writes a field: through a
 * temporary file that replaces it only once complete ("-" is the standard
 * output), 1 on success and 0, the file left as it was, on any failure.
 */
int pgm_save(const pgm *pgm, const char *filename);

#ifdef __cplusplus
}
#endif

#endif
