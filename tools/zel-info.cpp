/* zel-info: one line about each field file; with -s also about its values. */
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "stats.h"
#include "zel.h"

[[noreturn]] static void usage(const char *progname)
{
	fprintf(stderr, "varnel field file inspector\n");
	fprintf(stderr, "usage: %s [-s] file.zel ...\n", progname);
	exit(1);
}

/* Loads one field, "-" from standard input, and says why when it cannot. */
static zel *load(const char *path)
{
	bool in = strcmp(path, "-") == 0;
	FILE *f = in ? stdin : fopen(path, "rb");
	if (f == nullptr) {
		fprintf(stderr, "zel-info: %s: %s\n", path, strerror(errno));
		return nullptr;
	}
	errno = 0;
	zel *field = zel_read(f);
	int err = ferror(f) || errno == ENOMEM ? errno : 0;
	if (!in)
		fclose(f);
	if (field == nullptr)
		fprintf(stderr, "zel-info: %s: %s\n", path, err ? strerror(err) : "not a valid field file");
	return field;
}

/* The shortest decimal that reads back as the same double. */
static void put_value(double v)
{
	char buf[64];
	std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
	*r.ptr = '\0';
	printf(" %s", buf);
}

/* The summary of the field's values (stats.h). */
static void put_stats(const zel *field)
{
	field_stats s = stats_of(field);
	printf(" escaped");
	if (s.least <= s.greatest) {
		put_value(s.least);
		put_value(s.greatest);
	} else {
		printf(" - -");
	}
	int64_t points = static_cast<int64_t>(zel_width(field)) * zel_height(field);
	printf(" interior %lld %.2f%% nonfinite %lld", static_cast<long long>(s.interior),
	       100.0 * static_cast<double>(s.interior) / static_cast<double>(points),
	       static_cast<long long>(s.nonfinite));
}

int main(int argc, char **argv)
{
	const char *progname = argc > 0 ? argv[0] : "zel-info";
	bool stats = false;
	int c;
	while ((c = getopt(argc, argv, "s")) != -1) {
		if (c != 's')
			usage(progname);
		stats = true;
	}
	if (optind >= argc)
		usage(progname);

	int status = 0;
	for (int k = optind; k < argc; k++) {
		zel *field = load(argv[k]);
		if (field == nullptr) {
			status = 1;
			continue;
		}
		printf("%s: width %d height %d maxiter %d keys %d iterdiv %d", argv[k],
		       zel_width(field), zel_height(field), static_cast<int>(zel_maxiter(field)),
		       zel_parts(field), zel_iterdiv(field));
		if (stats)
			put_stats(field);
		printf("\n");
		zel_free(field);
	}
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "zel-info: standard output: %s\n", strerror(errno));
		status = 1;
	}
	return status;
}
