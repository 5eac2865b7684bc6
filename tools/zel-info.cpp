/* zel-info: one line about each field file; with -s also about its values, with -p its palette. */
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "stats.h"
#include "usage.h"
#include "zel.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel field file inspector\n");
	fprintf(f, "usage: %s [-p] [-s] file.zel ...\n", progname);
}

/*
 * Why a field did not load, from the reader's errno: bytes no field file
 * has, an input that ends before its field does (EIO without an error of
 * the stream), or the system's reason.
 */
static const char *reason(int err, bool stream_error)
{
	if (err == EINVAL)
		return "not a field file";
	if (err == EIO && !stream_error)
		return "unexpected end of file";
	return strerror(err);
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
	zel *field = zel_read(f);
	int err = errno;
	bool stream_error = ferror(f);
	if (!in)
		fclose(f);
	if (field == nullptr)
		fprintf(stderr, "zel-info: %s: %s\n", path, reason(err, stream_error));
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

/* One line a palette key: its number, red, green and blue in decimal, and the colour in hex. */
static void put_palette(const zel *field)
{
	for (int k = 0; k < zel_parts(field); k++) {
		colour c = zel_key(field, k);
		printf("key %d %d %d %d #%02x%02x%02x\n", k, c.r, c.g, c.b, c.r, c.g, c.b);
	}
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	const char *progname = argc > 0 ? argv[0] : "zel-info";
	bool stats = false, palette = false;
	int c;
	while ((c = getopt(argc, argv, "ps")) != -1) {
		if (c == 's') {
			stats = true;
		} else if (c == 'p') {
			palette = true;
		} else {
			usage(stderr, progname);
			return 1;
		}
	}
	if (optind >= argc) {
		usage(stderr, progname);
		return 1;
	}

	int status = 0;
	for (int k = optind; k < argc; k++) {
		zel *field = load(argv[k]);
		if (field == nullptr) {
			status = 1;
			continue;
		}
		printf("%s: width %d height %d maxiter %d keys %d iterdiv %d", argv[k], zel_width(field),
		       zel_height(field), static_cast<int>(zel_maxiter(field)), zel_parts(field), zel_iterdiv(field));
		if (stats)
			put_stats(field);
		printf("\n");
		if (palette)
			put_palette(field);
		zel_free(field);
	}
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "zel-info: standard output: %s\n", strerror(errno));
		status = 1;
	}
	return status;
}
