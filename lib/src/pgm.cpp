/* Greyscale images: their pixels, and their save as binary PGM. */

#include "check.h"

#include "pgm.h"

#include <cmath>
#include <cstdlib>

#include "bigmem.h"
#include "grey.h"
#include "pnm.h"
#include "size.h"

// Keeps an 8-bit grey image in one row-by-row buffer and leaves its file format to the pnm
// functions. Pixels go in through pgm_set, after pgm_setf has turned a float into a level. The
// record owns the buffer, and pgm_free releases both.
struct pgm {
	int width;
	int height;
	unsigned char *pixels;
};

pgm *pgm_alloc(int width, int height)
{
	size_t n;
	if (!size_array(width, height, 1, &n))
		return nullptr;
	pgm *p = static_cast<pgm *>(calloc(1, sizeof *p));
	if (p == nullptr)
		return nullptr;
	p->width = width;
	p->height = height;
	p->pixels = static_cast<unsigned char *>(big_alloc(n));
	if (p->pixels == nullptr) {
		free(p);
		return nullptr;
	}
	return p;
}

void pgm_free(pgm *pgm)
{
	if (pgm == nullptr)
		return;
	// The record does not store the block's size, so it is rebuilt here; width and height must
	// stay as pgm_alloc set them.
	big_free(pgm->pixels, static_cast<size_t>(pgm->width) * static_cast<size_t>(pgm->height));
	free(pgm);
}

int pgm_width(const pgm *pgm)
{
	assert(pgm);
	return pgm->width;
}

int pgm_height(const pgm *pgm)
{
	assert(pgm);
	return pgm->height;
}

void pgm_set(pgm *pgm, int i, int j, int g)
{
	assert(pgm);
	assert(pgm->pixels);
	assert(0 <= i && i < pgm->width);
	assert(0 <= j && j < pgm->height);
	// The cast keeps the low 8 bits, so -1 stores 255.
	pgm->pixels[i + j * pgm->width] = static_cast<unsigned char>(g);
}

unsigned char pgm_level(float g)
{
	return grey_level(g);
}

void pgm_setf(pgm *pgm, int i, int j, float g)
{
	pgm_set(pgm, i, j, pgm_level(g));
}

int pgm_write(const pgm *pgm, FILE *out)
{
	assert(pgm);
	assert(pgm->pixels);
	// The 1 is the channel count, for which pnm_write_header picks P5.
	return pnm_write(out, 1, pgm->width, pgm->height, pgm->pixels);
}

int pgm_save(const pgm *pgm, const char *filename)
{
	/* Check the image before touching the file system. */
	assert(pgm);
	assert(pgm->pixels);
	return pnm_save(filename, 1, pgm->width, pgm->height, pgm->pixels);
}
