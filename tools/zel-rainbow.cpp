/* zel-rainbow: colour by the slope of the values, hue from its direction. */
#include <cstdio>
#include <cstdlib>

#include "bands.h"
#include "rainbow.h"
#include "usage.h"
#include "zel.h"

// Loads a field and saves it as a three-channel image whose pixels are computed band by band
// during the save, with exit status 1 on failure.
static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel rainbow slope colouring image generator\n");
	fprintf(f, "usage: %s input.zel output.ppm\n", progname);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 3)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-rainbow");

	zel *field = zel_load(argv[1]);
	// The callback holds field by reference, so the field is freed only after the save returns.
	int ok = field != nullptr && tile_save_bands(argv[2], 3, zel_width(field), zel_height(field),
	                                             [&](int i0, int i1, int j0, int j1, unsigned char *band) {
							     return rainbow_columns(field, i0, i1, j0, j1, band);
						     });

	zel_free(field);
	return ok ? 0 : 1;
}
