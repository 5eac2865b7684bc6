/* zel-histogram: grey by the rank of each value among all escaped values. */
#include <cstdio>
#include <cstdlib>

#include "pgm.h"
#include "ranking.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel histogram colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm density=1\n", progname);
	exit(1);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-histogram");
	double density = 1;
	if (argc > 3) {
		double d = atof(argv[3]);
		density = d > 1 ? d : 1;
	}

	zel *field = zel_load(argv[1]);
	ranking *rank = field != nullptr ? ranking_create(field, density) : nullptr;
	pgm *image = rank != nullptr ? pgm_alloc(zel_width(field), zel_height(field)) : nullptr;
	if (image != nullptr)
		ranking_shade(rank, field, 0, zel_width(field), image);
	int ok = image != nullptr && pgm_save(image, argv[2]);

	pgm_free(image);
	ranking_free(rank);
	zel_free(field);
	return ok ? 0 : 1;
}
