/* zel-histogram: grey by the rank of each value among all escaped values. */
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "column_save.h"
#include "ranking.h"
#include "size.h"
#include "usage.h"
#include "zel.h"

// Loads a field, turns it into one grey byte per point and saves those as an image; a failed step
// skips the later ones and gives exit status 1.
static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel histogram colouring image generator\n");
	fprintf(f, "usage: %s input.zel output.pgm density=1\n", progname);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 3)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-histogram");
	double density = 1;
	if (argc > 3) {
		double d = atof(argv[3]);
		// Anything not above 1 becomes 1, including text without a number, which atof reads as 0,
		// and NaN: 0.5 gives 1, 2.5 stays.
		density = d > 1 ? d : 1;
	}

	zel *field = zel_load(argv[1]);
	size_t bytes = 0;
	bool sized = field != nullptr && size_array(zel_width(field), zel_height(field), 1, &bytes);
	unsigned char *levels = sized ? ranking_levels(field, density) : nullptr;
	int ok = levels != nullptr && tile_save_grey_columns(argv[2], zel_width(field), zel_height(field), levels);

	big_free(levels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
