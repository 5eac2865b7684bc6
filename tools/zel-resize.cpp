/* zel-resize: a field resampled bicubically onto a new width and height. */
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "resample.h"
#include "usage.h"
#include "zel.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel zel cubic resize\n");
	fprintf(f, "usage: %s input.zel width height output.zel\n", progname);
}

/*
 * A size argument read as atoi reads it (leading blanks, a sign, digits up
 * to the first other character), or 0 when it is beyond the range of int.
 */
static int size_arg(const char *s)
{
	long v = strtol(s, nullptr, 10);
	return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 5)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-resize");
	int owidth = size_arg(argv[2]);
	int oheight = size_arg(argv[3]);

	zel *in = owidth > 0 && oheight > 0 ? zel_load(argv[1]) : nullptr;
	/*
	 * Each value is zel_get_cubic(in, i * iwidth / owidth, j * iheight /
	 * oheight), written as it is made; fails also for more than 2^31 - 1
	 * output points.
	 */
	int ok = in != nullptr && resample_save(in, owidth, oheight, argv[4]);
	zel_free(in);
	return ok ? 0 : 1;
}
