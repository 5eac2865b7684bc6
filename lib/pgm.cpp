/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include "pgm.h"

#include <cmath>
#include <cstdlib>

#include "out.h"
#include "size.h"

// Holds an 8-bit grey image row after row and writes it as binary PGM. Float greys pass through
// pgm_level and pgm_set into one pixel buffer, which pgm_write sends out whole behind a text
// header. pgm_save runs that write on an outfile and discards it if the write fails.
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
	p->pixels = static_cast<unsigned char *>(malloc(n));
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
	free(pgm->pixels);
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
	// With width 4, pixel (1, 2) is at 1 + 2 * 4 = 9. The cast wraps rather than clamps, so 256
	// stores 0.
	pgm->pixels[i + j * pgm->width] = static_cast<unsigned char>(g);
}

unsigned char pgm_level(float g)
{
	/* fmaxf and fminf, written out so they compile inline: a NaN becomes 0. */
	float v = g * 255.0f;
	v = v > 0.0f ? v : 0.0f;
	v = v < 255.0f ? v : 255.0f;
	// The clamp must come first, since converting a float beyond int's range is undefined; 0.5
	// gives 127.5 and becomes 127.
	return static_cast<unsigned char>(static_cast<int>(v));
}

void pgm_setf(pgm *pgm, int i, int j, float g)
{
	pgm_set(pgm, i, j, pgm_level(g));
}

int pgm_write(const pgm *pgm, FILE *out)
{
	assert(pgm);
	assert(pgm->pixels);
	size_t n = static_cast<size_t>(pgm->width) * static_cast<size_t>(pgm->height);
	int ok = fprintf(out, "P5\n%d %d\n255\n", pgm->width, pgm->height) > 0;
	ok &= fwrite(pgm->pixels, 1, n, out) == n;
	return ok;
}

int pgm_save(const pgm *pgm, const char *filename)
{
	/* Check the image before touching the file system. */
	assert(pgm);
	assert(pgm->pixels);
	outfile *out = out_open(filename);
	if (out == nullptr)
		return 0;
	if (!pgm_write(pgm, out_stream(out))) {
		out_discard(out);
		return 0;
	}
	// out_close releases the record even when it fails, so no discard may follow.
	return out_close(out);
}
