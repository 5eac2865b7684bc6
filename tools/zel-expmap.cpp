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
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <system_error>
#include <thread>
#include <vector>

#include "expmap.h"
#include "image.h"
#include "out.h"
#include "pool.h"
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
 * A batch of lines: line t shaded from rows[t + 1] against rows[t], with
 * the maxiter of the field of rows[t + 1].  rows[0] is the last row of the
 * batch before.
 */
struct batch_lines {
	std::vector<double *> rows;
	std::vector<double> maxiters;
	unsigned char *pixels = nullptr;
	int lines = 0;
};

/*
 * Shades the lines of a batch, in the calling thread alone or on the pool's
 * threads, writes them and frees
 * every row but the last, which the next batch has begun with and owns: 1
 * when written.
 */
static int finish_batch(const slope_levels &level, int width, batch_lines &b, bool alone, FILE *out)
{
	size_t bytes = static_cast<size_t>(width);
	auto shade = [&](int begin, int end) {
		for (int t = begin; t < end; t++) {
			size_t at = static_cast<size_t>(t);
			slope_grey_line(level, b.rows[at], b.rows[at + 1], b.maxiters[at + 1], width, 0, width,
			                b.pixels + at * bytes);
		}
	};
	if (alone)
		shade(0, b.lines);
	else
		pool_for(b.lines, shade);
	for (int t = 0; t < b.lines; t++) {
		expmap_free_row(b.rows[static_cast<size_t>(t)]);
		b.rows[static_cast<size_t>(t)] = nullptr;
	}
	b.rows[static_cast<size_t>(b.lines)] = nullptr;
	size_t all = bytes * static_cast<size_t>(b.lines);
	return fwrite(b.pixels, 1, all, out) == all;
}

/*
 * Exactly the declared height lines, each shaded from
 * two rows of the strip: an image cut short by the end of the list or a
 * field that does not fit is a failure (the lines made until then are
 * written), and lines beyond the declared height would corrupt the image.
 * Lines are made a batch of up to batch lines at a time.  With more than one
 * thread, a batch is shaded and written on a thread of its own while the
 * rows of the next one are read and gathered; that thread leaves the pool
 * to the gathering, which costs more.  Not so for a PNG (png 1), whose
 * compression costs more still and wants the pool: beside the gathering it
 * would find the pool busy and run alone.  1 when all were written.
 */
static int shade_lines(expmap *map, int height, int batch, unsigned char *pixels[2], bool png, FILE *out)
{
	int width = expmap_get_circumference(map);

	const slope_levels level;
	batch_lines b[2];
	for (int s = 0; s < 2; s++) {
		b[s].rows.assign(static_cast<size_t>(batch) + 1, nullptr);
		b[s].maxiters.assign(static_cast<size_t>(batch) + 1, 0.0);
		b[s].pixels = pixels[s];
	}
	bool overlap = pool_threads() > 1 && !png;
	std::thread writer;
	bool written = true; /* every batch handed to the writer so far */

	double *first = expmap_get_row(map);
	bool ok = first != nullptr;
	b[0].rows[0] = first;
	int s = 0;
	for (int line = 0; ok && line < height; s ^= 1) {
		batch_lines &c = b[s];
		int n = height - line < batch ? height - line : batch;
		int made = 0;
		while (made < n) {
			double *row = expmap_get_row(map);
			if (row == nullptr) {
				ok = false;
				break;
			}
			made++;
			c.rows[static_cast<size_t>(made)] = row;
			c.maxiters[static_cast<size_t>(made)] = expmap_get_maxiter(map);
		}
		c.lines = made;
		line += made;
		if (writer.joinable())
			writer.join();
		if (!written) {
			ok = false;
			break;
		}
		/* The next batch begins with this one's last row. */
		b[s ^ 1].rows[0] = c.rows[static_cast<size_t>(made)];
		if (overlap && ok && line < height) {
			try {
				writer = std::thread([&, s] { written = finish_batch(level, width, b[s], true, out); });
				continue;
			} catch (const std::system_error &) {
				overlap = false;
			}
		}
		written = finish_batch(level, width, c, false, out);
		ok = ok && written;
	}
	if (writer.joinable())
		writer.join();
	ok = ok && written;
	for (batch_lines &c : b)
		for (double *row : c.rows)
			expmap_free_row(row);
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

	/* A batch is a field's rows, or where those are long as many lines as two batches fit in line_bytes, at least one. */
	const size_t line_bytes = size_t{ 4 } << 20;
	size_t per_line = static_cast<size_t>(width) * (2 * sizeof(double) + 2);
	size_t fit = line_bytes / per_line > 0 ? line_bytes / per_line : 1;
	int batch = static_cast<size_t>(radius) < fit ? radius : static_cast<int>(fit);
	size_t bytes = 0;
	unsigned char *pixels[2] = {};
	if (size_array(width, batch, 1, &bytes)) {
		pixels[0] = static_cast<unsigned char *>(malloc(bytes));
		pixels[1] = static_cast<unsigned char *>(malloc(bytes));
	}
	image_out *out = pixels[0] != nullptr && pixels[1] != nullptr ? image_open(path, 1, width, height) : nullptr;
	int ok = out != nullptr && shade_lines(map, height, batch, pixels, image_is_png(path), image_stream(out));
	if (ok)
		ok = image_close(out);
	else
		image_discard(out);
	free(pixels[0]);
	free(pixels[1]);
	return ok;
}

int main(int argc, char **argv)
{
	if (argc < 4)
		usage(argc > 0 ? argv[0] : "zel-expmap");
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
	int ok = map != nullptr && write_strip(map, static_cast<int>(count), argv[3]);

	expmap_free(map);
	if (list != nullptr)
		fclose(list);
	return ok ? 0 : 1;
}
