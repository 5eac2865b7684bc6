/* zel-histogram: grey by the rank of each value among all escaped values. */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pgm.h"
#include "size.h"
#include "zel.h"

static void usage(const char *progname)
{
	fprintf(stderr, "varnel histogram colouring image generator\n");
	fprintf(stderr, "usage: %s input.zel output.pgm density=1\n", progname);
}

/*
 * The table is every value below maxiter, in ascending order, and the
 * position of a value is the number of entries below it.  The table is
 * never built whole.  The level of a position never falls as the position
 * rises (1 - p / n falls, the power rises with its base, and every rounding
 * keeps the order; the power is within an ulp of the exact one, and
 * wherever a level above 0 can be reached the powers of neighbouring
 * positions lie hundreds of ulps apart).  So the levels form at most 256
 * steps over the positions, and a value lies on step s exactly when it
 * exceeds the thresholds of steps 1 to s, the threshold of a step being the
 * entry just before its first position.  Only those entries are needed:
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

/*
 * Sorts the n keys of a, least significant digit first, through tmp, which
 * has room for n keys too.  Returns whichever of the two holds the result.
 */
uint64_t *radix_sort(uint64_t *a, uint64_t *tmp, size_t n)
{
	static uint32_t count[digits][digit_mask + 1];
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
unsigned char level(int64_t p, int64_t n, double density)
{
	double fraction = p == n ? 1.0 : static_cast<double>(p) / static_cast<double>(n);
	float g = static_cast<float>(1 - std::pow(1 - fraction, 1 / density));
	return pgm_level(g);
}

const int bucket_bits = 16;
const size_t nbuckets = size_t(1) << bucket_bits;

struct shading {
	double maxiter;
	int nsteps;
	int64_t start[256];          /* first position of each step */
	unsigned char level[256];    /* level of each step */
	uint64_t threshold[256];     /* key of the threshold of each step from 1 */
	unsigned char above;         /* level of values above maxiter: position n */
	uint64_t kmin;               /* bucket of key k: (k - kmin) >> shift */
	int shift;
	unsigned char first[nbuckets + 1]; /* steps from 1 whose threshold lies in an earlier bucket */
};

/* Splits positions 0 to n - 1 into steps of one level each. */
void find_steps(int64_t n, double density, shading &sh)
{
	int s = 0;
	for (int64_t p = 0; p < n; s++) {
		unsigned char l = level(p, n, density);
		sh.start[s] = p;
		sh.level[s] = l;
		/* The first position with a higher level, or n. */
		int64_t lo = p, hi = n;
		while (hi - lo > 1) {
			int64_t mid = lo + (hi - lo) / 2;
			if (level(mid, n, density) > l)
				hi = mid;
			else
				lo = mid;
		}
		p = hi;
	}
	sh.nsteps = s;
}

size_t bucket(const shading &sh, uint64_t k)
{
	return static_cast<size_t>((k - sh.kmin) >> sh.shift);
}

/*
 * Finds the threshold key of every step and the bucket table, from the
 * values below maxiter, whose keys run from kmin to kmax.  Returns 0 when
 * memory runs out.
 */
int find_thresholds(const zel *field, uint64_t kmax, shading &sh)
{
	int width = zel_width(field), height = zel_height(field);
	sh.shift = 0;
	while (((kmax - sh.kmin) >> sh.shift) >= nbuckets)
		sh.shift++;

	static uint32_t count[nbuckets];
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++) {
			double v = zel_get(field, i, j);
			if (v < sh.maxiter)
				count[bucket(sh, key(v))]++;
		}

	/* The bucket of each threshold entry, and the entry's rank within that bucket. */
	size_t tbucket[256], trank[256];
	size_t b = 0, below = 0;
	for (int s = 1; s < sh.nsteps; s++) {
		size_t r = static_cast<size_t>(sh.start[s] - 1);
		while (below + count[b] <= r)
			below += count[b++];
		tbucket[s] = b;
		trank[s] = r - below;
	}

	if (sh.shift == 0) {
		/* Every bucket holds a single key. */
		for (int s = 1; s < sh.nsteps; s++)
			sh.threshold[s] = sh.kmin + tbucket[s];
	} else if (sh.nsteps > 1) {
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
			if (s < sh.nsteps && tbucket[s] == c) {
				count[c] = static_cast<uint32_t>(gathered);
				for (; s < sh.nsteps && tbucket[s] == c; s++)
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
		for (int i = 0; i < width; i++)
			for (int j = 0; j < height; j++) {
				double v = zel_get(field, i, j);
				if (v < sh.maxiter) {
					uint64_t k = key(v);
					uint32_t &c = count[bucket(sh, k)];
					if (c != skip)
						keys[c++] = k;
				}
			}
		const uint64_t *sorted = radix_sort(keys, tmp, gathered);
		for (s = 1; s < sh.nsteps; s++)
			sh.threshold[s] = sorted[tstart[s] + trank[s]];
		free(keys);
		free(tmp);
	}

	int s = 1;
	for (size_t c = 0; c <= nbuckets; c++) {
		while (s < sh.nsteps && tbucket[s] < c)
			s++;
		sh.first[c] = static_cast<unsigned char>(s - 1);
	}
	return 1;
}

/* Interior points and NaNs are black. */
void histogram(const zel *field, int i, int j, const shading &sh, pgm *image)
{
	double n0 = zel_get(field, i, j);
	unsigned char g = 0;
	if (n0 < sh.maxiter) {
		uint64_t k = key(n0);
		size_t b = bucket(sh, k);
		const uint64_t *t = std::lower_bound(sh.threshold + sh.first[b] + 1, sh.threshold + sh.first[b + 1] + 1, k);
		g = sh.level[t - sh.threshold - 1];
	} else if (n0 > sh.maxiter) {
		g = sh.above;
	}
	pgm_set(image, i, j, g);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		usage(argc > 0 ? argv[0] : "zel-histogram");
		return 1;
	}
	double density = 1;
	if (argc > 3) {
		double d = atof(argv[3]);
		density = d > 1 ? d : 1;
	}
	zel *field = zel_load(argv[1]);
	if (field == nullptr)
		return 1;
	int width = zel_width(field);
	int height = zel_height(field);

	static shading sh;
	sh.maxiter = zel_maxiter(field);
	size_t n = 0;
	uint64_t kmin = UINT64_MAX, kmax = 0;
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++) {
			double v = zel_get(field, i, j);
			if (v < sh.maxiter) {
				uint64_t k = key(v);
				kmin = k < kmin ? k : kmin;
				kmax = k > kmax ? k : kmax;
				n++;
			}
		}
	sh.kmin = kmin;
	if (n > 0) {
		find_steps(static_cast<int64_t>(n), density, sh);
		if (!find_thresholds(field, kmax, sh)) {
			zel_free(field);
			return 1;
		}
	}
	sh.above = level(static_cast<int64_t>(n), static_cast<int64_t>(n), density);

	pgm *image = pgm_alloc(width, height);
	if (image == nullptr) {
		zel_free(field);
		return 1;
	}
	for (int i = 0; i < width; i++)
		for (int j = 0; j < height; j++)
			histogram(field, i, j, sh, image);

	int ok = pgm_save(image, argv[2]);
	pgm_free(image);
	zel_free(field);
	return ok ? 0 : 1;
}
