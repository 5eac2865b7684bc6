/* zel-to-mmit: the continuous iteration values of a field, row by row, as doubles. */
#include <cstdio>
#include <cstdlib>

#include "mmit.h"
#include "usage.h"
#include "zel.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel experimental zel to mmit (mandelmachine) converter\n");
	fprintf(f, "usage: %s input.zel output.mmit\n", progname);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 3)
		usage_fail(usage, argc > 0 ? argv[0] : "zel-to-mmit");

	zel *field = zel_load(argv[1]);
	int ok = field != nullptr && mmit_save(field, argv[2]);
	zel_free(field);
	return ok ? 0 : 1;
}
