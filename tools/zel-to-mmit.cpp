/* zel-to-mmit: the continuous iteration values of a field, row by row, as doubles. */
#include <cstdio>
#include <cstdlib>

#include "mmit.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel experimental zel to mmit (mandelmachine) converter\n");
	fprintf(stderr, "usage: %s input.zel output.mmit\n", progname);
	exit(1);
}

int main(int argc, char **argv)
{
	if (argc < 3)
		usage(argc > 0 ? argv[0] : "zel-to-mmit");

	zel *field = zel_load(argv[1]);
	int ok = field != nullptr && mmit_save(field, argv[2]);
	zel_free(field);
	return ok ? 0 : 1;
}
