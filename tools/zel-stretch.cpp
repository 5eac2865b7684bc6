/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <cstdio>
#include <cstdlib>

#include "bands.h"
#include "stretch.h"
#include "usage.h"
#include "zel.h"

// Loads a field, finds its value range, then saves a one-channel image shaded band by band against
// that range; a failed load or save gives exit status 1.
static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel stretch colouring image generator\n");
	fprintf(f, "usage: %s input.zel output.pgm\n", progname);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 3)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-stretch");

	zel *field = zel_load(argv[1]);
	int ok = 0;
	if (field != nullptr) {
		// Taken once over the whole field before any band, so that equal values get the same scale
		// in every band.
		stretch_range r = stretch_find_range(field);
		ok = tile_save_bands(argv[2], 1, zel_width(field), zel_height(field),
		                     [&](int i0, int i1, int j0, int j1, unsigned char *band) {
					     return stretch_columns(field, r, i0, i1, j0, j1, band);
				     });
	}

	zel_free(field);
	return ok ? 0 : 1;
}
