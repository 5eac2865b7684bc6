/* zel-expmap's frame list and the rows of its strip, read one field at a time. */

#include "check.h"

#include "expmap.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pool.h"
#include "size.h"
#include "zel.h"
#include "zel_door.h"

namespace {

const double pi = 3.141592653589793;
const double ln2 = 0.6931471805599453;
/*
 * A band has at most most_band_rows rows and, where rows are long, as many
 * as band_bytes hold, at least one: its samples, their points and its rows
 * take 20 bytes a sample.
 */
const int most_band_rows = 16;
const size_t band_bytes = size_t{ 1 } << 20;
/*
 * Bands are made several at a time, one batch of them on the pool's
 * threads, as many as batch_bytes hold (at least one); a batch never
 * reaches past the rows of its field.
 */
const size_t batch_bytes = size_t{ 4 } << 20;

} // namespace

struct expmap {
	FILE *in;           /* the list, opened and closed by the caller */
	char linebuf[4096]; /* the path of the current field */
	int width;          /* of every field, fixed by the first */
	int height;
	int circumference; /* samples per row */
	int radius;        /* rows per field */
	double maxiter;    /* of the current field */
	int row;           /* the next row of the current field, 0 ... radius */
	zel *field;        /* the current field, or null */
	/*
	 * Rows are made in bands of up to band_rows.  The points of a band are
	 * read angle by angle, each angle's rows together: those lie close
	 * together in the field, where the points of one circle are spread
	 * over all its columns and so over many pages.  The bands of a batch,
	 * batch_bands of them at most, are made at the same time.
	 */
	int band_rows;    /* the most rows of a band */
	int batch_bands;  /* the most bands of a batch */
	int batch_start;  /* the first row of the batch made last */
	int batch_size;   /* its number of rows; 0 before the first batch */
	double **pending; /* its rows not yet handed out, or null */
	double *gathered; /* its samples, band after band, each angle by angle, when bands have more than one row */
	/*
	 * Every field has the first one's size, so row n of each field samples
	 * the same points.  Their indices into the field's arrays, in the order
	 * they are read, are found once for all rows when that costs at most a
	 * quarter of the field's memory, else again for every batch made.
	 */
	int32_t *points;
	bool points_held;
	double *cosines; /* of every sample angle, kept while points are found per band */
	double *sines;
	bool ended; /* a field failed to load: no more rows */
};

namespace {

/*
 * The strip's shape, which depends on the height alone.  circumference
 * samples go round a circle; d is then the distance between neighbouring
 * samples on the inner circle (radius 0.5), and radius is the number of
 * radial steps of that length per doubling of the radius, so that the
 * samples are about square there.  Heights below 4 give no whole step, and
 * heights whose numbers leave the int range are refused as well.
 */
int geometry(expmap *map)
{
	double c = map->height * pi * 0.5;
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
	map->circumference = circumference;
	map->radius = static_cast<int>(steps);
	return 1;
}

/*
 * Replaces the current field by the next one of the list: 1 on success.
 * Every field after the first must have the first field's dimensions.
 */
int next_field(expmap *map, bool first)
{
	/*
	 * The current field is released here in every case; a next field of
	 * the same size is read into its memory.
	 */
	zel *old = map->field;
	map->field = nullptr;

	/* One read takes at most 3,999 characters; a longer line comes in pieces. */
	char *line = map->linebuf;
	size_t n = 0;
	if (fgets(line, 4000, map->in) != nullptr) {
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

	/* Rows only sample within the disc of diameter height (see find_points). */
	map->field = zel_reload_disc(old, line);
	if (map->field == nullptr)
		return 0;
	map->maxiter = zel_maxiter(map->field);
	map->row = 0;
	int width = zel_width(map->field);
	int height = zel_height(map->field);
	if (!first && (width != map->width || height != map->height))
		return 0;
	map->width = width;
	map->height = height;
	return geometry(map);
}

/* The rows of the band that starts at row start. */
int band_size(const expmap *map, int start)
{
	return map->radius - start < map->band_rows ? map->radius - start : map->band_rows;
}

/*
 * Stores in points, angle by angle, the index of the point that each sample
 * of the band starting at row start falls on, the point zel_get_nearest
 * reads at the sample's coordinates.  The radius r is below 1 on every row,
 * so every sample lies within the disc of diameter height that fields are
 * read in (zel_reload_disc).
 */
void find_points(const expmap *map, int start, int32_t *points)
{
	int circumference = map->circumference;
	int width = map->width;
	int height = map->height;
	const double *cosines = map->cosines;
	const double *sines = map->sines;
	int64_t first, end;
	zel_disc_columns(width, height, &first, &end);
	size_t rows = static_cast<size_t>(band_size(map, start));
	for (size_t b = 0; b < rows; b++) {
		double r = std::pow(0.5, 1 - static_cast<double>(static_cast<size_t>(start) + b) / map->radius);
		assert(r < 1);
		for (size_t k = 0; k < static_cast<size_t>(circumference); k++) {
			double i = ((r * cosines[k]) * height) * 0.5 + width * 0.5;
			double j = ((r * sines[k]) * height) * 0.5 + height * 0.5;
			int32_t p = zel_nearest_point(map->field, i, j);
			assert(first * height <= p && p < end * height);
			points[k * rows + b] = p;
		}
	}
}

/*
 * Makes the rows of the band that starts at row start into rows, with the
 * band's points and gathered samples at the given places unless points are
 * held for all rows.
 */
void make_band(const expmap *map, int start, int32_t *band_points, double *gathered, double **rows_out)
{
	int circumference = map->circumference;
	int rows = band_size(map, start);
	const int32_t *points = band_points;
	if (map->points_held)
		points = map->points + static_cast<size_t>(start) * static_cast<size_t>(circumference);
	else
		find_points(map, start, band_points);
	if (rows == 1) {
		zel_get_points(map->field, points, circumference, rows_out[0]);
	} else {
		zel_get_points(map->field, points, circumference * rows, gathered);
		for (size_t k = 0; k < static_cast<size_t>(circumference); k++)
			for (int b = 0; b < rows; b++)
				rows_out[b][k] = gathered[k * static_cast<size_t>(rows) + static_cast<size_t>(b)];
	}
}

/*
 * Makes the rows of the batch of the current field that starts at the next
 * row: 1 on success, 0 when memory runs out.
 */
int make_batch(expmap *map)
{
	int circumference = map->circumference;
	int start = map->row;
	int most = map->band_rows * map->batch_bands;
	int rows = map->radius - start < most ? map->radius - start : most;
	size_t bytes;
	if (!size_array(circumference, 1, sizeof(double), &bytes))
		return 0;
	double **pending = map->pending;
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

	/* Band n of the batch has the n-th band_rows rows of each buffer. */
	int band_rows = map->band_rows;
	int bands = (rows + band_rows - 1) / band_rows;
	size_t band_samples = static_cast<size_t>(band_rows) * static_cast<size_t>(circumference);
	pool_for(bands, [&](int begin, int end) {
		for (int n = begin; n < end; n++) {
			size_t at = static_cast<size_t>(n) * band_samples;
			make_band(map, start + n * band_rows, map->points_held ? nullptr : map->points + at,
			          map->gathered != nullptr ? map->gathered + at : nullptr, pending + n * band_rows);
		}
	});
	map->batch_start = start;
	map->batch_size = rows;
	return 1;
}

} // namespace

expmap *expmap_create(FILE *in)
{
	if (in == nullptr)
		return nullptr;
	expmap *map = static_cast<expmap *>(calloc(1, sizeof *map));
	if (map == nullptr)
		return nullptr;
	map->in = in;
	if (!next_field(map, true)) {
		expmap_free(map);
		return nullptr;
	}
	int circumference = map->circumference;
	size_t row_bytes = static_cast<size_t>(circumference) * 20;
	map->band_rows = row_bytes * most_band_rows <= band_bytes
	                         ? most_band_rows
	                         : static_cast<int>(band_bytes / row_bytes > 0 ? band_bytes / row_bytes : 1);
	size_t band_all = row_bytes * static_cast<size_t>(map->band_rows);
	size_t bands_in_field = (static_cast<size_t>(map->radius) + static_cast<size_t>(map->band_rows) - 1) /
	                        static_cast<size_t>(map->band_rows);
	size_t batch = band_all <= batch_bytes ? batch_bytes / band_all : 1;
	map->batch_bands = static_cast<int>(batch < bands_in_field ? batch : bands_in_field);
	int batch_rows = map->band_rows * map->batch_bands;
	int64_t all = static_cast<int64_t>(circumference) * map->radius;
	int64_t points_in_field = static_cast<int64_t>(map->width) * map->height;
	map->points_held = all <= points_in_field / 2;
	int rows = map->points_held ? map->radius : batch_rows;
	size_t angles, points, band;
	if (size_array(circumference, 1, sizeof(double), &angles) &&
	    size_array(circumference, rows, sizeof(int32_t), &points) &&
	    size_array(circumference, batch_rows, sizeof(double), &band)) {
		map->cosines = static_cast<double *>(malloc(angles));
		map->sines = static_cast<double *>(malloc(angles));
		map->points = static_cast<int32_t *>(malloc(points));
		if (map->band_rows > 1)
			map->gathered = static_cast<double *>(malloc(band));
		map->pending = static_cast<double **>(calloc(static_cast<size_t>(batch_rows), sizeof(double *)));
	}
	if (map->cosines == nullptr || map->sines == nullptr || map->points == nullptr ||
	    (map->band_rows > 1 && map->gathered == nullptr) || map->pending == nullptr) {
		expmap_free(map);
		return nullptr;
	}
	for (int k = 0; k < circumference; k++) {
		double t = (k * (2 * pi)) / circumference;
		map->cosines[k] = std::cos(t);
		map->sines[k] = std::sin(t);
	}
	if (map->points_held) {
		for (int start = 0; start < map->radius; start += map->band_rows)
			find_points(map, start,
			            map->points + static_cast<size_t>(start) * static_cast<size_t>(circumference));
		free(map->cosines);
		free(map->sines);
		map->cosines = nullptr;
		map->sines = nullptr;
	}
	return map;
}

void expmap_free(expmap *map)
{
	if (map == nullptr)
		return;
	zel_free(map->field);
	if (map->pending != nullptr)
		for (int r = 0; r < map->band_rows * map->batch_bands; r++)
			free(map->pending[r]);
	free(map->pending);
	free(map->gathered);
	free(map->points);
	free(map->cosines);
	free(map->sines);
	free(map);
}

int expmap_get_circumference(const expmap *expmap)
{
	assert(expmap);
	return expmap->circumference;
}

int expmap_get_radius(const expmap *expmap)
{
	assert(expmap);
	return expmap->radius;
}

double expmap_get_maxiter(const expmap *expmap)
{
	assert(expmap);
	return expmap->maxiter;
}

double *expmap_get_row(expmap *map)
{
	if (map == nullptr || map->ended)
		return nullptr;
	if (map->row >= map->radius && !next_field(map, false)) {
		map->ended = true;
		return nullptr;
	}
	/* The samples are those of zel_get_nearest on the circle of the row. */
	int b = map->row - map->batch_start;
	if (b < 0 || b >= map->batch_size || map->pending[b] == nullptr) {
		if (!make_batch(map))
			return nullptr;
		b = 0;
	}
	double *row = map->pending[b];
	map->pending[b] = nullptr;
	map->row++;
	return row;
}

void expmap_free_row(double *row)
{
	free(row);
}
