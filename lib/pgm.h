/*
 * Greyscale images: 8-bit grey levels, written as binary PGM ("P5").
 *
 * A grey value is a float, 0 black and 1 white; pgm_setf turns it into the
 * level 255 x value held within 0 and 255 and truncated, a NaN giving 0.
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

/* A new image with unset pixels, or null for a size below 1 x 1 or above 2^31 - 1 pixels. */
pgm *pgm_alloc(int width, int height);
void pgm_free(pgm *pgm);

int pgm_width(const pgm *pgm);
int pgm_height(const pgm *pgm);

/* Stores the low 8 bits of the grey level g at pixel (i, j). */
void pgm_set(pgm *pgm, int i, int j, int g);
/* Stores the grey value g at pixel (i, j). */
void pgm_setf(pgm *pgm, int i, int j, float g);

/* The grey level of the grey value g, as pgm_setf stores it. */
unsigned char pgm_level(float g);

int pgm_write(const pgm *pgm, FILE *out);
int pgm_save(const pgm *pgm, const char *filename);

#ifdef __cplusplus
}
#endif

#endif
