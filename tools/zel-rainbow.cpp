/* zel-rainbow: colour by the slope of the values, hue from its direction. */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bigmem.h"
#include "pnm.h"
#include "pool.h"
#include "rainbow.h"
#include "size.h"
#include "tiles.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel rainbow slope colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.ppm\n", progname);
	exit(1);
}

/* The image made over the threads, a block of tiles of columns each: 1, or 0 when memory ran out. */
static int paint(const zel *field, unsigned char *pixels)
{
	int width = zel_width(field);
	std::atomic<bool> ok{ true };
	pool_for((width + tile_columns - 1) / tile_columns, [&](int begin, int end) {
		int i1 = end * tile_columns < width ? end * tile_columns : width;
		if (!rainbow_columns(field, begin * tile_columns, i1, pixels))
			ok = false;
	});
	return ok;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-rainbow");

	zel *field = zel_load(argv[1]);
	unsigned char *pixels = nullptr;
	size_t bytes = 0;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 3, &bytes))
		pixels = static_cast<unsigned char *>(big_alloc(bytes));
	int ok = pixels != nullptr && paint(field, pixels) &&
	         pnm_save(argv[2], 3, zel_width(field), zel_height(field), pixels);

	big_free(pixels, bytes);
	zel_free(field);
	return ok ? 0 : 1;
}
