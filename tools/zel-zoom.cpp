/*
 * zel-zoom: a zoom video from keyframes that each show twice the extent of
 * the one before, deepest first (see zoom.h), as one PGM or PPM stream or
 * as numbered images.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "in.h"
#include "out.h"
#include "pnm.h"
#include "usage.h"
#include "zoom.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel zoom video maker\n");
	fprintf(f, "usage: %s frames-per-doubling width height list.txt output [in|out]\n", progname);
	fprintf(f, "the list names one keyframe (PGM, PPM or PNG) per line, deepest first;\n");
	fprintf(f, "output is one PGM/PPM stream (- for standard output), or numbered images\n");
	fprintf(f, "when it holds %%d or %%0Nd (frame-%%04d.ppm); out zooms outwards\n");
}

/* A positive size read as atoi reads it, or 0. */
static int size_arg(const char *s)
{
	long v = strtol(s, nullptr, 10);
	return v < 1 || v > INT_MAX ? 0 : static_cast<int>(v);
}

/* Whether output names numbered images: one %d or %0Nd (N up to 99) and otherwise only %% among its per cents. */
static int numbered(const char *output, bool *pattern)
{
	int conversions = 0;
	for (const char *p = strchr(output, '%'); p != nullptr; p = strchr(p, '%')) {
		p++;
		if (*p == '%') {
			p++;
			continue;
		}
		int digits = 0;
		while (*p >= '0' && *p <= '9' && digits < 3)
			p++, digits++;
		if (*p != 'd' || digits > 2)
			return 0;
		conversions++;
	}
	*pattern = conversions == 1;
	return conversions <= 1;
}

/* Image n of the numbered ones: every image of them is saved here. */
static int save_frame(const char *pattern, int n, const keyframe_shape &s, int width, int height,
                      const unsigned char *pixels)
{
	std::vector<char> path(strlen(pattern) + 128);
	snprintf(path.data(), path.size(), pattern, n);
	return image_save(path.data(), s.channels, width, height, pixels);
}

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	const char *progname = argc > 0 ? argv[0] : "zel-zoom";
	bool pattern = false;
	if (argc < 6 || (argc > 6 && strcmp(argv[6], "in") != 0 && strcmp(argv[6], "out") != 0))
		usage_fail(usage, progname);
	int per = size_arg(argv[1]), width = size_arg(argv[2]), height = size_arg(argv[3]);
	/* A PNG holds one image, so only numbered images may be PNG. */
	if (per < 1 || width < 1 || height < 1 || !numbered(argv[5], &pattern) || (!pattern && image_is_png(argv[5])))
		usage_fail(usage, progname);
	bool outwards = argc > 6 && strcmp(argv[6], "out") == 0;

	/* Every keyframe is found and of one shape before anything is written. */
	std::vector<std::string> keys;
	keyframe_shape shape;
	FILE *list = in_open(argv[4]);
	int ok = zoom_read_list(list, &keys, &shape);
	/* A list that changed while it was read names no sequence. */
	if (list != nullptr)
		ok = in_close(list) && ok;
	int frames = ok ? zoom_frame_count(static_cast<int>(keys.size()), per) : 0;
	size_t bytes = static_cast<size_t>(pnm_bytes(shape.channels, width, height));
	outfile *out = frames > 0 && !pattern ? out_open(argv[5]) : nullptr;
	if (out != nullptr && bytes <= LLONG_MAX / static_cast<size_t>(frames))
		out_reserve(out, static_cast<long long>(bytes) * frames);
	int n = 0;
	ok = (out != nullptr || (frames > 0 && pattern)) &&
	     zoom_video(keys, shape, per, width, height, outwards, [&](const unsigned char *pixels) {
		     if (pattern)
			     return save_frame(argv[5], n++, shape, width, height, pixels);
		     return pnm_write(out_stream(out), shape.channels, width, height, pixels);
	     });
	if (out != nullptr)
		ok = ok ? out_close(out) : (out_discard(out), 0);
	return ok ? 0 : 1;
}
