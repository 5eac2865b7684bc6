/* zel-pseudo-de: grey by the local slope of the values, a pseudo distance estimate. */
#include <cstdio>
#include <cstdlib>

#include "pgm.h"
#include "slope.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel pseudo-distance-estimate colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
	exit(1);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-pseudo-de");

	zel *field = zel_load(argv[1]);
	pgm *image = field != nullptr ? pgm_alloc(zel_width(field), zel_height(field)) : nullptr;
	int ok = image != nullptr && slope_grey_columns(field, 0, zel_width(field), image) &&
	         pgm_save(image, argv[2]);

	pgm_free(image);
	zel_free(field);
	return ok ? 0 : 1;
}
