/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pgm.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel stretch colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
}

static void stretch(const zel *field, int i, int j, double nmin, double nmax, pgm *image)
{
	double n = zel_get(field, i, j);
	float g = 0;
	if (n != zel_maxiter(field))
		g = static_cast<float>((n - nmin) / (nmax - nmin));
	pgm_setf(image, i, j, g);
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		usage(argc > 0 ? argv[0] : "zel-stretch");
		return 1;
	}
	zel *field = zel_load(argv[1]);
	if (field == nullptr)
		return 1;
	int width = zel_width(field);
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);

	/*
	 * Interior points take no part in the range.  The comparisons keep the
	 * old bound for a NaN, as fmax and fmin do, since the bounds themselves
	 * are never NaN.
	 */
	double nmax = -INFINITY, nmin = INFINITY;
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++) {
			double n = zel_get(field, i, j);
			if (n != maxiter) {
				nmax = n > nmax ? n : nmax;
				nmin = n < nmin ? n : nmin;
			}
		}

	pgm *image = pgm_alloc(width, height);
	if (image == nullptr) {
		zel_free(field);
		return 1;
	}
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++)
			stretch(field, i, j, nmin, nmax, image);

	int ok = pgm_save(image, argv[2]);
	pgm_free(image);
	zel_free(field);
	return ok ? 0 : 1;
}
