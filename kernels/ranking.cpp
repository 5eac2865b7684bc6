/* Preconditions are checked in every build, as the library's are. */
#undef NDEBUG
#include <cassert>

#include "ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

/*
 * The table is never built whole.  The level of a position never falls as
 * the position rises (1 - p / n falls, the power rises with its base, and
 * every rounding keeps the order; the power is within an ulp of the exact
 * one, and wherever a level above 0 can be reached the powers of
 * neighbouring positions lie hundreds of ulps apart).  So the levels form at
 * most 256 steps over the positions, and a value lies on step s exactly when
 * it exceeds the thresholds of steps 1 to s, the threshold of a step being
 * the entry just before its first position.  Only those entries are needed:
 * the values are counted into buckets by their sort key, the few buckets
 * that hold a threshold are gathered and sorted, and the same buckets later
 * tell each point which thresholds it has to be compared with.
 */
namespace {

/*
 * Sort keys whose unsigned order is the order of the doubles.  A negative
 * zero is made positive first, since the two are equal.  NaNs get no key.
 */
uint64_t key(double v)
{
	uint64_t u = std::bit_cast<uint64_t>(v + 0.0);
	return u >> 63 ? ~u : u | uint64_t(1) << 63;
}

const int digit_bits = 11;
const int digits = (64 + digit_bits - 1) / digit_bits;
const uint64_t digit_mask = (uint64_t(1) << digit_bits) - 1;

const int bucket_bits = 16;
const size_t nbuckets = size_t(1) << bucket_bits;

/*
 * What finding a value's bucket and level takes besides the tables.  The
 * loops that use it hold a copy, which the compiler can keep in registers:
 * the record itself might change, for all it knows, with every byte stored
 * into an image or every count stored into the record.
 */
struct lookup {
	double maxiter;
	uint64_t kmin;      /* the least key; bucket of key k: (k - kmin) >> shift */
	int shift;
	unsigned char above; /* level of values above maxiter: position n */

	size_t bucket(uint64_t k) const { return static_cast<size_t>((k - kmin) >> shift); }
};

/* The values of a piece of a column at a time. */
const int piece_rows = 256;

/* f(value) for every value of the field, column by column. */
template <class F>
void for_each_value(const zel *field, F f)
{
	int width = zel_width(field), height = zel_height(field);
	double piece[piece_rows];
	for (int i = 0; i < width; i++)
		for (int j0 = 0; j0 < height; j0 += piece_rows) {
			int rows = height - j0 < piece_rows ? height - j0 : piece_rows;
			zel_get_column(field, i, j0, rows, piece);
			for (int t = 0; t < rows; t++)
				f(piece[t]);
		}
}

} // namespace

struct ranking {
	lookup look;
	double density;
	int64_t n;                   /* the entries of the table */
	int nsteps;
	int64_t start[256];          /* first position of each step */
	unsigned char level[256];    /* level of each step */
	uint64_t threshold[256];     /* key of the threshold of each step from 1 */
	uint64_t kmax;               /* the greatest key */
	unsigned char first[nbuckets + 1]; /* steps from 1 whose threshold lies in an earlier bucket */
	/* Only while the thresholds are found, after what shading reads. */
	uint32_t count[nbuckets];    /* keys per bucket */
	uint32_t digit_count[digits][digit_mask + 1]; /* of the radix sort */
};

namespace {

/*
 * Sorts the n keys of a, least significant digit first, through tmp, which
 * has room for n keys too, with the ranking's counters (all 0).  Returns
 * whichever of the two holds the result.
 */
uint64_t *radix_sort(uint64_t *a, uint64_t *tmp, size_t n, uint32_t (*count)[digit_mask + 1])
{
	for (size_t k = 0; k < n; k++)
		for (int d = 0; d < digits; d++)
			count[d][(a[k] >> (d * digit_bits)) & digit_mask]++;
	for (int d = 0; d < digits; d++) {
		int shift = d * digit_bits;
		uint32_t *c = count[d];
		/* A digit that every key shares leaves the order as it is. */
		if (c[(a[0] >> shift) & digit_mask] == n)
			continue;
		uint32_t sum = 0;
		for (uint64_t b = 0; b <= digit_mask; b++) {
			uint32_t t = c[b];
			c[b] = sum;
			sum += t;
		}
		for (size_t k = 0; k < n; k++)
			tmp[c[(a[k] >> shift) & digit_mask]++] = a[k];
		std::swap(a, tmp);
	}
	return a;
}

/*
 * The grey level of position p in a table of n entries, by its rank
 * fraction p / n and the density.  Position n, after every entry, has
 * fraction 1 even when the table is empty.
 */
unsigned char position_level(int64_t p, int64_t n, double density)
{
	double fraction = p == n ? 1.0 : static_cast<double>(p) / static_cast<double>(n);
	float g = static_cast<float>(1 - std::pow(1 - fraction, 1 / density));
	return pgm_level(g);
}

/* The table's size and its least and greatest key. */
void find_range(const zel *field, ranking &r)
{
	double maxiter = r.look.maxiter;
	int64_t n = 0;
	uint64_t kmin = UINT64_MAX, kmax = 0;
	for_each_value(field, [&](double v) {
		if (v < maxiter) {
			uint64_t k = key(v);
			kmin = k < kmin ? k : kmin;
			kmax = k > kmax ? k : kmax;
			n++;
		}
	});
	r.n = n;
	r.look.kmin = kmin;
	r.kmax = kmax;
}

/* Splits positions 0 to n - 1 into steps of one level each. */
void find_steps(ranking &r)
{
	int s = 0;
	for (int64_t p = 0; p < r.n; s++) {
		unsigned char l = position_level(p, r.n, r.density);
		r.start[s] = p;
		r.level[s] = l;
		/* The first position with a higher level, or n. */
		int64_t lo = p, hi = r.n;
		while (hi - lo > 1) {
			int64_t mid = lo + (hi - lo) / 2;
			if (position_level(mid, r.n, r.density) > l)
				hi = mid;
			else
				lo = mid;
		}
		p = hi;
	}
	r.nsteps = s;
}

/*
 * Finds the threshold key of every step and the bucket table, from the
 * values below maxiter.  Returns 0 when memory runs out.
 */
int find_thresholds(const zel *field, ranking &r)
{
	r.look.shift = 0;
	while (((r.kmax - r.look.kmin) >> r.look.shift) >= nbuckets)
		r.look.shift++;
	const lookup look = r.look;

	uint32_t *count = r.count;
	for_each_value(field, [&](double v) {
		if (v < look.maxiter)
			count[look.bucket(key(v))]++;
	});

	/* The bucket of each threshold entry, and the entry's rank within that bucket. */
	size_t tbucket[256], trank[256];
	size_t b = 0, below = 0;
	for (int s = 1; s < r.nsteps; s++) {
		size_t rank = static_cast<size_t>(r.start[s] - 1);
		while (below + count[b] <= rank)
			below += count[b++];
		tbucket[s] = b;
		trank[s] = rank - below;
	}

	if (look.shift == 0) {
		/* Every bucket holds a single key. */
		for (int s = 1; s < r.nsteps; s++)
			r.threshold[s] = look.kmin + tbucket[s];
	} else if (r.nsteps > 1) {
		/*
		 * Gather the keys of the buckets that hold a threshold, bucket
		 * after bucket, and sort them; count becomes each bucket's
		 * place in the gathered keys, or skip.
		 */
		const uint32_t skip = UINT32_MAX;
		size_t gathered = 0, tstart[256];
		int s = 1;
		for (size_t c = 0; c < nbuckets; c++) {
			uint32_t size = count[c];
			count[c] = skip;
			if (s < r.nsteps && tbucket[s] == c) {
				count[c] = static_cast<uint32_t>(gathered);
				for (; s < r.nsteps && tbucket[s] == c; s++)
					tstart[s] = gathered;
				gathered += size;
			}
		}
		uint64_t *keys = static_cast<uint64_t *>(malloc(gathered * sizeof *keys));
		uint64_t *tmp = static_cast<uint64_t *>(malloc(gathered * sizeof *tmp));
		if (keys == nullptr || tmp == nullptr) {
			free(keys);
			free(tmp);
			return 0;
		}
		for_each_value(field, [&](double v) {
			if (v < look.maxiter) {
				uint64_t k = key(v);
				uint32_t &c = count[look.bucket(k)];
				if (c != skip)
					keys[c++] = k;
			}
		});
		const uint64_t *sorted = radix_sort(keys, tmp, gathered, r.digit_count);
		for (s = 1; s < r.nsteps; s++)
			r.threshold[s] = sorted[tstart[s] + trank[s]];
		free(keys);
		free(tmp);
	}

	int s = 1;
	for (size_t c = 0; c <= nbuckets; c++) {
		while (s < r.nsteps && tbucket[s] < c)
			s++;
		r.first[c] = static_cast<unsigned char>(s - 1);
	}
	return 1;
}

} // namespace

ranking *ranking_create(const zel *field, double density)
{
	assert(field);
	assert(density >= 1);
	/* Zeroed, so that every counter starts at 0. */
	ranking *r = static_cast<ranking *>(calloc(1, sizeof *r));
	if (r == nullptr)
		return nullptr;
	r->look.maxiter = zel_maxiter(field);
	r->density = density;
	find_range(field, *r);
	if (r->n > 0) {
		find_steps(*r);
		if (!find_thresholds(field, *r)) {
			ranking_free(r);
			return nullptr;
		}
	}
	r->look.above = position_level(r->n, r->n, density);
	return r;
}

namespace {

inline unsigned char level_of(const ranking &r, const lookup &look, double value)
{
	if (value < look.maxiter) {
		uint64_t k = key(value);
		size_t b = look.bucket(k);
		const uint64_t *t = std::lower_bound(r.threshold + r.first[b] + 1, r.threshold + r.first[b + 1] + 1, k);
		return r.level[t - r.threshold - 1];
	}
	/* Interior points and NaNs are black. */
	return value > look.maxiter ? look.above : 0;
}

} // namespace

unsigned char ranking_level(const ranking *r, double value)
{
	assert(r);
	return level_of(*r, r->look, value);
}

void ranking_shade(const ranking *r, const zel *field, int i0, int i1, pgm *image)
{
	assert(r);
	int height = zel_height(field);
	double piece[piece_rows];
	for (int i = i0; i < i1; i++)
		for (int j0 = 0; j0 < height; j0 += piece_rows) {
			int rows = height - j0 < piece_rows ? height - j0 : piece_rows;
			zel_get_column(field, i, j0, rows, piece);
			for (int t = 0; t < rows; t++)
				pgm_set(image, i, j0 + t, level_of(*r, r->look, piece[t]));
		}
}

void ranking_free(ranking *r)
{
	free(r);
}
