/* zel-pseudo-de: grey by the local slope of the values, a pseudo distance estimate. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pgm.h"
#include "size.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel pseudo-distance-estimate colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
}

/*
 * The grey value of a point of value n0 whose horizontal and vertical
 * neighbours have the values nx and ny: the cosine of the angle between the
 * viewing axis and the normal (zx, zy, 1) of the surface of values, 1 where
 * it is flat and falling towards 0 as it steepens.
 */
static float pseudode(double n0, double nx, double ny, double maxiter)
{
	if (n0 == maxiter)
		return 1;
	double zx = nx - n0;
	double zy = ny - n0;
	double zz = 1;
	double z = std::sqrt(zx * zx + zy * zy + zz * zz);
	return static_cast<float>(zz / z);
}

static void column(const zel *field, int i, double *values)
{
	int height = zel_height(field);
	for (int j = 0; j < height; j++)
		values[j] = zel_get(field, i, j);
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		usage(argc > 0 ? argv[0] : "zel-pseudo-de");
		return 1;
	}
	zel *field = zel_load(argv[1]);
	if (field == nullptr)
		return 1;
	int width = zel_width(field);
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);

	pgm *image = pgm_alloc(width, height);
	size_t bytes;
	double *values = nullptr;
	if (image != nullptr && size_array(height, 2, sizeof *values, &bytes))
		values = static_cast<double *>(malloc(bytes));
	if (values == nullptr) {
		pgm_free(image);
		zel_free(field);
		return 1;
	}

	/*
	 * The neighbours are the point to the right and the one below, in the
	 * last column the one to the left and in the last row the one above.
	 * In a field one point wide or high the point stands in for the
	 * missing neighbour.  Each column's values are read once, and the
	 * column a point takes its horizontal neighbour from is kept beside it.
	 */
	double *cur = values, *next = values + height;
	column(field, 0, cur);
	for (int i = 0; i < width; i++) {
		const double *across = cur;
		if (i + 1 < width) {
			column(field, i + 1, next);
			across = next;
		} else if (i > 0) {
			across = next; /* still column i - 1 */
		}
		for (int j = 0; j < height; j++) {
			int jy = j + 1 < height ? j + 1 : j > 0 ? j - 1 : j;
			pgm_setf(image, i, j, pseudode(cur[j], across[j], cur[jy], maxiter));
		}
		std::swap(cur, next);
	}

	int ok = pgm_save(image, argv[2]);
	free(values);
	pgm_free(image);
	zel_free(field);
	return ok ? 0 : 1;
}
