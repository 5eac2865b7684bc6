/*
 * zel-expmap: a whole zoom sequence unrolled into one tall log-polar strip
 * (an exponential map), shaded by the slope of the iteration values.
 *
 * Every line of the strip is a circle around the frame centre, and the
 * radius grows by the same factor from line to line.  Each field of the list
 * gives the circles from a quarter to just inside half of its height, one
 * doubling of the radius; with frames that each show twice the extent of
 * the one before, deepest first, the fields join into one seamless strip.
 * The strip is streamed: one field, two rows and one line are held at a
 * time, however long the sequence.
 */
/* The reader's preconditions are checked in every build, as the library's are. */
#undef NDEBUG
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "out.h"
#include "pgm.h"
#include "size.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel exponential map image generator\n");
	fprintf(stderr, "usage: %s count list-of-zel.txt output.pgm\n", progname);
	fprintf(stderr, "there should be count lines in the list with one .zel per line\n");
}

static const double pi = 3.141592653589793;
static const double ln2 = 0.6931471805599453;
static const int band_rows = 16;

/*
 * The frame list reader.  It holds the current field and hands out the strip
 * row by row: row n of a field is its circle of radius r x height / 2 points
 * around the centre, r = 2^(n / radius - 1), sampled at circumference angles
 * from angle 0 (towards growing i) on towards growing j.
 */
struct expmap {
	FILE *in;           /* the list, opened and closed by the caller */
	char linebuf[4096]; /* the path of the current field */
	int width;          /* of every field, fixed by the first */
	int height;
	int circumference;  /* samples per row */
	int radius;         /* rows per field */
	double maxiter;     /* of the current field */
	int row;            /* the next row of the current field, 0 ... radius */
	::zel *zel;         /* the current field, or null */
	/*
	 * Rows are made a band of up to band_rows at a time.  The points of a
	 * band are read angle by angle, each angle's rows together: those lie
	 * close together in the field, where the points of one circle are
	 * spread over all its columns and so over many pages.
	 */
	int band_start;     /* the first row of the band made last */
	int band_size;      /* its number of rows; 0 before the first band */
	double **pending;   /* its rows not yet handed out, or null */
	double *gathered;   /* its samples, angle by angle */
	/*
	 * Every field has the first one's size, so row n of each field samples
	 * the same points.  Their indices into the field's arrays, in the order
	 * they are read, are found once for all rows when that costs at most a
	 * quarter of the field's memory, else again for every band made.
	 */
	int32_t *points;
	bool points_held;
	double *cosines;    /* of every sample angle, kept while points are found per band */
	double *sines;
	bool ended;         /* a field failed to load: no more rows */
};

/*
 * The strip's shape, which depends on the height alone.  circumference
 * samples go round a circle; d is then the distance between neighbouring
 * samples on the inner circle (radius 0.5), and radius is the number of
 * radial steps of that length per doubling of the radius, so that the
 * samples are about square there.  Heights below 4 give no whole step, and
 * heights whose numbers leave the int range are refused as well.
 */
static int geometry(expmap *expmap)
{
	double c = expmap->height * pi * 0.5;
	if (!(c < 2147483648.0))
		return 0;
	int circumference = static_cast<int>(c);
	double t = 2 * pi / circumference;
	double dx = 0.5 - 0.5 * std::cos(t);
	double dy = 0.5 * std::sin(t);
	double d = std::sqrt(dx * dx + dy * dy);
	double steps = 1 / (std::log(0.5 + d) / ln2 + 1);
	if (!(steps >= 1 && steps < 2147483648.0))
		return 0;
	expmap->circumference = circumference;
	expmap->radius = static_cast<int>(steps);
	return 1;
}

/*
 * Replaces the current field by the next one of the list: 1 on success.
 * With pass above 0 the field must have the first field's dimensions.
 */
static int expmap_load(expmap *expmap, int pass)
{
	if (expmap == nullptr)
		return 0;
	/*
	 * The current field is released here in every case; a next field of
	 * the same size is read into its memory.
	 */
	::zel *old = expmap->zel;
	expmap->zel = nullptr;

	/* One read takes at most 3,999 characters; a longer line comes in pieces. */
	char *line = expmap->linebuf;
	size_t n = 0;
	if (fgets(line, 4000, expmap->in) != nullptr) {
		n = strlen(line);
		if (n > 0 && line[n - 1] == '\n')
			line[--n] = '\0';
		if (n > 0 && line[n - 1] == '\r')
			line[--n] = '\0';
	}
	/* The end of the list or an empty line ends the strip. */
	if (n == 0) {
		zel_free(old);
		return 0;
	}

	expmap->zel = zel_reload(old, line);
	if (expmap->zel == nullptr)
		return 0;
	expmap->maxiter = zel_maxiter(expmap->zel);
	expmap->row = 0;
	int width = zel_width(expmap->zel);
	int height = zel_height(expmap->zel);
	if (pass > 0 && (width != expmap->width || height != expmap->height))
		return 0;
	expmap->width = width;
	expmap->height = height;
	return geometry(expmap);
}

static void expmap_free(expmap *expmap)
{
	if (expmap == nullptr)
		return;
	zel_free(expmap->zel);
	if (expmap->pending != nullptr)
		for (int r = 0; r < band_rows; r++)
			free(expmap->pending[r]);
	free(expmap->pending);
	free(expmap->gathered);
	free(expmap->points);
	free(expmap->cosines);
	free(expmap->sines);
	free(expmap);
}

/* The rows of the band that starts at row start. */
static int band_size(const expmap *expmap, int start)
{
	return expmap->radius - start < band_rows ? expmap->radius - start : band_rows;
}

/*
 * Stores in points, angle by angle, the index of the point that each sample
 * of the band starting at row start falls on, the point zel_get_nearest
 * reads at the sample's coordinates.
 */
static void find_points(const expmap *expmap, int start, int32_t *points)
{
	int circumference = expmap->circumference;
	int width = expmap->width;
	int height = expmap->height;
	const double *cosines = expmap->cosines;
	const double *sines = expmap->sines;
	int rows = band_size(expmap, start);
	for (int b = 0; b < rows; b++) {
		double r = std::pow(0.5, 1 - static_cast<double>(start + b) / expmap->radius);
		for (int k = 0; k < circumference; k++) {
			double i = ((r * cosines[k]) * height) * 0.5 + width * 0.5;
			double j = ((r * sines[k]) * height) * 0.5 + height * 0.5;
			points[static_cast<size_t>(k) * rows + b] = zel_nearest_point(expmap->zel, i, j);
		}
	}
}

static expmap *expmap_create(FILE *in)
{
	if (in == nullptr)
		return nullptr;
	expmap *map = static_cast<expmap *>(calloc(1, sizeof *map));
	if (map == nullptr)
		return nullptr;
	map->in = in;
	if (!expmap_load(map, 0)) {
		expmap_free(map);
		return nullptr;
	}
	int circumference = map->circumference;
	int64_t all = static_cast<int64_t>(circumference) * map->radius;
	int64_t field = static_cast<int64_t>(map->width) * map->height;
	map->points_held = all <= field / 2;
	int rows = map->points_held ? map->radius : band_size(map, 0);
	size_t angles, points, band;
	if (size_array(circumference, 1, sizeof(double), &angles) &&
	    size_array(circumference, rows, sizeof(int32_t), &points) &&
	    size_array(circumference, band_rows, sizeof(double), &band)) {
		map->cosines = static_cast<double *>(malloc(angles));
		map->sines = static_cast<double *>(malloc(angles));
		map->points = static_cast<int32_t *>(malloc(points));
		map->gathered = static_cast<double *>(malloc(band));
		map->pending = static_cast<double **>(calloc(band_rows, sizeof(double *)));
	}
	if (map->cosines == nullptr || map->sines == nullptr || map->points == nullptr ||
	    map->gathered == nullptr || map->pending == nullptr) {
		expmap_free(map);
		return nullptr;
	}
	for (int k = 0; k < circumference; k++) {
		double t = (k * (2 * pi)) / circumference;
		map->cosines[k] = std::cos(t);
		map->sines[k] = std::sin(t);
	}
	if (map->points_held) {
		for (int start = 0; start < map->radius; start += band_rows)
			find_points(map, start, map->points + static_cast<size_t>(start) * circumference);
		free(map->cosines);
		free(map->sines);
		map->cosines = nullptr;
		map->sines = nullptr;
	}
	return map;
}

static int expmap_get_circumference(const expmap *expmap)
{
	assert(expmap);
	return expmap->circumference;
}

static int expmap_get_radius(const expmap *expmap)
{
	assert(expmap);
	return expmap->radius;
}

static double expmap_get_maxiter(const expmap *expmap)
{
	assert(expmap);
	return expmap->maxiter;
}

static void expmap_free_row(double *row)
{
	free(row);
}

/*
 * Makes the rows of the band of the current field that starts at the next
 * row: 1 on success, 0 when memory runs out.
 */
static int make_band(expmap *expmap)
{
	int circumference = expmap->circumference;
	int start = expmap->row;
	int rows = band_size(expmap, start);
	size_t bytes;
	if (!size_array(circumference, 1, sizeof(double), &bytes))
		return 0;
	double **pending = expmap->pending;
	for (int b = 0; b < rows; b++) {
		pending[b] = static_cast<double *>(malloc(bytes));
		if (pending[b] == nullptr) {
			for (int c = 0; c < b; c++) {
				free(pending[c]);
				pending[c] = nullptr;
			}
			return 0;
		}
	}

	const int32_t *points = expmap->points;
	if (expmap->points_held)
		points += static_cast<size_t>(start) * circumference;
	else
		find_points(expmap, start, expmap->points);
	const double *gathered = expmap->gathered;
	zel_get_points(expmap->zel, points, circumference * rows, expmap->gathered);
	for (int k = 0; k < circumference; k++)
		for (int b = 0; b < rows; b++)
			pending[b][k] = gathered[static_cast<size_t>(k) * rows + b];
	expmap->band_start = start;
	expmap->band_size = rows;
	return 1;
}

/*
 * The next row of the strip, loading the next field when the current one is
 * used up; null once the strip has ended or when memory runs out.
 */
static double *expmap_get_row(expmap *expmap)
{
	if (expmap == nullptr || expmap->ended)
		return nullptr;
	if (expmap->row >= expmap->radius && !expmap_load(expmap, 1)) {
		expmap->ended = true;
		return nullptr;
	}
	/* The samples are those of zel_get_nearest on the circle of the row. */
	int b = expmap->row - expmap->band_start;
	if (b < 0 || b >= expmap->band_size || expmap->pending[b] == nullptr) {
		if (!make_band(expmap))
			return nullptr;
		b = 0;
	}
	double *row = expmap->pending[b];
	expmap->pending[b] = nullptr;
	expmap->row++;
	return row;
}

/*
 * The grey level of an escaped sample whose steps to its neighbours are zx
 * and zy, from their sum s = zx * zx + zy * zy + 1: the cosine of the slope
 * of the surface of values, 1 / sqrt(s), as a grey value.
 */
static unsigned char level_of_sum(double s)
{
	double zz = 1;
	double z = std::sqrt(s);
	return pgm_level(static_cast<float>(zz / z));
}

/*
 * level_of_sum as a table.  The level never grows with s, since the square
 * root, the quotient, the conversion to float, the product, the bounds and
 * the truncation all keep the order of their arguments.  Sums from 1 up to
 * 2^16 are split into buckets by their exponent and top eight mantissa bits;
 * a bucket spans at most 1/256 of its lowest sum, and the sums where the
 * level steps down lie at least (256 / 255)^2 apart, so at most one step
 * falls inside a bucket.  The table holds the level at the bottom of each
 * bucket and the largest sum of the bucket that still has it.  Sums from
 * 2^16 up have level 0 (255 / 256 truncates to 0), and so does a NaN.  A sum
 * is never below 1.
 */
struct levels {
	static constexpr int buckets = 16 << 8;
	static constexpr uint64_t one = std::bit_cast<uint64_t>(1.0) >> 44;
	unsigned char level[buckets + 1];
	double last[buckets + 1];

	levels()
	{
		for (int q = 0; q < buckets; q++) {
			uint64_t lo = (one + q) << 44;
			uint64_t hi = lo + ((uint64_t{ 1 } << 44) - 1);
			int top = level_of_sum(std::bit_cast<double>(lo));
			int bottom = level_of_sum(std::bit_cast<double>(hi));
			assert(top - bottom <= 1);
			/* The last sum of the bucket at the top level, between lo and hi. */
			while (top != bottom && hi - lo > 1) {
				uint64_t mid = lo + (hi - lo) / 2;
				if (level_of_sum(std::bit_cast<double>(mid)) == top)
					lo = mid;
				else
					hi = mid;
			}
			level[q] = static_cast<unsigned char>(top);
			last[q] = std::bit_cast<double>(top != bottom ? lo : hi);
		}
		level[buckets] = 0;
		last[buckets] = HUGE_VAL;
	}

	unsigned char operator()(double s) const
	{
		uint64_t q = (std::bit_cast<uint64_t>(s) >> 44) - one;
		q = q < buckets ? q : buckets;
		return level[q] - (s > last[q]);
	}
};

/* The line's pixel at angle k of row1, with k1 the next angle. */
static inline unsigned char shade(const levels &level, const double *row0, const double *row1,
                                  double maxiter1, int k, int k1)
{
	double n0 = row1[k];
	double zx = row1[k1] - n0;
	double zy = row0[k] - n0;
	double zz = 1;
	unsigned char escaped = level(zx * zx + zy * zy + zz * zz);
	return n0 >= maxiter1 ? 255 : escaped;
}

/*
 * Shades row1 against the row before it, row0: the grey is the cosine of
 * the slope of the surface of values, from the step to the next sample along
 * the circle (wrapping round at the end) and the step to the same angle one
 * row further in.  Interior samples of row1 are white.
 */
static void pseudode(const double *row0, const double *row1, double maxiter1, int circumference,
                     unsigned char *pixels)
{
	static const levels level;
	for (int k = 0; k + 1 < circumference; k++)
		pixels[k] = shade(level, row0, row1, maxiter1, k, k + 1);
	pixels[circumference - 1] = shade(level, row0, row1, maxiter1, circumference - 1, 0);
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		usage(argc > 0 ? argv[0] : "zel-expmap");
		return 1;
	}
	/* Read as atoi reads it; a number beyond the int range is refused too. */
	long long count = strtoll(argv[1], nullptr, 10);
	if (count <= 0 || count > INT_MAX)
		return 1;
	FILE *list = in_open(argv[2]);
	if (list == nullptr)
		return 1;
	expmap *map = expmap_create(list);
	if (map == nullptr) {
		fclose(list);
		return 1;
	}

	/* Strip row 0 only shades line 0, so there is one line fewer than rows. */
	int width = expmap_get_circumference(map);
	int radius = expmap_get_radius(map);
	int64_t lines = static_cast<int64_t>(count) * radius - 1;
	/* A strip of no lines is no image. */
	if (lines < 1 || lines > INT_MAX) {
		expmap_free(map);
		fclose(list);
		return 1;
	}
	int height = static_cast<int>(lines);
	fprintf(stderr, "width: %d\nheight: %d per zel\nheight: %d total\n", width, radius, height);

	size_t bytes = 0;
	unsigned char *pixels = nullptr;
	if (size_array(width, 1, 1, &bytes))
		pixels = static_cast<unsigned char *>(malloc(bytes));
	outfile *out = pixels != nullptr ? out_open(argv[3]) : nullptr;
	if (out == nullptr) {
		free(pixels);
		expmap_free(map);
		fclose(list);
		return 1;
	}
	FILE *fp = out_stream(out);
	/* Lines are short; gather many of them into each write. */
	setvbuf(fp, nullptr, _IOFBF, 1 << 16);
	fprintf(fp, "P5\n%d %d\n255\n", width, height);

	/*
	 * Exactly the declared lines, from count fields: an image cut short by
	 * the end of the list or a field that does not fit is a failure, and
	 * lines beyond the declared height would corrupt the image.
	 */
	double *previous = expmap_get_row(map);
	bool ok = previous != nullptr;
	for (int line = 0; ok && line < height; line++) {
		double *current = expmap_get_row(map);
		if (current == nullptr) {
			ok = false;
			break;
		}
		pseudode(previous, current, expmap_get_maxiter(map), width, pixels);
		expmap_free_row(previous);
		previous = current;
		ok = fwrite(pixels, 1, bytes, fp) == bytes;
	}
	if (ok)
		ok = out_close(out);
	else
		out_discard(out);

	expmap_free_row(previous);
	expmap_free(map);
	free(pixels);
	fclose(list);
	return ok ? 0 : 1;
}
