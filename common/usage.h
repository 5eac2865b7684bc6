/*
 * What every program does with its usage: the banner and synopsis on
 * standard error and exit 1 when the arguments do not fit, and on standard
 * output with exit 0 when --help is the only argument; --version alone
 * prints the release.  Any other argument, --help among others, is left to
 * the program as before.  Internal; not installed.
 */
#ifndef VARNEL_USAGE_H
#define VARNEL_USAGE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "version.h"

/* Prints a program's banner and synopsis to f. */
using usage_printer = void(FILE *f, const char *progname);

/*
 * With --help or --version as the one argument, prints the usage or
 * "varnel X.Y.Z" on standard output and exits 0, or 1 when standard output
 * cannot take it; otherwise returns.
 */
inline void usage_options(int argc, char **argv, usage_printer *usage)
{
	if (argc != 2)
		return;
	if (strcmp(argv[1], "--help") == 0)
		usage(stdout, argv[0]);
	else if (strcmp(argv[1], "--version") == 0)
		printf("varnel %s\n", VARNEL_VERSION);
	else
		return;
	exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

/* The usage on standard error, then exit 1. */
[[noreturn]] inline void usage_fail(usage_printer *usage, const char *progname)
{
	usage(stderr, progname);
	exit(1);
}

#endif
