/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pgm.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel stretch colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
	exit(1);
}

/*
 * The least and the greatest escaped value; interior points take no part.
 * The comparisons keep the old bound for a NaN, as fmax and fmin do, since
 * the bounds themselves are never NaN.
 */
static void find_range(const zel *field, double *nmin, double *nmax)
{
	int width = zel_width(field), height = zel_height(field);
	double maxiter = zel_maxiter(field);
	double least = INFINITY, greatest = -INFINITY;
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++) {
			double n = zel_get(field, i, j);
			if (n != maxiter) {
				greatest = n > greatest ? n : greatest;
				least = n < least ? n : least;
			}
		}
	*nmin = least;
	*nmax = greatest;
}

/* Every escaped point stretched between nmin (black) and nmax (white); interior points are black. */
static void stretch(const zel *field, double nmin, double nmax, pgm *image)
{
	int width = zel_width(field), height = zel_height(field);
	double maxiter = zel_maxiter(field);
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++) {
			double n = zel_get(field, i, j);
			float g = 0;
			if (n != maxiter)
				g = static_cast<float>((n - nmin) / (nmax - nmin));
			pgm_setf(image, i, j, g);
		}
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-stretch");

	zel *field = zel_load(argv[1]);
	pgm *image = nullptr;
	double nmin = 0, nmax = 0;
	if (field != nullptr) {
		find_range(field, &nmin, &nmax);
		image = pgm_alloc(zel_width(field), zel_height(field));
	}
	if (image != nullptr)
		stretch(field, nmin, nmax, image);
	int ok = image != nullptr && pgm_save(image, argv[2]);

	pgm_free(image);
	zel_free(field);
	return ok ? 0 : 1;
}
