/*
 * zel-expmap: a whole zoom sequence unrolled into one tall log-polar strip
 * (an exponential map), shaded by the slope of the iteration values.
 *
 * With frames that each show twice the extent of the one before, deepest
 * first, the fields join into one seamless strip (see expmap.h).  The strip
 * is streamed: one field, a band of rows and one line are held at a time,
 * however long the sequence.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "expmap.h"
#include "out.h"
#include "pnm.h"
#include "size.h"
#include "slope.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel exponential map image generator\n");
	fprintf(stderr, "usage: %s count list-of-zel.txt output.pgm\n", progname);
	fprintf(stderr, "there should be count lines in the list with one .zel per line\n");
	exit(1);
}

/*
 * The header and then exactly the declared height lines, each shaded from
 * two rows of the strip: an image cut short by the end of the list or a
 * field that does not fit is a failure, and lines beyond the declared height
 * would corrupt the image.  1 when all were written.
 */
static int shade_lines(expmap *map, int height, unsigned char *pixels, FILE *out)
{
	int width = expmap_get_circumference(map);
	size_t bytes = static_cast<size_t>(width);
	/* Lines are short; gather many of them into each write. */
	setvbuf(out, nullptr, _IOFBF, 1 << 16);
	pnm_write_header(out, 1, width, height);

	const slope_levels level;
	double *previous = expmap_get_row(map);
	bool ok = previous != nullptr;
	for (int line = 0; ok && line < height; line++) {
		double *current = expmap_get_row(map);
		if (current == nullptr) {
			ok = false;
			break;
		}
		slope_grey_line(level, previous, current, expmap_get_maxiter(map), width, 0, width, pixels);
		expmap_free_row(previous);
		previous = current;
		ok = fwrite(pixels, 1, bytes, out) == bytes;
	}
	expmap_free_row(previous);
	return ok;
}

/* The strip of count fields of the list to path, with its report: 1 on success. */
static int write_strip(expmap *map, int count, const char *path)
{
	/* Strip row 0 only shades line 0, so there is one line fewer than rows. */
	int width = expmap_get_circumference(map);
	int radius = expmap_get_radius(map);
	int64_t lines = static_cast<int64_t>(count) * radius - 1;
	/* A strip of no lines is no image. */
	if (lines < 1 || lines > INT_MAX)
		return 0;
	int height = static_cast<int>(lines);
	fprintf(stderr, "width: %d\nheight: %d per zel\nheight: %d total\n", width, radius, height);

	size_t bytes = 0;
	unsigned char *pixels = nullptr;
	if (size_array(width, 1, 1, &bytes))
		pixels = static_cast<unsigned char *>(malloc(bytes));
	outfile *out = pixels != nullptr ? out_open(path) : nullptr;
	int ok = out != nullptr && shade_lines(map, height, pixels, out_stream(out));
	if (ok)
		ok = out_close(out);
	else
		out_discard(out);
	free(pixels);
	return ok;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		usage(argc > 0 ? argv[0] : "zel-expmap");
	/* Read as atoi reads it; a number beyond the int range is refused too. */
	long long count = strtoll(argv[1], nullptr, 10);

	FILE *list = count > 0 && count <= INT_MAX ? in_open(argv[2]) : nullptr;
	expmap *map = expmap_create(list);
	int ok = map != nullptr && write_strip(map, static_cast<int>(count), argv[3]);

	expmap_free(map);
	if (list != nullptr)
		fclose(list);
	return ok ? 0 : 1;
}
