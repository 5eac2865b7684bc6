/* zel-pseudo-de: grey by the local slope of the values, a pseudo distance estimate. */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "pnm.h"
#include "pool.h"
#include "size.h"
#include "slope.h"
#include "tiles.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel pseudo-distance-estimate colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm\n", progname);
	exit(1);
}

/* The image made over the threads, a block of tiles of columns each: 1, or 0 when memory ran out. */
static int shade(const zel *field, unsigned char *pixels)
{
	int width = zel_width(field);
	std::atomic<bool> ok{ true };
	pool_for((width + tile_columns - 1) / tile_columns, [&](int begin, int end) {
		int i1 = end * tile_columns < width ? end * tile_columns : width;
		if (!slope_grey_columns(field, begin * tile_columns, i1, pixels))
			ok = false;
	});
	return ok;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-pseudo-de");

	zel *field = zel_load(argv[1]);
	unsigned char *pixels = nullptr;
	size_t bytes = 0;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 1, &bytes))
		pixels = static_cast<unsigned char *>(big_alloc(bytes));
	int ok = pixels != nullptr && shade(field, pixels) &&
	         pnm_save(argv[2], 1, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
