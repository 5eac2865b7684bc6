/* zel-rainbow: colour by the slope of the values, hue from its direction. */
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "columns.h"
#include "image.h"
#include "rainbow.h"
#include "size.h"
#include "usage.h"
#include "zel.h"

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
	unsigned char *pixels = nullptr;
	size_t bytes = 0;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 3, &bytes))
		pixels = static_cast<unsigned char *>(big_alloc(bytes));
	int ok = pixels != nullptr &&
	         tile_image_on_pool(zel_width(field), zel_height(field), 3, pixels,
	                            [&](int i0, int i1) { return rainbow_columns(field, i0, i1, pixels); }) &&
	         image_save(argv[2], 3, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
