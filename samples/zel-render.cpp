/*
 * zel-render: a small escape-time renderer of the Mandelbrot set that writes
 * field files, for trying the tools without the real renderer.
 *
 * Each point stores the smooth iteration count: a point that escapes the
 * radius R at iteration n gets count n - 1 and smoothing term
 * log2(log|z| / log R), which lies in [0, 1], so that count + (1 - term) is
 * continuous across the bands.  Points that never escape are interior.
 *
 * With a frame count it renders a zoom sequence instead: frame 0 shows the
 * given span, every further frame twice the extent of the one before it,
 * written as prefix-0000.zel, prefix-0001.zel, ... together with the list
 * file prefix.txt that names them deepest first.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "out.h"
#include "pool.h"
#include "usage.h"
#include "zel.h"

static void usage(FILE *f, const char *progname)
{
	fprintf(f, "varnel sample field renderer\n");
	fprintf(f, "usage: %s width height re im span maxiter output.zel\n", progname);
	fprintf(f, "       %s width height re im span maxiter prefix frames\n", progname);
	fprintf(f, "span is the extent of the frame's height in the complex plane\n");
}

namespace {

const double escape = 1e10;

struct view {
	int width, height, maxiter;
	double re, im, span;
};

/* The continuous iteration value of c, or maxiter when c does not escape. */
double iterate(double cr, double ci, int maxiter)
{
	/* The main cardioid and the period-2 bulb never escape. */
	double q = (cr - 0.25) * (cr - 0.25) + ci * ci;
	if (q * (q + (cr - 0.25)) <= 0.25 * ci * ci || (cr + 1) * (cr + 1) + ci * ci <= 0.0625)
		return maxiter;
	/*
	 * An orbit that comes back exactly to a point it held repeats for ever
	 * and never escapes, so it ends there as interior; comparing with the
	 * point held at the last power of two finds any cycle soon after the
	 * orbit falls into it, which lets a limit as large as a count can hold
	 * end in time.  The counter is wider than the limit, so that it cannot
	 * wrap before passing it.
	 */
	double zr = 0, zi = 0, held_r = 0, held_i = 0;
	for (int64_t n = 1, hold = 1; n <= maxiter; n++) {
		double t = zr * zr - zi * zi + cr;
		zi = 2 * zr * zi + ci;
		zr = t;
		double r2 = zr * zr + zi * zi;
		if (r2 > escape * escape) {
			double term = std::log2(0.5 * std::log(r2) / std::log(escape));
			term = std::clamp(term, 0.0, 1.0);
			return static_cast<double>(n - 1) + (1 - term);
		}
		if (zr == held_r && zi == held_i)
			break;
		if (n == hold) {
			held_r = zr;
			held_i = zi;
			hold *= 2;
		}
	}
	return maxiter;
}

zel *render(const view &v)
{
	static const colour keys[4] = { { 0, 7, 100 }, { 32, 107, 203 }, { 237, 255, 255 }, { 255, 170, 0 } };
	zel *field = zel_create(v.width, v.height, v.maxiter, 1, 4, keys);
	if (field == nullptr)
		return nullptr;
	double step = v.span / v.height;
	/* Each point is written by the one thread whose block of columns holds it. */
	pool_for(v.width, [&](int begin, int end) {
		for (int i = begin; i < end; i++)
			for (int j = 0; j < v.height; j++) {
				double cr = v.re + (i - v.width * 0.5) * step;
				double ci = v.im - (j - v.height * 0.5) * step;
				zel_set(field, i, j, iterate(cr, ci, v.maxiter));
			}
	});
	return field;
}

int save(const view &v, const char *path)
{
	zel *field = render(v);
	if (field == nullptr)
		return 0;
	int ok = zel_save(field, path);
	zel_free(field);
	if (!ok)
		fprintf(stderr, "zel-render: cannot write %s\n", path);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	usage_options(argc, argv, usage);
	if (argc < 8) {
		usage(stderr, argc > 0 ? argv[0] : "zel-render");
		return 1;
	}
	view v;
	v.width = atoi(argv[1]);
	v.height = atoi(argv[2]);
	v.re = atof(argv[3]);
	v.im = atof(argv[4]);
	v.span = atof(argv[5]);
	v.maxiter = atoi(argv[6]);
	if (v.width < 1 || v.height < 1 || v.maxiter < 1 || !(v.span > 0)) {
		usage(stderr, argv[0]);
		return 1;
	}
	if (argc == 8)
		return save(v, argv[7]) ? 0 : 1;

	int frames = atoi(argv[8]);
	if (frames < 1) {
		usage(stderr, argv[0]);
		return 1;
	}
	std::string prefix = argv[7];
	std::string list = prefix + ".txt";
	outfile *out = out_open(list.c_str());
	if (out == nullptr) {
		fprintf(stderr, "zel-render: cannot write %s\n", list.c_str());
		return 1;
	}
	for (int k = 0; k < frames; k++) {
		char name[32];
		snprintf(name, sizeof name, "-%04d.zel", k);
		std::string path = prefix + name;
		if (!save(v, path.c_str())) {
			out_discard(out);
			return 1;
		}
		fprintf(out_stream(out), "%s\n", path.c_str());
		v.span *= 2;
	}
	if (!out_close(out)) {
		fprintf(stderr, "zel-render: cannot write %s\n", list.c_str());
		return 1;
	}
	return 0;
}
