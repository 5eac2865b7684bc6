/* Preconditions are checked in every build: a bad index must never corrupt memory. */
#undef NDEBUG
#include <cassert>

#include "zel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
};

static_assert(sizeof(colour) == 3, "a palette key is three bytes");

namespace {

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
	z->counts = static_cast<int32_t *>(calloc(points, 1));
	z->trans = static_cast<float *>(calloc(points, 1));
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

zel *zel_read(FILE *in)
{
	assert(in);
	int z0 = getc(in), z1 = getc(in), z2 = getc(in);
	if (z0 != 'Z' || z1 != 'E' || z2 != 'L')
		return nullptr;

	zel *z = static_cast<zel *>(calloc(1, sizeof *z));
	if (z == nullptr)
		return nullptr;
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

	z->counts = static_cast<int32_t *>(malloc(nbytes));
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

	z->trans = static_cast<float *>(malloc(nbytes));
	if (z->trans == nullptr || !le_read_block(in, z->trans, 4, npoints))
		return fail(z);
	return z;
}

zel *zel_load(const char *filename)
{
	FILE *in = fopen(filename, "rb");
	if (in == nullptr)
		return nullptr;
	zel *z = zel_read(in);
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
	free(zel->trans);
	free(zel->keys);
	free(zel->counts);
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

double zel_get(const zel *zel, int i, int j)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && j < zel->height);
	int k = j + i * zel->height;
	if (zel->counts[k] == zel->maxiter)
		return zel->maxiter;
	return zel->counts[k] + (1 - static_cast<double>(zel->trans[k]));
}

double zel_get_nearest(const zel *zel, double i, double j)
{
	assert(zel);
	int ii = static_cast<int>(std::round(i));
	int jj = static_cast<int>(std::round(j));
	ii = min(max(ii, 0), zel->width - 1);
	jj = min(max(jj, 0), zel->height - 1);
	return zel_get(zel, ii, jj);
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
	} else {
		/* A NaN keeps count 0 and a NaN term, so it reads back as NaN. */
		double fl = std::isnan(n) ? 0 : std::floor(n);
		c = fl < INT32_MIN ? INT32_MIN : static_cast<int32_t>(fl);
		f = static_cast<float>(1 - (n - c));
	}
	int k = j + i * zel->height;
	zel->counts[k] = c;
	zel->trans[k] = f;
}
