/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include "zel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "le.h"
#include "out.h"
#include "size.h"

struct zel {
	int32_t width;
	int32_t height;
	int32_t *counts;
	int32_t iterdiv;
	int32_t parts;
	colour *keys;
	int32_t maxiter;
	float *trans;
	/* The allocations that hold counts and trans, which may start before them. */
	void *counts_block;
	void *trans_block;
};

static_assert(sizeof(colour) == 3, "a palette key is three bytes");

namespace {

/* The continuous iteration value of a point of this count and smoothing term. */
inline double value(int32_t count, float term, int32_t maxiter)
{
	if (count == maxiter)
		return maxiter;
	return count + (1 - static_cast<double>(term));
}

/*
 * Memory for a point array: its bytes and one page more, so that an array
 * read from a file can start where place puts it.  Every point array is
 * made so, as read_field may reuse those of any field.
 */
const size_t page = 4096;

void *block(size_t bytes, bool zeroed)
{
	if (bytes > SIZE_MAX - page)
		return nullptr;
	return zeroed ? calloc(bytes + page, 1) : malloc(bytes + page);
}

/*
 * Where in a block from block to put an array read from the stream's present
 * position.  The kernel copies the file's pages into memory slowest when the
 * destination lies a little ahead of the source within a page: the processor
 * then takes loads for ones that depend on the stores just made (they alias
 * in the low address bits).  Half a page apart is as far from that as can be.
 */
template <class T>
T *place(void *block, FILE *in)
{
	off_t pos = ftello(in);
	uint64_t at = pos > 0 ? static_cast<uint64_t>(pos) : 0;
	uint64_t offset = (at + page / 2 - reinterpret_cast<uintptr_t>(block)) % page;
	return reinterpret_cast<T *>(static_cast<char *>(block) + (offset & ~uint64_t{ 15 }));
}

/* Bytes left in a regular file from the stream's position, or -1 if unknown. */
int64_t remaining(FILE *in)
{
	struct stat st;
	int fd = fileno(in);
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	off_t pos = ftello(in);
	if (pos < 0 || pos > st.st_size)
		return -1;
	return static_cast<int64_t>(st.st_size - pos);
}

zel *fail(zel *z)
{
	zel_free(z);
	return nullptr;
}

/* An empty record of the given size with every point at count 0, term 0. */
zel *blank(int width, int height, int parts)
{
	size_t points, keys;
	if (!size_array(width, height, 4, &points) || !size_array(parts, 1, 3, &keys))
		return nullptr;
	zel *z = static_cast<zel *>(calloc(1, sizeof *z));
	if (z == nullptr)
		return nullptr;
	z->width = width;
	z->height = height;
	z->parts = parts;
	z->counts_block = block(points, true);
	z->trans_block = block(points, true);
	z->counts = static_cast<int32_t *>(z->counts_block);
	z->trans = static_cast<float *>(z->trans_block);
	z->keys = static_cast<colour *>(malloc(keys));
	if (z->counts == nullptr || z->trans == nullptr || z->keys == nullptr)
		return fail(z);
	return z;
}

int min(int a, int b)
{
	return a < b ? a : b;
}

int max(int a, int b)
{
	return a > b ? a : b;
}

double linear(double t, double a, double b)
{
	return a * (1 - t) + b * t;
}

const double m[4][4] = {
	{ 0, 2, 0, 0 },
	{ -1, 0, 1, 0 },
	{ 2, -5, 4, -1 },
	{ -1, 3, -3, 1 },
};

/* The uniform Catmull-Rom segment from b (t = 0) to c (t = 1). */
double cubic(double t, double a, double b, double c, double d)
{
	const double w[4] = { 1, t, t * t, (t * t) * t };
	const double p[4] = { a, b, c, d };
	double r = 0;
	for (int k = 0; k < 4; k++) {
		double s = 0;
		s += m[k][0] * p[0];
		s += m[k][1] * p[1];
		s += m[k][2] * p[2];
		s += m[k][3] * p[3];
		r = r + s * w[k];
	}
	return r * 0.5;
}

} // namespace

namespace {

/*
 * zel_read, which may take over the record and the point arrays of spare, a
 * field to be released in any case (or null).  Its arrays are used when the
 * new field has as many points; otherwise they are released before the new
 * ones are allocated, so that memory never holds two fields.
 */
zel *read_field(FILE *in, zel *spare)
{
	int z0 = getc(in), z1 = getc(in), z2 = getc(in);
	if (z0 != 'Z' || z1 != 'E' || z2 != 'L')
		return fail(spare);

	zel *z = spare;
	int64_t spare_points = 0;
	if (z != nullptr) {
		spare_points = static_cast<int64_t>(z->width) * z->height;
		free(z->keys);
		z->keys = nullptr;
	} else {
		z = static_cast<zel *>(calloc(1, sizeof *z));
		if (z == nullptr)
			return nullptr;
	}
	if (!le_read32(in, &z->width) || !le_read32(in, &z->height))
		return fail(z);

	size_t npoints, nbytes;
	if (!size_array(z->width, z->height, 4, &nbytes))
		return fail(z);
	npoints = nbytes / 4;
	/*
	 * In a regular file, refuse a header whose sections cannot fit before
	 * allocating for them: counts, iterdiv, parts, at least one key,
	 * maxiter and trans.
	 */
	int64_t left = remaining(in);
	uint64_t need = 2 * static_cast<uint64_t>(nbytes) + 15;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z);

	/* The spare's blocks serve only a field of as many points. */
	if (spare_points != static_cast<int64_t>(npoints)) {
		free(z->trans_block);
		free(z->counts_block);
		z->trans_block = nullptr;
		z->counts_block = nullptr;
	}
	z->counts = nullptr;
	z->trans = nullptr;
	if (z->counts_block == nullptr)
		z->counts_block = block(nbytes, false);
	if (z->counts_block != nullptr)
		z->counts = place<int32_t>(z->counts_block, in);
	if (z->counts == nullptr || !le_read_block(in, z->counts, 4, npoints))
		return fail(z);
	if (!le_read32(in, &z->iterdiv) || !le_read32(in, &z->parts))
		return fail(z);

	size_t nkeys;
	if (!size_array(z->parts, 1, 3, &nkeys))
		return fail(z);
	left = remaining(in);
	need = static_cast<uint64_t>(nkeys) + 4 + nbytes;
	if (left >= 0 && need > static_cast<uint64_t>(left))
		return fail(z);
	z->keys = static_cast<colour *>(malloc(nkeys));
	if (z->keys == nullptr || fread(z->keys, 1, nkeys, in) != nkeys)
		return fail(z);
	if (!le_read32(in, &z->maxiter))
		return fail(z);

	if (z->trans_block == nullptr)
		z->trans_block = block(nbytes, false);
	if (z->trans_block != nullptr)
		z->trans = place<float>(z->trans_block, in);
	if (z->trans == nullptr || !le_read_block(in, z->trans, 4, npoints))
		return fail(z);
	return z;
}

} // namespace

zel *zel_read(FILE *in)
{
	assert(in);
	return read_field(in, nullptr);
}

zel *zel_load(const char *filename)
{
	return zel_reload(nullptr, filename);
}

zel *zel_reload(zel *old, const char *filename)
{
	FILE *in = in_open(filename);
	if (in == nullptr)
		return fail(old);
	zel *z = read_field(in, old);
	fclose(in);
	return z;
}

int zel_write(const zel *zel, FILE *out)
{
	assert(out);
	assert(zel);
	assert(zel->counts);
	assert(zel->keys);
	assert(zel->trans);
	size_t n = static_cast<size_t>(zel->width) * static_cast<size_t>(zel->height);
	size_t nkeys = static_cast<size_t>(zel->parts) * 3;
	int ok = fwrite("ZEL", 1, 3, out) == 3;
	ok &= le_write32(out, zel->width);
	ok &= le_write32(out, zel->height);
	ok &= le_write_block(out, zel->counts, 4, n);
	ok &= le_write32(out, zel->iterdiv);
	ok &= le_write32(out, zel->parts);
	ok &= fwrite(zel->keys, 1, nkeys, out) == nkeys;
	ok &= le_write32(out, zel->maxiter);
	ok &= le_write_block(out, zel->trans, 4, n);
	return ok;
}

int zel_save(const zel *zel, const char *filename)
{
	/* Check the record before touching the file system. */
	assert(zel);
	assert(zel->counts);
	assert(zel->keys);
	assert(zel->trans);
	outfile *out = out_open(filename);
	if (out == nullptr)
		return 0;
	if (!zel_write(zel, out_stream(out))) {
		out_discard(out);
		return 0;
	}
	return out_close(out);
}

void zel_free(zel *zel)
{
	if (zel == nullptr)
		return;
	free(zel->trans_block);
	free(zel->keys);
	free(zel->counts_block);
	free(zel);
}

int zel_width(const zel *zel)
{
	assert(zel);
	return zel->width;
}

int zel_height(const zel *zel)
{
	assert(zel);
	return zel->height;
}

double zel_maxiter(const zel *zel)
{
	assert(zel);
	return zel->maxiter;
}

int zel_iterdiv(const zel *zel)
{
	assert(zel);
	return zel->iterdiv;
}

int zel_parts(const zel *zel)
{
	assert(zel);
	return zel->parts;
}

double zel_get(const zel *zel, int i, int j)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && j < zel->height);
	int k = j + i * zel->height;
	return value(zel->counts[k], zel->trans[k], zel->maxiter);
}

void zel_get_points(const zel *zel, const int32_t *points, int n, double *values)
{
	assert(zel);
	assert(n >= 0);
	assert(n == 0 || (points && values));
	const int32_t *counts = zel->counts;
	const float *trans = zel->trans;
	int32_t size = zel->width * zel->height;
	int32_t maxiter = zel->maxiter;
	/*
	 * The points of a circle fall on different cache lines and mostly out
	 * of the caches: ask for them well before they are read.
	 */
	const int ahead = 32;
	for (int k = 0; k < n; k++) {
		if (k + ahead < n) {
			__builtin_prefetch(counts + points[k + ahead]);
			__builtin_prefetch(trans + points[k + ahead]);
		}
		int32_t p = points[k];
		assert(0 <= p && p < size);
		values[k] = value(counts[p], trans[p], maxiter);
	}
}

int32_t zel_nearest_point(const zel *zel, double i, double j)
{
	assert(zel);
	int ii = static_cast<int>(std::round(i));
	int jj = static_cast<int>(std::round(j));
	ii = min(max(ii, 0), zel->width - 1);
	jj = min(max(jj, 0), zel->height - 1);
	return jj + ii * zel->height;
}

double zel_get_nearest(const zel *zel, double i, double j)
{
	int32_t k = zel_nearest_point(zel, i, j);
	return value(zel->counts[k], zel->trans[k], zel->maxiter);
}

double zel_get_linear(const zel *zel, double i, double j)
{
	assert(zel);
	int i0 = static_cast<int>(std::floor(i));
	int j0 = static_cast<int>(std::floor(j));
	int i1 = i0 + 1, j1 = j0 + 1;
	double x = i - i0;
	double y = j - j0;
	int w = zel->width - 1, h = zel->height - 1;
	int ci0 = min(max(i0, 0), w), ci1 = min(max(i1, 0), w);
	int cj0 = min(max(j0, 0), h), cj1 = min(max(j1, 0), h);
	double n00 = zel_get(zel, ci0, cj0);
	double n01 = zel_get(zel, ci0, cj1);
	double n10 = zel_get(zel, ci1, cj0);
	double n11 = zel_get(zel, ci1, cj1);
	double n0 = linear(y, n00, n01);
	double n1 = linear(y, n10, n11);
	return linear(x, n0, n1);
}

double zel_get_cubic(const zel *zel, double i, double j)
{
	assert(zel);
	int i1 = static_cast<int>(std::floor(i));
	int j1 = static_cast<int>(std::floor(j));
	double x = i - i1;
	double y = j - j1;
	int w = zel->width - 1, h = zel->height - 1;
	int ci[4], cj[4];
	for (int a = 0; a < 4; a++) {
		ci[a] = min(max(i1 - 1 + a, 0), w);
		cj[a] = min(max(j1 - 1 + a, 0), h);
	}
	double n[4];
	for (int a = 0; a < 4; a++)
		n[a] = cubic(y, zel_get(zel, ci[a], cj[0]), zel_get(zel, ci[a], cj[1]),
		             zel_get(zel, ci[a], cj[2]), zel_get(zel, ci[a], cj[3]));
	return cubic(x, n[0], n[1], n[2], n[3]);
}

zel *zel_alloc(const zel *proto, int width, int height)
{
	assert(proto);
	assert(proto->keys);
	zel *z = blank(width, height, proto->parts);
	if (z == nullptr)
		return nullptr;
	z->iterdiv = proto->iterdiv;
	memcpy(z->keys, proto->keys, static_cast<size_t>(proto->parts) * 3);
	z->maxiter = proto->maxiter;
	return z;
}

zel *zel_create(int width, int height, int maxiter, int iterdiv, int parts,
                const colour *keys)
{
	assert(keys);
	zel *z = blank(width, height, parts);
	if (z == nullptr)
		return nullptr;
	z->iterdiv = iterdiv;
	memcpy(z->keys, keys, static_cast<size_t>(parts) * 3);
	z->maxiter = maxiter;
	return z;
}

void zel_set(zel *zel, int i, int j, double n)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && j < zel->height);
	int32_t c;
	float f;
	if (n >= zel->maxiter) {
		c = zel->maxiter;
		f = 1.0f;
	} else if (n >= INT32_MIN) {
		/* The floor from the truncation, which fits since n < maxiter. */
		int32_t t = static_cast<int32_t>(n);
		double fl = t > n ? t - 1.0 : t;
		c = static_cast<int32_t>(t - (t > n));
		f = static_cast<float>(1 - (n - fl));
	} else {
		/* A NaN keeps count 0 and a NaN term, so it reads back as NaN. */
		c = std::isnan(n) ? 0 : INT32_MIN;
		f = static_cast<float>(1 - (n - c));
	}
	int k = j + i * zel->height;
	zel->counts[k] = c;
	zel->trans[k] = f;
}

/*
 * The resampler computes what zel_get_cubic computes, operation by
 * operation (see sums for the products it may leave out), but each piece
 * only once.  cubic(t, a, b, c, d) is split in two: the four row sums s[k]
 * of the matrix times the samples, which do not depend on t, and their
 * weighting by the powers of t.  For one output row the vertical kernel of
 * an input column is the same computation for every output column whose
 * window holds that input column, so it is kept for as long as the windows
 * hold it; output rows (and columns) that fall between the same input rows
 * (columns) share the row sums.
 */
struct zel_resampler {
	const zel *in;
	int32_t width, height; /* of the output grid */
	double sx;
	int32_t nwin;    /* the number of row windows */
	int32_t *rows;   /* the four clamped input rows of each row window */
	int32_t *win;    /* the row window of each output row */
	double *w;       /* y, y * y and (y * y) * y of each output row */
	double *col;     /* the values of one input column */
	double *s;       /* the vertical row sums of each row window */
	double *v[4];    /* the vertical kernels of input column vcol[k], per output row */
	int32_t vcol[4]; /* -1 while empty */
	double *h[4];    /* the horizontal row sums, per output row, of column window hkey */
	int32_t hkey;
	bool hvalid;
	double *out;
};

namespace {

/*
 * The row sums of cubic for the samples a, b, c, d, in cubic's order but
 * without its five products by a zero entry of the matrix (a, c and d in
 * row 0, b and d in row 1).  The result is the same once NaNs are made one:
 * - with finite samples such a product is a zero, and adding a zero changes
 *   a sum only when the sum is -0; but row 0 is 0 + 2b (+0 for b = -0 either
 *   way) and row 1 starts 0 + -a, and a sum that starts at +0 is never -0;
 * - with an infinite or NaN sample cubic yields NaN, since every sample
 *   meets a zero entry in row 0 or 1 and both rows always enter the result.
 *   Without those products a NaN sample still reaches a row; an infinite b
 *   gives rows 0 and 2 infinities of opposite signs, a gives rows 1 and 2, c
 *   rows 1 and 3 and d rows 2 and 3, and with weights 1, t, t^2, t^3 >= 0
 *   such a pair yields NaN (inf - inf, or inf * 0 where a weight is 0).
 */
inline void sums(double a, double b, double c, double d, double *s0, double *s1, double *s2,
                 double *s3)
{
	*s0 = 0 + m[0][1] * b;
	*s1 = (0 + m[1][0] * a) + m[1][2] * c;
	*s2 = (((0 + m[2][0] * a) + m[2][1] * b) + m[2][2] * c) + m[2][3] * d;
	*s3 = (((0 + m[3][0] * a) + m[3][1] * b) + m[3][2] * c) + m[3][3] * d;
}

/* The result of cubic from its row sums and the powers t, t * t, (t * t) * t. */
inline double weigh(double s0, double s1, double s2, double s3, double t1, double t2, double t3)
{
	const double s[4] = { s0, s1, s2, s3 };
	const double w[4] = { 1, t1, t2, t3 };
	double r = 0;
	for (int k = 0; k < 4; k++)
		r = r + s[k] * w[k];
	return r * 0.5;
}

/* n items of per elements of type T each; n is at most 2^31 - 1. */
template <class T>
T *array(int64_t n, size_t per)
{
	size_t bytes;
	if (!size_array(n, 1, per * sizeof(T), &bytes))
		return nullptr;
	return static_cast<T *>(malloc(bytes));
}

/* The vertical kernels of input column c at every output row, computed or kept. */
const double *vertical(zel_resampler *r, int c, const int ci[4])
{
	int slot = -1;
	for (int k = 0; k < 4; k++)
		if (r->vcol[k] == c)
			return r->v[k];
	for (int k = 0; k < 4 && slot < 0; k++)
		if (r->vcol[k] != ci[0] && r->vcol[k] != ci[1] && r->vcol[k] != ci[2] &&
		    r->vcol[k] != ci[3])
			slot = k;
	/* At most three of the four slots hold a column of this window. */
	assert(slot >= 0);

	const zel *in = r->in;
	int ih = in->height;
	const int32_t *counts = in->counts + static_cast<size_t>(c) * ih;
	const float *trans = in->trans + static_cast<size_t>(c) * ih;
	double *col = r->col;
	for (int j = 0; j < ih; j++)
		col[j] = value(counts[j], trans[j], in->maxiter);

	for (int q = 0; q < r->nwin; q++) {
		const int32_t *rq = r->rows + 4 * static_cast<size_t>(q);
		double *sq = r->s + 4 * static_cast<size_t>(q);
		sums(col[rq[0]], col[rq[1]], col[rq[2]], col[rq[3]], &sq[0], &sq[1], &sq[2], &sq[3]);
	}

	double *v = r->v[slot];
	for (int j = 0; j < r->height; j++) {
		const double *sq = r->s + 4 * static_cast<size_t>(r->win[j]);
		const double *wj = r->w + 3 * static_cast<size_t>(j);
		v[j] = weigh(sq[0], sq[1], sq[2], sq[3], wj[0], wj[1], wj[2]);
	}
	r->vcol[slot] = c;
	return v;
}

} // namespace

zel_resampler *zel_resampler_create(const zel *in, int width, int height)
{
	assert(in);
	zel_resampler *r = static_cast<zel_resampler *>(calloc(1, sizeof *r));
	if (r == nullptr)
		return nullptr;
	r->in = in;
	r->width = width;
	r->height = height;
	r->rows = array<int32_t>(height, 4);
	r->win = array<int32_t>(height, 1);
	r->w = array<double>(height, 3);
	r->col = array<double>(in->height, 1);
	r->s = array<double>(height, 4);
	r->out = array<double>(height, 1);
	bool ok = width >= 1 && r->rows && r->win && r->w && r->col && r->s && r->out;
	for (int k = 0; k < 4; k++) {
		r->v[k] = array<double>(height, 1);
		r->h[k] = array<double>(height, 1);
		r->vcol[k] = -1;
		ok = ok && r->v[k] && r->h[k];
	}
	if (!ok) {
		zel_resampler_free(r);
		return nullptr;
	}

	r->sx = static_cast<double>(in->width) / width;
	double sy = static_cast<double>(in->height) / height;
	int last = in->height - 1;
	int j1 = 0;
	for (int j = 0; j < height; j++) {
		double y = j * sy;
		int prev = j1;
		j1 = static_cast<int>(std::floor(y));
		double t = y - j1;
		/* y grows with j, so the output rows of one window are neighbours. */
		if (j == 0 || j1 != prev) {
			for (int b = 0; b < 4; b++)
				r->rows[4 * static_cast<size_t>(r->nwin) + b] = min(max(j1 - 1 + b, 0), last);
			r->nwin++;
		}
		r->win[j] = r->nwin - 1;
		r->w[3 * static_cast<size_t>(j)] = t;
		r->w[3 * static_cast<size_t>(j) + 1] = t * t;
		r->w[3 * static_cast<size_t>(j) + 2] = (t * t) * t;
	}
	return r;
}

const double *zel_resampler_column(zel_resampler *r, int i)
{
	assert(r);
	assert(0 <= i && i < r->width);
	double x = i * r->sx;
	int i1 = static_cast<int>(std::floor(x));
	double t = x - i1;
	int last = r->in->width - 1;
	int ci[4];
	for (int a = 0; a < 4; a++)
		ci[a] = min(max(i1 - 1 + a, 0), last);
	const double *v[4];
	for (int a = 0; a < 4; a++)
		v[a] = vertical(r, ci[a], ci);

	int n = r->height;
	double *__restrict h0 = r->h[0], *__restrict h1 = r->h[1];
	double *__restrict h2 = r->h[2], *__restrict h3 = r->h[3];
	if (!r->hvalid || r->hkey != i1) {
		const double *__restrict v0 = v[0], *__restrict v1 = v[1];
		const double *__restrict v2 = v[2], *__restrict v3 = v[3];
		for (int j = 0; j < n; j++)
			sums(v0[j], v1[j], v2[j], v3[j], &h0[j], &h1[j], &h2[j], &h3[j]);
		r->hkey = i1;
		r->hvalid = true;
	}
	const double t2 = t * t, t3 = (t * t) * t;
	double *__restrict out = r->out;
	/* Which NaN the arithmetic passes on is up to the compiler; give one. */
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (int j = 0; j < n; j++) {
		double v = weigh(h0[j], h1[j], h2[j], h3[j], t, t2, t3);
		out[j] = std::isnan(v) ? nan : v;
	}
	return r->out;
}

void zel_resampler_free(zel_resampler *r)
{
	if (r == nullptr)
		return;
	for (int k = 0; k < 4; k++) {
		free(r->h[k]);
		free(r->v[k]);
	}
	free(r->out);
	free(r->s);
	free(r->col);
	free(r->w);
	free(r->win);
	free(r->rows);
	free(r);
}
