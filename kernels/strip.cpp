/* The writer of zel-expmap's strip: batches of lines shaded on the pool and written as they are made. */

#include "check.h"

#include "strip.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "image.h"
#include "pool.h"
#include "size.h"
#include "slope.h"

namespace {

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
 * threads, writes them and frees every row but the last, which the next
 * batch has begun with and owns: 1 when written.
 */
int finish_batch(const slope_levels &level, int width, batch_lines &b, bool alone, FILE *out)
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
 * Exactly the declared height lines, each shaded from two rows of the
 * strip: an image cut short by the end of the list or a field that does
 * not fit is a failure (the lines made until then are written), and lines
 * beyond the declared height would corrupt the image.  Lines are made a
 * batch of up to batch lines at a time.  With more than one thread, a batch
 * is shaded and written on a thread of its own while the rows of the next
 * one are read and gathered; that thread leaves the pool to the gathering,
 * which costs more.  Not so for a PNG (png true), whose compression costs
 * more still and wants the pool: beside the gathering it would find the
 * pool busy and run alone.  1 when all were written.
 */
int shade_lines(expmap *map, int height, int batch, unsigned char *pixels[2], bool png, FILE *out)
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

} // namespace

int strip_height(const expmap *map, int count)
{
	assert(map);
	int64_t lines = static_cast<int64_t>(count) * expmap_get_radius(map) - 1;
	return lines < 1 || lines > INT_MAX ? 0 : static_cast<int>(lines);
}

int strip_save(expmap *map, int height, const char *path)
{
	assert(map && height > 0);
	/* A batch is a field's rows, or where those are long as many lines as two batches fit in line_bytes, at least one. */
	int width = expmap_get_circumference(map);
	int radius = expmap_get_radius(map);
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
	bool png = image_is_png(path);
	int ok = pixels[0] != nullptr && pixels[1] != nullptr &&
	         image_save_with(path, 1, width, height,
	                         [&](FILE *out) { return shade_lines(map, height, batch, pixels, png, out); });
	free(pixels[0]);
	free(pixels[1]);
	return ok;
}
