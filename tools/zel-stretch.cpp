/* zel-stretch: the escaped values stretched linearly from black to white. */
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "image.h"
#include "size.h"
#include "stretch.h"
#include "usage.h"
#include "zel.h"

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
	unsigned char *pixels = nullptr;
	size_t bytes = 0;
	stretch_range r;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 1, &bytes)) {
		r = stretch_find_range(field);
		pixels = static_cast<unsigned char *>(big_alloc(bytes));
	}
	int ok = pixels != nullptr && stretch_image(field, r, pixels) &&
	         image_save(argv[2], 1, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
