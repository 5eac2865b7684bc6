/*
 * zel-expmap: a whole zoom sequence unrolled into one tall log-polar strip
 * (an exponential map), shaded by the slope of the iteration values.
 *
 * With frames that each show twice the extent of the one before, deepest
 * first, the fields join into one seamless strip (see expmap.h).  The strip
 * is streamed (see strip.h), however long the sequence.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "expmap.h"
#include "in.h"
#include "out.h"
#include "strip.h"
#include "usage.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel exponential map image generator\n");
	fprintf(f, "usage: %s count list-of-zel.txt output.pgm\n", progname);
	fprintf(f, "there should be count lines in the list with one .zel per line\n");
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 4)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-expmap");
#ifdef M_TRIM_THRESHOLD
	/*
	 * The rows of every field are allocated and freed again, a megabyte or
	 * more at the top of the heap: keep that memory rather than hand it
	 * back and fault it in afresh for the next field.
	 */
	mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
	/* Read as atoi reads it; a number beyond the int range is refused too. */
	long long count = strtoll(argv[1], nullptr, 10);

	FILE *list = count > 0 && count <= INT_MAX ? in_open(argv[2]) : nullptr;
	expmap *map = expmap_create(list);
	int height = map != nullptr ? strip_height(map, static_cast<int>(count)) : 0;
	if (height > 0)
		fprintf(stderr, "width: %d\nheight: %d per zel\nheight: %d total\n", expmap_get_circumference(map),
		        expmap_get_radius(map), height);
	int ok = height > 0 && strip_save(map, height, argv[3]);

	expmap_free(map);
	if (list != nullptr)
		in_close(list);
	return ok ? 0 : 1;
}
