/* zel-to-mmit: the continuous iteration values of a field, row by row, as doubles. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "le.h"
#include "out.h"
#include "size.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel experimental zel to mmit (mandelmachine) converter\n");
	fprintf(stderr, "usage: %s input.zel output.mmit\n", progname);
	exit(1);
}

/*
 * The values in the file's order.  The field is column-major and the file
 * row-major.  Going through a band of rows at a time keeps the columns'
 * lines of the band in the cache while every row of it is read.
 */
static void to_rows(const zel *field, double *mmit)
{
	int width = zel_width(field), height = zel_height(field);
	const int band = 16;
	for (int j0 = 0; j0 < height; j0 += band) {
		int j1 = height - j0 < band ? height : j0 + band;
		for (int i = 0; i < width; i++)
			for (int j = j0; j < j1; j++)
				mmit[i + static_cast<size_t>(j) * width] = zel_get(field, i, j);
	}
}

/* The file: width and height as int32, then the values as doubles, all little-endian. */
static int save(const char *path, int32_t width, int32_t height, const double *mmit, size_t n)
{
	outfile *out = out_open(path);
	if (out == nullptr)
		return 0;
	FILE *f = out_stream(out);
	if (!le_write32(f, width) || !le_write32(f, height) || !le_write_block(f, mmit, 8, n)) {
		out_discard(out);
		return 0;
	}
	return out_close(out);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-to-mmit");

	zel *field = zel_load(argv[1]);
	double *mmit = nullptr;
	size_t bytes = 0;
	if (field != nullptr && size_array(zel_width(field), zel_height(field), 8, &bytes))
		mmit = static_cast<double *>(malloc(bytes));
	if (mmit != nullptr)
		to_rows(field, mmit);
	int ok = mmit != nullptr && save(argv[2], zel_width(field), zel_height(field), mmit, bytes / 8);

	free(mmit);
	zel_free(field);
	return ok ? 0 : 1;
}
