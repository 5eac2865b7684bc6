/* zel-histogram's ranking: the thresholds of the grey levels found by counting, then every point shaded. */

#include "check.h"

#include "ranking.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "bigmem.h"
#include "pgm.h"
#include "pool.h"
#include "wide.h"
#include "zel_door.h"

#ifdef WIDE_HAS_AVX512
#include <immintrin.h>
#endif

/*
 * The table is never built whole.  The level of a position never falls as
 * the position rises (1 - p / n falls, the power rises with its base, and
 * every rounding keeps the order; the power is within an ulp of the exact
 * one, and wherever a level above 0 can be reached the powers of
 * neighbouring positions lie hundreds of ulps apart).  So the levels form at
 * most 256 steps over the positions, and a value lies on step s exactly when
 * it exceeds the thresholds of steps 1 to s, the threshold of a step being
 * the entry just before its first position.  Only those entries are needed.
 *
 * They are found by counting the values into buckets of their sort keys:
 * the bucket that holds a threshold's rank holds the threshold.  A bucket
 * that holds too many values to look at one by one is split into buckets of
 * its own and the values are counted again, until every threshold lies in a
 * bucket of one key or in one small enough to gather its keys and select
 * the threshold among them.  The buckets of the first count span the range
 * of a sample of the values, so that a few values far away from the rest
 * cost nothing, and every split spans the keys its bucket was seen to hold,
 * so that a cluster of values, however narrow, is split in one count.
 *
 * Shading then needs only the thresholds: a small tree of buckets over
 * their keys, in which every leaf holds at most a few thresholds, gives
 * each value its step.
 *
 * Counting is split over the pool's threads by blocks of points, each block
 * with counters of its own that are added up afterwards, so the counts and
 * everything chosen by them are the same for every number of threads.
 */
namespace {

/*
 * Sort keys whose unsigned order is the order of the doubles below maxiter.
 * A negative zero is made positive first, since the two are equal.  NaNs and
 * interior values get key 0, which comes before every other key, and values
 * above maxiter the greatest key; neither belongs to a double (each would be
 * a NaN's).
 */
const uint64_t no_key = 0;
const uint64_t above_key = UINT64_MAX;

inline uint64_t order_key(double v)
{
	uint64_t u = std::bit_cast<uint64_t>(v + 0.0);
	return u ^ ((0 - (u >> 63)) | uint64_t{ 1 } << 63);
}

inline uint64_t key_of(double v, double maxiter)
{
	return v < maxiter ? order_key(v) : v > maxiter ? above_key : no_key;
}

/*
 * A node of a tree of buckets: keys below lo fall into bucket 0, keys above
 * hi into the last, and the keys from lo to hi into the buckets between,
 * 2^shift keys each.  A node that splits a bucket holds only the keys of
 * that bucket, floor to ceil.
 */
struct node {
	uint64_t lo, hi;
	int shift;
	uint64_t floor, ceil;
	uint32_t first; /* the index of its bucket 0 among the tree's buckets */
	uint32_t size;  /* its buckets */

	/* Written as selections, which compile without branches. */
	uint32_t bucket(uint64_t k) const
	{
		uint32_t b = 1 + static_cast<uint32_t>((k - lo) >> shift);
		b = k < lo ? 0 : b;
		return k > hi ? size - 1 : b;
	}
};

/* A node over the keys lo to hi in at most 2^bits buckets between the two outer ones. */
node make_node(uint64_t lo, uint64_t hi, int bits, size_t first)
{
	int shift = 0;
	while (((hi - lo) >> shift) >> bits != 0)
		shift++;
	return { lo,
		 hi,
		 shift,
		 0,
		 UINT64_MAX,
		 static_cast<uint32_t>(first),
		 static_cast<uint32_t>(((hi - lo) >> shift) + 3) };
}

/* The keys from *from to *to of bucket b of a node; false when it has none. */
bool bucket_keys(const node &n, uint32_t b, uint64_t *from, uint64_t *to)
{
	if (b == 0) {
		*from = n.floor;
		*to = n.lo - 1;
		return n.lo > n.floor;
	}
	if (b == n.size - 1) {
		*from = n.hi + 1;
		*to = n.ceil;
		return n.hi < n.ceil;
	}
	uint64_t start = n.lo + (static_cast<uint64_t>(b - 1) << n.shift);
	*from = start;
	*to = start + std::min(n.hi - start, (uint64_t{ 1 } << n.shift) - 1);
	return true;
}

/* An entry of a bucket with this bit set names the node that splits it. */
const uint32_t child = uint32_t{ 1 } << 31;

/* A tree of buckets: node 0 is the root; entry[b] belongs to bucket b. */
struct tree {
	std::vector<node> nodes;
	std::vector<uint32_t> entry;

	/*
	 * A node, which splits a bucket of the keys floor to ceil; the root of
	 * a counting tree has two buckets more, for key 0 and the greatest.
	 */
	uint32_t add(uint64_t lo, uint64_t hi, int bits, bool root = false, uint64_t floor = 0,
	             uint64_t ceil = UINT64_MAX)
	{
		node n = make_node(lo, hi, bits, entry.size());
		n.floor = floor;
		n.ceil = ceil;
		nodes.push_back(n);
		entry.resize(entry.size() + n.size + (root ? 2 : 0), 0);
		return static_cast<uint32_t>(nodes.size() - 1);
	}
};

/* The leaf bucket of key k. */
inline uint32_t leaf_of(const node *nodes, const uint32_t *entry, uint64_t k)
{
	const node *n = nodes;
	for (;;) {
		uint32_t b = n->first + n->bucket(k);
		uint32_t e = entry[b];
		if (!(e & child))
			return b;
		n = nodes + (e & ~child);
	}
}

/*
 * Thrown when two reads of the field's points disagree, as they do when
 * another program rewrites or cuts the file while it is read: the counts,
 * the thresholds found from them and the points met when shading must all
 * come from the same values, and nothing made from values that changed
 * between them can be trusted.
 */
struct points_changed {};

/*
 * What a read saw of the points, whatever their order: the sum of their
 * keys, modulo 2^64.  Points that change between two reads change it but by
 * a rare chance (a sum of one more term cost a tenth of the time), so every
 * read is held to the first count's.  Interior points and NaNs add nothing,
 * nor do the points that fill the last lanes of a read.
 */
struct key_sums {
	uint64_t keys = 0;

	void add(const key_sums &s) { keys += s.keys; }
	bool operator==(const key_sums &) const = default;
};

/* Calls the hook of the tests, if any, before read number read of the points. */
void before_read(const zel *field, int read)
{
	if (ranking_before_read != nullptr)
		ranking_before_read(field, read);
}

/* Points are taken a piece at a time, their keys held on the stack. */
const size_t piece = 512;

/* The double of key k, which must not be 0 or the greatest. */
double value_of(uint64_t k)
{
	return std::bit_cast<double>(k >> 63 ? k ^ uint64_t{ 1 } << 63 : ~k);
}

/*
 * The keys of the n points (at most a piece) from index p on, in the order
 * of the field's arrays, into keys, and the bucket of root that each falls
 * in into bucket; both have room for a piece.  Key 0 falls into bucket
 * root.size and the greatest key into root.size + 1.
 *
 * The value is that of zel_get, the interior's maxiter included.  It is
 * computed lanes points at a time without branches (the compiler would not
 * turn the comparisons of doubles into masks by itself), the buckets too:
 * those of the keys from lo to hi by their difference, the rest by
 * comparing their values with lo's and hi's.
 */
/*
 * Asks for the points some way ahead of those being read: a read of the
 * keys is otherwise held up by memory at every point, each piece of points
 * going to counters or levels between its keys and the next piece's, and
 * one thread takes half of the time of the pass again.  A fetch never
 * faults, so it may reach past the arrays.
 */
const size_t fetch_points_ahead = 1024;

[[gnu::always_inline]] inline void fetch_ahead(const point_count *counts, const point_term *terms)
{
	__builtin_prefetch(counts + fetch_points_ahead);
	__builtin_prefetch(terms + fetch_points_ahead);
}

/* Vectors of two, four and eight doubles, and of as many 64-bit integers. */
template <int lanes>
struct vectors;
template <>
struct vectors<2> {
	typedef double doubles __attribute__((vector_size(16)));
	typedef uint64_t words __attribute__((vector_size(16)));
	typedef int32_t ints __attribute__((vector_size(8)));
	typedef float floats __attribute__((vector_size(8)));
};
template <>
struct vectors<4> {
	typedef double doubles __attribute__((vector_size(32)));
	typedef uint64_t words __attribute__((vector_size(32)));
	typedef int32_t ints __attribute__((vector_size(16)));
	typedef float floats __attribute__((vector_size(16)));
};
template <>
struct vectors<8> {
	typedef double doubles __attribute__((vector_size(64)));
	typedef uint64_t words __attribute__((vector_size(64)));
	typedef int32_t ints __attribute__((vector_size(32)));
	typedef float floats __attribute__((vector_size(32)));
};

template <int lanes>
[[gnu::always_inline]] inline void keys_in_lanes(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys,
                                                 uint32_t *bucket, key_sums *seen)
{
	typedef typename vectors<lanes>::doubles doubles;
	typedef typename vectors<lanes>::words words;
	typedef typename vectors<lanes>::ints ints;
	typedef typename vectors<lanes>::floats floats;
	const point_count *counts = zel_door::counts(field) + p;
	const point_term *trans = zel_door::terms(field) + p;
	double m = zel_maxiter(field);
	double lo = value_of(root.lo), hi = value_of(root.hi);
	uint64_t last = root.size - 1, zero = root.size, greatest = root.size + 1;
	words sum = {};
	auto group = [&](size_t q, const doubles &c, const doubles &t, size_t in) {
		doubles v = c + (1 - t);
		words u = reinterpret_cast<words>(v + 0.0);
		words k = u ^ ((0 - (u >> 63)) | uint64_t{ 1 } << 63);
		words escaped = reinterpret_cast<words>(c != m);
		words below = reinterpret_cast<words>(v < m) & escaped,
		      above = reinterpret_cast<words>(v > m) & escaped;
		words under = reinterpret_cast<words>(v < lo), over = reinterpret_cast<words>(v > hi);
		words b = (((k - root.lo) >> root.shift) + 1) & ~(under | over);
		b |= over & last;
		b = (b & below) | (above & greatest) | (~(below | above) & zero);
		k = (k & below) | above;
		sum += k;
		memcpy(keys + q, &k, in * sizeof(uint64_t));
		for (size_t l = 0; l < in; l++)
			bucket[q + l] = static_cast<uint32_t>(b[l]);
	};
	size_t q = 0;
	for (; q + lanes <= n; q += lanes) {
		fetch_ahead(counts + q, trans + q);
		ints ci;
		floats ti;
		memcpy(&ci, counts + q, sizeof ci);
		memcpy(&ti, trans + q, sizeof ti);
		group(q, __builtin_convertvector(ci, doubles), __builtin_convertvector(ti, doubles), lanes);
	}
	if (q < n) {
		/* The last lanes are filled with interior points. */
		doubles c, t;
		for (size_t l = 0; l < lanes; l++) {
			c[l] = q + l < n ? counts[q + l] : m;
			t[l] = q + l < n ? trans[q + l] : 0.0f;
		}
		group(q, c, t, n - q);
	}
	for (int l = 0; l < lanes; l++)
		seen->keys += sum[l];
}

#ifdef WIDE_HAS_AVX2
/* The same keys four at a time on processors with AVX2: see wide.h. */
WIDE_AVX2 void keys_avx2(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys, uint32_t *bucket,
                         key_sums *seen)
{
	keys_in_lanes<4>(field, p, n, root, keys, bucket, seen);
}
#endif

#ifdef WIDE_HAS_AVX512
/*
 * Eight at a time on processors with AVX-512, written with its masks: the
 * compiler keeps the comparisons of keys_in_lanes as vectors of words and
 * selects with them, nearly twice the instructions.  The same operations
 * on the same values otherwise; the last lanes as there.
 */
WIDE_AVX512 void keys_avx512(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys, uint32_t *bucket,
                             key_sums *seen)
{
	const point_count *counts = zel_door::counts(field) + p;
	const point_term *trans = zel_door::terms(field) + p;
	const __m512d m = _mm512_set1_pd(zel_maxiter(field)), one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
	const __m512d lo = _mm512_set1_pd(value_of(root.lo)), hi = _mm512_set1_pd(value_of(root.hi));
	const __m512i sign = _mm512_set1_epi64(static_cast<long long>(uint64_t{ 1 } << 63));
	const __m512i root_lo = _mm512_set1_epi64(static_cast<long long>(root.lo)), first = _mm512_set1_epi64(1);
	const __m512i last = _mm512_set1_epi64(root.size - 1), none = _mm512_set1_epi64(root.size),
		      greatest = _mm512_set1_epi64(root.size + 1), all = _mm512_set1_epi64(-1);
	const __m128i shift = _mm_cvtsi32_si128(root.shift);
	/*
	 * Every lane, given as a mask: the forms without one start from an
	 * undefined vector, which GCC 12 warns of when it optimises little.
	 */
	const __mmask8 every = 0xff;
	__m512i sum = _mm512_setzero_si512();
	size_t q = 0;
	for (; q + 8 <= n; q += 8) {
		fetch_ahead(counts + q, trans + q);
		__m512d c = _mm512_maskz_cvtepi32_pd(every,
		                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + q)));
		__m512d t = _mm512_maskz_cvtps_pd(every, _mm256_loadu_ps(trans + q));
		__m512d v = _mm512_add_pd(c, _mm512_sub_pd(one, t));
		__m512i u = _mm512_castpd_si512(_mm512_add_pd(v, zero));
		/* u ^ (all ones for a negative u, else the sign bit alone) */
		__m512i k = _mm512_ternarylogic_epi64(u, _mm512_maskz_srai_epi64(every, u, 63), sign, 0x1e);
		__mmask8 escaped = _mm512_cmp_pd_mask(c, m, _CMP_NEQ_UQ);
		__mmask8 below = _mm512_mask_cmp_pd_mask(escaped, v, m, _CMP_LT_OQ);
		__mmask8 above = _mm512_mask_cmp_pd_mask(escaped, v, m, _CMP_GT_OQ);
		__mmask8 under = _mm512_cmp_pd_mask(v, lo, _CMP_LT_OQ), over = _mm512_cmp_pd_mask(v, hi, _CMP_GT_OQ);
		__m512i b = _mm512_add_epi64(_mm512_maskz_srl_epi64(every, _mm512_sub_epi64(k, root_lo), shift), first);
		b = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~under), b);
		b = _mm512_mask_mov_epi64(b, over, last);
		b = _mm512_mask_mov_epi64(_mm512_mask_mov_epi64(none, above, greatest), below, b);
		k = _mm512_mask_mov_epi64(_mm512_maskz_mov_epi64(below, k), above, all);
		sum = _mm512_add_epi64(sum, k);
		_mm512_storeu_si512(keys + q, k);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(bucket + q), _mm512_maskz_cvtepi64_epi32(every, b));
	}
	uint64_t sums[8];
	_mm512_storeu_si512(sums, sum);
	for (uint64_t s : sums)
		seen->keys += s;
	if (q < n)
		keys_in_lanes<8>(field, p + q, n - q, root, keys + q, bucket + q, seen);
}
#endif

void keys_of(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys, uint32_t *bucket, key_sums *seen)
{
#ifdef WIDE_HAS_AVX512
	if (wide_avx512()) {
		keys_avx512(field, p, n, root, keys, bucket, seen);
		return;
	}
#endif
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		keys_avx2(field, p, n, root, keys, bucket, seen);
		return;
	}
#endif
	keys_in_lanes<2>(field, p, n, root, keys, bucket, seen);
}

/* The key of point p. */
uint64_t key_at(const zel *field, size_t p)
{
	return key_of(zel_door::point_value(zel_door::counts(field)[p], zel_door::terms(field)[p],
	                                    static_cast<int32_t>(zel_maxiter(field))),
	              zel_maxiter(field));
}

/* The leaf bucket of key k, which falls into bucket b of the root. */
inline uint32_t leaf_below(const node *nodes, const uint32_t *entry, uint32_t b, uint64_t k)
{
	uint32_t e = entry[b];
	while (e & child) {
		const node &n = nodes[e & ~child];
		b = n.first + n.bucket(k);
		e = entry[b];
	}
	return b;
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

/* The entry of a bucket whose keys lie on different steps. */
const uint16_t slow = 256;

/* Steps are numbered from 0; the step past the last of the table is that of the values above maxiter. */
const int most_steps = 257;

/*
 * A leaf of the shading tree holds at most leaf_most thresholds, and its
 * entry is the step below all of them.
 */
const int leaf_most = 4;

/* What the shading needs of the counts and the thresholds. */
struct ranking {
	size_t points;                   /* of the field */
	int nsteps;                      /* steps of the table, 1 even when it is empty */
	unsigned char level[most_steps]; /* of each step, and after the last that of values above maxiter */
	/* Key of the threshold of steps 1 to nsteps, and after them leaf_most that no key exceeds. */
	uint64_t threshold[most_steps + leaf_most];
	tree shading;
	/*
	 * The buckets of the counts, and the level of each leaf that holds keys
	 * of one step only, or slow: most points find their level there.
	 */
	tree counted;
	std::vector<uint16_t> fast;
};

/* The least and greatest key seen in a bucket. */
struct key_span {
	uint64_t least = UINT64_MAX, most = 0;
};

/* The work of finding the thresholds, split into blocks of points. */
struct counting {
	const zel *field;
	size_t points;
	int blocks;
	tree t;
	/*
	 * Per block: counters of every bucket, and the least and greatest key of
	 * the buckets from tracked on, side by side in one cache line.
	 */
	std::vector<uint32_t> counts;
	std::vector<key_span> spans;
	uint32_t tracked;
	bool counted;  /* a count was made: later ones count only split buckets again */
	int reads;     /* of the points so far */
	key_sums seen; /* by the first count, and each block's by the last count */
	std::vector<key_sums> block_seen;

	size_t block_start(int b) const
	{
		return points / static_cast<size_t>(blocks) * static_cast<size_t>(b) +
		       std::min(points % static_cast<size_t>(blocks), static_cast<size_t>(b));
	}
	/* The count of bucket b in all blocks. */
	uint32_t total(uint32_t b) const
	{
		uint32_t sum = 0;
		for (size_t k = 0; k < static_cast<size_t>(blocks); k++)
			sum += counts[k * t.entry.size() + b];
		return sum;
	}
};

/* Spare places for the least and greatest keys, a power of two. */
const size_t spares = 4;

/* How a count takes its keys: see count_piece. */
enum class count_mode { root, first, again };

/* A block's counters, its places for the least and greatest keys, and the first bucket it tracks. */
struct tally {
	uint32_t *counts;
	key_span *spans;
	uint32_t tracked;
	size_t ntracked;
};

/*
 * Counts the n keys of a piece, which fall into the given buckets of the
 * root.  The first count of a tree of one node counts them all there.  The
 * first count of a larger tree counts a key of a bucket of the root that is
 * not split there, without a branch; the keys of split buckets are held, and
 * go down the tree after.  Their counts at the root would be thrown away:
 * they go to a few spare counters in turn, so that a run of points in one
 * split bucket does not make each update wait for the one before.  A later
 * count counts again only the keys of the root's split buckets, whose nodes
 * are all counted anew: the root's other buckets keep the counts of the
 * count before.  Split buckets are those whose bit is set in splits.
 */
template <count_mode mode>
[[gnu::always_inline]] inline void count_piece(const node *nodes, const uint32_t *entry, const uint64_t *splits,
                                               const uint64_t *keys, const uint32_t *bucket, size_t n, const tally &t)
{
	if constexpr (mode == count_mode::root) {
		for (size_t q = 0; q < n; q++)
			t.counts[bucket[q]]++;
		return;
	}
	uint16_t hold[piece];
	uint32_t leaf_at[piece];
	size_t held = 0;
	uint32_t spill[8] = {};
	for (size_t q = 0; q < n; q++) {
		uint32_t top = bucket[q];
		uint32_t split = static_cast<uint32_t>(splits[top >> 6] >> (top & 63)) & 1;
		if constexpr (mode == count_mode::first) {
			uint32_t *to = split ? spill + (q & 7) : t.counts + top;
			++*to;
		}
		hold[held] = static_cast<uint16_t>(q);
		held += split;
	}
	/* The leaves first, whose lookups do not wait for the counters' updates. */
	for (size_t h = 0; h < held; h++) {
		size_t q = hold[h];
		leaf_at[h] = leaf_below(nodes, entry, bucket[q], keys[q]);
	}
	/*
	 * The least and greatest keys are kept with selections: those of
	 * untracked leaves go to spare places, a few in turn so that their
	 * updates do not wait for one another.
	 */
	for (size_t h = 0; h < held; h++) {
		uint64_t k = keys[hold[h]];
		uint32_t leaf = leaf_at[h];
		t.counts[leaf]++;
		size_t s = leaf >= t.tracked ? leaf - t.tracked : t.ntracked + (h & (spares - 1));
		t.spans[s].least = std::min(t.spans[s].least, k);
		t.spans[s].most = std::max(t.spans[s].most, k);
	}
}

/* Counts the points of blocks b0 to b1 - 1. */
template <count_mode mode>
void count_blocks(counting &c, const uint64_t *splits, int b0, int b1)
{
	const node *nodes = c.t.nodes.data();
	const uint32_t *entry = c.t.entry.data();
	size_t nb = c.t.entry.size(), ntracked = nb - c.tracked;
	uint64_t keys[piece];
	uint32_t bucket[piece];
	for (int b = b0; b < b1; b++) {
		size_t block = static_cast<size_t>(b);
		tally t = { c.counts.data() + nb * block, c.spans.data() + (ntracked + spares) * block, c.tracked,
			    ntracked };
		size_t end = c.block_start(b + 1);
		for (size_t p = c.block_start(b); p < end; p += piece) {
			size_t n = std::min(piece, end - p);
			keys_of(c.field, p, n, nodes[0], keys, bucket, &c.block_seen[block]);
			count_piece<mode>(nodes, entry, splits, keys, bucket, n, t);
		}
	}
}

/* Which buckets of the root are split, a bit each, small enough to stay in the nearest cache. */
std::vector<uint64_t> split_bits(const tree &t)
{
	size_t top_buckets = t.nodes[0].size + 2;
	std::vector<uint64_t> bits((top_buckets + 63) / 64, 0);
	for (size_t b = 0; b < top_buckets; b++)
		bits[b / 64] |= static_cast<uint64_t>(t.entry[b] >> 31) << (b % 64);
	return bits;
}

/* Fresh counters for every bucket of every block; a later count keeps those of the root's buckets. */
void clear_counters(counting &c)
{
	size_t nb = c.t.entry.size(), blocks = static_cast<size_t>(c.blocks);
	std::vector<uint32_t> counts(nb * blocks, 0);
	if (c.counted) {
		size_t root = c.t.nodes[0].size + 2, old = c.counts.size() / blocks;
		for (size_t b = 0; b < blocks; b++)
			std::copy(c.counts.begin() + static_cast<ptrdiff_t>(b * old),
			          c.counts.begin() + static_cast<ptrdiff_t>(b * old + root),
			          counts.begin() + static_cast<ptrdiff_t>(b * nb));
	}
	c.counts.swap(counts);
	c.spans.assign((nb - c.tracked + spares) * blocks, key_span{});
	c.block_seen.assign(blocks, key_sums{});
}

/*
 * One count over the points: every leaf, and the least and greatest key of
 * the tracked leaves.  The first count sets the sum of the keys that every
 * later read must see.
 */
void count(counting &c)
{
	before_read(c.field, c.reads++);
	count_mode mode = c.counted ? count_mode::again : c.t.nodes.size() == 1 ? count_mode::root : count_mode::first;
	std::vector<uint64_t> splits = split_bits(c.t);
	clear_counters(c);
	c.counted = true;
	pool_for(c.blocks, [&](int b0, int b1) {
		if (mode == count_mode::root)
			count_blocks<count_mode::root>(c, splits.data(), b0, b1);
		else if (mode == count_mode::first)
			count_blocks<count_mode::first>(c, splits.data(), b0, b1);
		else
			count_blocks<count_mode::again>(c, splits.data(), b0, b1);
	});
	key_sums seen;
	for (const key_sums &s : c.block_seen)
		seen.add(s);
	if (mode != count_mode::again)
		c.seen = seen;
	else if (!(seen == c.seen))
		throw points_changed();
}

/*
 * The keys of a sample of the points, spread evenly over them, without
 * interior points, NaNs and values above maxiter.  The sample is the first
 * to read the points, a few on every page of a mapped field: the pages are
 * mapped in first, 2 MiB of each array at a time on the pool's threads
 * (mapped by the faults of the sample, a few pages at each, they took a
 * third longer), and the threads it starts are then ready for the count.
 */
std::vector<uint64_t> sample_keys(counting &c)
{
	const size_t most_samples = 16384;
	size_t samples = std::min(c.points, most_samples);
	size_t stride = c.points / samples;
	std::vector<uint64_t> sample(samples);
	before_read(c.field, c.reads++);
	zel_door::populate_field(c.field);
	size_t parts = std::clamp<size_t>(c.points / 524288, 1, 64);
	pool_for(static_cast<int>(parts), [&](int begin, int end) {
		size_t from = samples * static_cast<size_t>(begin) / parts,
		       to = samples * static_cast<size_t>(end) / parts;
		for (size_t q = from; q < to; q++)
			sample[q] = key_at(c.field, q * stride);
	});
	sample.erase(
		std::remove_if(sample.begin(), sample.end(), [](uint64_t k) { return k == no_key || k == above_key; }),
		sample.end());
	return sample;
}

/*
 * The bits of a root of a tree over the keys of this many points: about a
 * bucket for every eight points, up to 2^most, since every bucket costs
 * more to clear, add up and walk than a point costs to count in it.
 */
int root_bits(size_t points, int most)
{
	return std::clamp(static_cast<int>(std::bit_width(points)) - 3, 4, most);
}

/*
 * The root of the first count, over the sample's keys from half way from
 * its ends to where the first and the last step begin, so that neither lies
 * in an outer bucket; over every finite key when the sample has none.
 */
void plant_root(counting &c, std::vector<uint64_t> &sample, double density)
{
	if (sample.empty()) {
		double inf = std::numeric_limits<double>::infinity();
		c.t.add(order_key(-inf), order_key(inf), root_bits(c.points, 16), true);
		return;
	}
	double first = 1 - std::pow(254.0 / 255.0, density);
	double last = std::pow(1.0 / 255.0, density);
	size_t m = sample.size();
	size_t low = static_cast<size_t>(static_cast<double>(m) * first * 0.5);
	size_t high = m - 1 - std::min(m - 1, static_cast<size_t>(static_cast<double>(m) * last * 0.5));
	low = std::min(low, high);
	std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(high), sample.end());
	uint64_t hi = sample[high];
	std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(low),
	                 sample.begin() + static_cast<ptrdiff_t>(high) + 1);
	c.t.add(sample[low], hi, root_bits(c.points, 16), true);
}

/* The distinct keys among the sorted keys from k on that do not exceed most. */
size_t distinct_keys(std::vector<uint64_t>::const_iterator k, std::vector<uint64_t>::const_iterator end, uint64_t most)
{
	size_t distinct = 0;
	for (uint64_t seen = 0; k != end && *k <= most; ++k)
		if (distinct == 0 || *k != seen) {
			seen = *k;
			distinct++;
		}
	return distinct;
}

/*
 * A bucket of the root that holds a 256th of the sample or more is split at
 * once over the sample's keys in it: a cluster, however narrow, or a value
 * that many points share then costs no count of its own.  The split has
 * about four buckets for each distinct key the sample saw there, up to
 * 2^12 (and no more than the root's): a cluster of a few values repeated over the field needs no more to
 * part them, and its counters stay in the nearest caches.
 */
void split_heavy(counting &c, std::vector<uint64_t> &sample)
{
	const node root = c.t.nodes[0];
	std::vector<uint32_t> in(root.size, 0);
	std::vector<uint64_t> least(root.size, UINT64_MAX), most(root.size, 0);
	for (uint64_t k : sample) {
		uint32_t b = root.bucket(k);
		in[b]++;
		least[b] = std::min(least[b], k);
		most[b] = std::max(most[b], k);
	}
	size_t heavy = std::max<size_t>(64, sample.size() / 256);
	bool sorted = false;
	for (uint32_t b = 0; b < root.size; b++)
		if (in[b] >= heavy) {
			if (!sorted) {
				std::sort(sample.begin(), sample.end());
				sorted = true;
			}
			auto k = std::lower_bound(sample.cbegin(), sample.cend(), least[b]);
			size_t distinct = distinct_keys(k, sample.cend(), most[b]);
			int bits =
				std::clamp(static_cast<int>(std::bit_width(distinct)) + 2, 4, root_bits(c.points, 12));
			uint64_t from, to;
			bucket_keys(root, b, &from, &to);
			c.t.entry[b] = child | c.t.add(least[b], most[b], bits, false, from, to);
		}
}

/*
 * Counting takes blocks of at least 512 Ki points, and at most this many
 * whatever the number of threads, so that its memory does not grow with
 * them: each block has counters of its own to clear and add up, and a count
 * takes as many threads as it has blocks.  Twelve share out evenly over 2,
 * 3, 4 and 6 threads.  Fewer threads take as many blocks as they are: the
 * counters of a block of a large root are as many bytes as a few hundred
 * thousand points, and their pages cost more to fault in and clear than a
 * thread's own blocks save.  The counts add up to the same whatever the
 * blocks.
 */
const size_t count_blocks_most = 12;

/*
 * The counting of a field in blocks.  The first count's buckets are planted
 * over the range of a sample of the keys, and it tracks the keys of the
 * buckets that the sample split.
 */
void start_counting(counting &c, const zel *field, double density)
{
	c.field = field;
	c.points = static_cast<size_t>(zel_width(field)) * static_cast<size_t>(zel_height(field));
	size_t threads = static_cast<size_t>(std::max(1, pool_threads()));
	c.blocks = static_cast<int>(std::clamp<size_t>(c.points / 524288, 1, std::min(count_blocks_most, threads)));
	c.counted = false;
	c.reads = 0;
	std::vector<uint64_t> sample = sample_keys(c);
	plant_root(c, sample, density);
	split_heavy(c, sample);
	c.tracked = c.t.nodes[0].size + 2;
}

/* A leaf in the order of the keys, and the entries below it. */
struct leaf {
	uint32_t bucket;
	int64_t below;
};

/*
 * The leaves of node index in the order of their keys, appended to out.  The
 * tree is as deep as the counts that split it.
 */
void leaves(const counting &c, const std::vector<uint32_t> &total, uint32_t index, int64_t &below,
            std::vector<leaf> &out)
{
	const node &n = c.t.nodes[index];
	for (uint32_t b = n.first; b < n.first + n.size; b++) {
		uint32_t e = c.t.entry[b];
		if (e & child) {
			leaves(c, total, e & ~child, below, out);
		} else {
			out.push_back({ b, below });
			below += total[b];
		}
	}
}

/* The node that holds bucket b. */
const node &node_of(const tree &t, uint32_t b)
{
	auto it = std::upper_bound(t.nodes.begin(), t.nodes.end(), b,
	                           [](uint32_t x, const node &n) { return x < n.first; });
	return *(it - 1);
}

/*
 * Splits positions 0 to n - 1 into steps of one level each (r.nsteps and
 * r.level); returns the rank of the threshold of each step from 1, the
 * entry just before its first position.
 */
std::vector<int64_t> find_steps(ranking &r, int64_t n, double density)
{
	std::vector<int64_t> rank;
	for (int64_t p = 0; p < n;) {
		unsigned char l = position_level(p, n, density);
		r.level[rank.size()] = l;
		rank.push_back(p - 1);
		/* The first position with a higher level, or n. */
		int64_t lo = p, hi = n;
		while (hi - lo > 1) {
			int64_t mid = lo + (hi - lo) / 2;
			if (position_level(mid, n, density) > l)
				hi = mid;
			else
				lo = mid;
		}
		p = hi;
	}
	r.nsteps = static_cast<int>(rank.size());
	return rank;
}

/* A threshold not yet known: its step, and its rank within the bucket that holds it. */
struct wanted {
	size_t step;
	int64_t rank;
};

/* A bucket whose keys, from to to, hold thresholds not yet known. */
struct pending {
	uint32_t bucket;
	uint64_t from, to;
	std::vector<wanted> wants;
};

/* The totals of every bucket over the blocks; interior points, NaNs and values above maxiter are no entries. */
std::vector<uint32_t> bucket_totals(const counting &c)
{
	size_t nb = c.t.entry.size();
	std::vector<uint32_t> total(nb, 0);
	for (size_t b = 0; b < static_cast<size_t>(c.blocks); b++)
		for (size_t k = 0; k < nb; k++)
			total[k] += c.counts[b * nb + k];
	total[c.t.nodes[0].size] = 0;
	total[c.t.nodes[0].size + 1] = 0;
	return total;
}

/*
 * The leaves that hold the thresholds not yet placed, by the counts, each
 * with the thresholds it holds; they are placed.
 */
std::vector<pending> holders(const std::vector<leaf> &order, const std::vector<uint32_t> &total,
                             const std::vector<int64_t> &rank, std::vector<bool> &placed)
{
	std::vector<pending> held;
	size_t at = 0;
	for (size_t s = 1; s < rank.size(); s++) {
		if (placed[s])
			continue;
		while (order[at].below + total[order[at].bucket] <= rank[s])
			if (++at == order.size())
				throw points_changed();
		if (held.empty() || held.back().bucket != order[at].bucket)
			held.push_back({ order[at].bucket, 0, 0, {} });
		held.back().wants.push_back({ s, rank[s] - order[at].below });
		placed[s] = true;
	}
	return held;
}

/*
 * Each holder's keys: those its bucket can hold or, where tracked, those
 * seen.  The thresholds of a holder of one key are that key; the holders of
 * more keys are returned.
 */
std::vector<pending> candidates(const counting &c, std::vector<pending> &held, ranking &r)
{
	size_t nb = c.t.entry.size();
	std::vector<pending> more;
	for (pending &h : held) {
		uint32_t b = h.bucket;
		if (b >= c.tracked) {
			h.from = UINT64_MAX;
			h.to = 0;
			for (int k = 0; k < c.blocks; k++) {
				size_t t = static_cast<size_t>(k) * (nb - c.tracked + spares) + (b - c.tracked);
				h.from = std::min(h.from, c.spans[t].least);
				h.to = std::max(h.to, c.spans[t].most);
			}
		} else {
			const node &n = node_of(c.t, b);
			bucket_keys(n, b - n.first, &h.from, &h.to);
		}
		if (h.from == h.to) {
			for (const wanted &w : h.wants)
				r.threshold[w.step] = h.from;
		} else {
			more.push_back(std::move(h));
		}
	}
	return more;
}

/*
 * Moves the candidates whose points are to be deferred to the shading into
 * taken; false when some are left, to be split.  All are taken when their
 * points fit in room (which they take from).  Otherwise another count is
 * due anyway: every bucket of more than a 256th of the room is left, and the
 * others are taken, which then always fit.
 */
bool take_pending(std::vector<pending> &list, const std::vector<uint32_t> &total, size_t &room,
                  std::vector<pending> &taken)
{
	size_t all = 0;
	for (const auto &p : list)
		all += total[p.bucket];
	size_t big = all <= room ? SIZE_MAX : room / 256;
	auto left =
		std::stable_partition(list.begin(), list.end(), [&](const auto &p) { return total[p.bucket] <= big; });
	for (auto p = list.begin(); p != left; ++p) {
		room -= total[p->bucket];
		taken.push_back(std::move(*p));
	}
	list.erase(list.begin(), left);
	return list.empty();
}

/*
 * Splits the bucket of each of list over the keys it was seen to hold, into
 * as many buckets in all as the root has, about, and at least 2^6 each (2^8
 * on a root of 2^16); its thresholds are to be placed again, and the next
 * count tracks the new buckets.
 */
void split(counting &c, const std::vector<pending> &list, std::vector<bool> &placed)
{
	int most = root_bits(c.points, 16), least = std::max(6, most - 8);
	int bits = most;
	while (bits > least && (size_t{ 1 } << (most - bits)) < list.size())
		bits--;
	c.tracked = static_cast<uint32_t>(c.t.entry.size());
	for (const pending &p : list) {
		const node &n = node_of(c.t, p.bucket);
		uint64_t from, to;
		bucket_keys(n, p.bucket - n.first, &from, &to);
		uint32_t index = c.t.add(p.from, p.to, bits, false, from, to);
		c.t.entry[p.bucket] = child | index;
		for (const wanted &w : p.wants)
			placed[w.step] = false;
	}
}

/*
 * Every count splits each bucket it counts again into at least 2^6 buckets
 * over the keys it was seen to hold, so that a count's keys of a bucket span
 * less than a 32nd of the keys of the count before: no field needs more than
 * fifteen counts.  Points that change between counts can keep a split
 * from narrowing; this many counts tell that they did.
 */
const int most_counts = 24;

/*
 * Counts the keys of the field until every threshold is known or lies in a
 * bucket whose points are few enough to defer to the shading, and finds the
 * steps.  Returns those buckets in the order of their keys.  Throws
 * std::bad_alloc when memory runs out, points_changed when the counts
 * disagree.
 */
std::vector<pending> count_thresholds(counting &c, const zel *field, ranking &r, double density)
{
	start_counting(c, field, density);
	/* The deferred points take at most 12 bytes for every 32 points. */
	size_t room = std::max<size_t>(c.points / 32, ranking_defer_least);
	std::vector<pending> deferring;
	std::vector<int64_t> rank;
	std::vector<bool> placed; /* known, or in a bucket to defer */
	int64_t entries = 0;      /* of the table, by the first count */
	for (int counts = 1;; counts++) {
		if (counts > most_counts)
			throw points_changed();
		count(c);
		std::vector<uint32_t> total = bucket_totals(c);
		/* Room for every leaf at once: grown a leaf at a time, its copies took a millisecond at 2^16 buckets. */
		std::vector<leaf> order;
		order.reserve(c.t.entry.size());
		int64_t below = 0;
		leaves(c, total, 0, below, order);
		if (counts == 1) {
			entries = below;
			if (entries == 0)
				return deferring;
			rank = find_steps(r, entries, density);
			placed.assign(rank.size(), false);
		} else if (below != entries) {
			/* A later count counts the split buckets again, which must hold what they held. */
			throw points_changed();
		}
		std::vector<pending> held = holders(order, total, rank, placed);
		std::vector<pending> list = candidates(c, held, r);
		if (take_pending(list, total, room, deferring))
			break;
		split(c, list, placed);
	}
	std::sort(deferring.begin(), deferring.end(),
	          [](const pending &x, const pending &y) { return x.from < y.from; });
	return deferring;
}

/*
 * The node of the shading tree over the keys lo to hi, which hold thresholds
 * a to b; every leaf gets the step below its keys and the thresholds within
 * it, and a bucket with more than leaf_most of them a node of its own.
 *
 * The thresholds must not fall from one step to the next: a node's buckets
 * then span at most a 128th of its keys each (the root's a 2048th), so that
 * within nine nodes of the root every bucket holds a single key and none is
 * split further.  depth is the number of nodes above this one.
 */
const int most_depth = 12;

uint32_t shading_node(tree &t, const uint64_t *threshold, int a, int b, uint64_t lo, uint64_t hi, int bits,
                      uint64_t floor = 0, uint64_t ceil = UINT64_MAX, int depth = 0)
{
	if (depth > most_depth)
		throw points_changed();
	uint32_t index = t.add(lo, hi, bits, false, floor, ceil);
	node n = t.nodes[index];
	int s = a;
	for (uint32_t k = 0; k < n.size; k++) {
		uint64_t from, to;
		uint32_t value = static_cast<uint32_t>(s - 1);
		if (bucket_keys(n, k, &from, &to)) {
			while (s <= b && threshold[s] < from)
				s++;
			int e = s;
			while (e <= b && threshold[e] <= to)
				e++;
			value = static_cast<uint32_t>(s - 1);
			/* In a bucket of one key no threshold lies below a key. */
			if (from < to && e - s > leaf_most)
				value = child | shading_node(t, threshold, s, e - 1, threshold[s], threshold[e - 1], 8,
				                             from, to, depth + 1);
		}
		t.entry[n.first + k] = value;
	}
	return index;
}

/*
 * The level of each leaf of the counts whose keys lie on one step, or slow;
 * the outer buckets of the root, of key 0 and the greatest, get those of
 * interior points and values above maxiter.  A pending bucket's points are
 * deferred: its entry names it.
 */
void plant_fast(ranking &r, const std::vector<pending> &list)
{
	int s = r.nsteps;
	const tree &counted = r.counted;
	/* One entry more, which the gathers of shade_keys_avx512 read beside the last. */
	r.fast.assign(counted.entry.size() + 1, slow);
	for (const node &n : counted.nodes) {
		/* The first threshold not below a bucket's first key, for the buckets of a node in the order of their keys. */
		const uint64_t *t = r.threshold + 1;
		for (uint32_t b = 0; b < n.size; b++) {
			uint64_t from, to;
			if (!bucket_keys(n, b, &from, &to))
				continue;
			while (t < r.threshold + s && *t < from)
				t++;
			/* One step when no threshold lies below a key of the bucket but the first. */
			if (!(counted.entry[n.first + b] & child) && *t >= to)
				r.fast[n.first + b] = r.level[t - r.threshold - 1];
		}
	}
	const node &root = counted.nodes[0];
	r.fast[root.size] = r.level[0];
	r.fast[root.size + 1] = r.level[s];
	assert(list.size() < UINT16_MAX - slow);
	for (size_t p = 0; p < list.size(); p++)
		r.fast[list[p].bucket] = static_cast<uint16_t>(slow + 1 + p);
}

/*
 * Completes a ranking whose steps and thresholds are set: one threshold more
 * sets the values above maxiter apart, whose key is the greatest, and the
 * shading tree is built over all of them.  Thresholds that fall from one
 * step to the next come from counts of points that changed between them.
 */
void plant_shading(ranking &r, double density, const std::vector<pending> &list)
{
	int s = r.nsteps;
	if (!std::is_sorted(r.threshold + 1, r.threshold + s))
		throw points_changed();
	r.level[s] = position_level(1, 1, density);
	r.threshold[s] = above_key - 1;
	std::fill(r.threshold + s + 1, r.threshold + s + 1 + leaf_most, above_key);
	uint64_t lo = s > 1 ? r.threshold[1] : r.threshold[s];
	uint64_t hi = s > 1 ? r.threshold[s - 1] : r.threshold[s];
	r.shading.nodes.clear();
	r.shading.entry.clear();
	shading_node(r.shading, r.threshold, 1, s, lo, hi, root_bits(r.points, 12));
	plant_fast(r, list);
}

/*
 * The step of key k: the number of thresholds below it.  Those past the
 * ones of k's leaf lie above every key of the leaf, so comparing with
 * always leaf_most of them spares a branch that would often be mispredicted.
 */
inline unsigned step_of(const node *nodes, const uint32_t *entry, const uint64_t *threshold, uint64_t k)
{
	unsigned s = entry[leaf_of(nodes, entry, k)];
	const uint64_t *t = threshold + s + 1;
	static_assert(leaf_most == 4);
	return s + (t[0] < k) + (t[1] < k) + (t[2] < k) + (t[3] < k);
}

/* A point whose threshold is not known yet: its key, in two halves to keep it small, and its index. */
struct later_point {
	uint32_t low, high, point;

	uint64_t key() const { return uint64_t{ high } << 32 | low; }
	bool operator<(const later_point &p) const { return key() < p.key(); }
};

/*
 * The points whose thresholds are not known yet, pending bucket by pending
 * bucket: the place where each bucket's points start and the next one to
 * take.
 */
struct deferred {
	size_t buckets = 0;
	std::unique_ptr<later_point[]> points;
	std::unique_ptr<std::atomic<size_t>[]> next;
	std::vector<size_t> start;

	/*
	 * Room for the points of the pending buckets, as many as the counts
	 * found.  Left unwritten, so that its pages come as points are deferred
	 * and the field's pages go.
	 */
	void make_room(const counting &c, const std::vector<pending> &list)
	{
		buckets = list.size();
		start.assign(buckets + 1, 0);
		for (size_t p = 0; p < buckets; p++) {
			start[p + 1] = start[p] + c.total(list[p].bucket);
			/* A bucket taken before the last count may have been counted again there, and must still hold its thresholds. */
			for (const wanted &w : list[p].wants)
				if (w.rank < 0 || static_cast<size_t>(w.rank) >= start[p + 1] - start[p])
					throw points_changed();
		}
		points.reset(new later_point[start.back()]);
		next.reset(new std::atomic<size_t>[buckets + 1]);
		for (size_t p = 0; p < buckets; p++)
			next[p] = start[p];
	}

	/*
	 * Places for n points of pending bucket b, or null when the bucket
	 * holds more points than its count found: the points changed, and
	 * next[b] then tells so, having passed the bucket's end.
	 */
	later_point *take(size_t b, size_t n)
	{
		size_t at = next[b].fetch_add(n, std::memory_order_relaxed);
		return at + n <= start[b + 1] ? points.get() + at : nullptr;
	}

	/* Whether every pending bucket got the points its count found, neither more nor fewer. */
	bool full() const
	{
		for (size_t b = 0; b < buckets; b++)
			if (next[b].load(std::memory_order_relaxed) != start[b + 1])
				return false;
		return true;
	}
};

/* A piece of points being shaded: their keys and buckets of the root, and the places of those held. */
struct shading_piece {
	uint64_t keys[piece];
	uint32_t bucket[piece];
	uint16_t hold[piece + 8]; /* room for the eight places a vector stores at once */
	uint16_t found[piece];
	uint16_t defer[piece];
};

/*
 * Most points find their level in their bucket of the root: stored without
 * a branch, the others held to be shaded after (a bucket of the root that is
 * split is slow too).  Returns the number held.
 */
inline size_t store_fast(const uint16_t *fast, shading_piece &s, size_t from, size_t m, unsigned char *o, size_t held)
{
	for (size_t q = from; q < m; q++) {
		unsigned v = fast[s.bucket[q]];
		o[q] = static_cast<unsigned char>(v);
		s.hold[held] = static_cast<uint16_t>(q);
		held += v >= slow;
	}
	return held;
}

#ifdef WIDE_HAS_AVX512
/*
 * The keys and buckets of the m points of a piece from p on, as
 * keys_avx512 makes them, and their levels from the buckets of the root as
 * store_fast stores them: eight at a time, the entries gathered from fast
 * (four bytes at each, of which the first two are the entry: fast has one
 * entry more than the buckets) and the places of the points held packed
 * from a mask.  A loop over the buckets one by one took a third of the
 * shading.  The last points as keys_of and store_fast take them.
 */
WIDE_AVX512 size_t shade_keys_avx512(const zel *field, size_t p, size_t m, const node &root, const uint16_t *fast,
                                     shading_piece &s, unsigned char *o, key_sums *seen)
{
	const point_count *counts = zel_door::counts(field) + p;
	const point_term *trans = zel_door::terms(field) + p;
	const __m512d mi = _mm512_set1_pd(zel_maxiter(field)), one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
	const __m512d lo = _mm512_set1_pd(value_of(root.lo)), hi = _mm512_set1_pd(value_of(root.hi));
	const __m512i sign = _mm512_set1_epi64(static_cast<long long>(uint64_t{ 1 } << 63));
	const __m512i root_lo = _mm512_set1_epi64(static_cast<long long>(root.lo)), first = _mm512_set1_epi64(1);
	const __m512i last = _mm512_set1_epi64(root.size - 1), none = _mm512_set1_epi64(root.size),
		      greatest = _mm512_set1_epi64(root.size + 1), all = _mm512_set1_epi64(-1);
	const __m128i shift = _mm_cvtsi32_si128(root.shift);
	const __m256i entry = _mm256_set1_epi32(0xffff), slowest = _mm256_set1_epi32(slow),
		      lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
	const __mmask8 every = 0xff;
	__m512i sum = _mm512_setzero_si512();
	size_t held = 0, q = 0;
	for (; q + 8 <= m; q += 8) {
		fetch_ahead(counts + q, trans + q);
		__m512d c = _mm512_maskz_cvtepi32_pd(every,
		                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts + q)));
		__m512d t = _mm512_maskz_cvtps_pd(every, _mm256_loadu_ps(trans + q));
		__m512d v = _mm512_add_pd(c, _mm512_sub_pd(one, t));
		__m512i u = _mm512_castpd_si512(_mm512_add_pd(v, zero));
		__m512i k = _mm512_ternarylogic_epi64(u, _mm512_maskz_srai_epi64(every, u, 63), sign, 0x1e);
		__mmask8 escaped = _mm512_cmp_pd_mask(c, mi, _CMP_NEQ_UQ);
		__mmask8 below = _mm512_mask_cmp_pd_mask(escaped, v, mi, _CMP_LT_OQ);
		__mmask8 above = _mm512_mask_cmp_pd_mask(escaped, v, mi, _CMP_GT_OQ);
		__mmask8 under = _mm512_cmp_pd_mask(v, lo, _CMP_LT_OQ), over = _mm512_cmp_pd_mask(v, hi, _CMP_GT_OQ);
		__m512i b = _mm512_add_epi64(_mm512_maskz_srl_epi64(every, _mm512_sub_epi64(k, root_lo), shift), first);
		b = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~under), b);
		b = _mm512_mask_mov_epi64(b, over, last);
		b = _mm512_mask_mov_epi64(_mm512_mask_mov_epi64(none, above, greatest), below, b);
		k = _mm512_mask_mov_epi64(_mm512_maskz_mov_epi64(below, k), above, all);
		sum = _mm512_add_epi64(sum, k);
		_mm512_storeu_si512(s.keys + q, k);
		__m256i b32 = _mm512_maskz_cvtepi64_epi32(every, b);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(s.bucket + q), b32);
		__m256i f = _mm256_and_si256(
			_mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), every, b32, fast, 2), entry);
		_mm_storel_epi64(reinterpret_cast<__m128i *>(o + q), _mm256_maskz_cvtepi32_epi8(every, f));
		__mmask8 hold = _mm256_cmpge_epu32_mask(f, slowest);
		__m256i places = _mm256_maskz_compress_epi32(hold, _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(q))));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(s.hold + held), _mm256_maskz_cvtepi32_epi16(every, places));
		held += static_cast<size_t>(__builtin_popcount(hold));
	}
	uint64_t sums[8];
	_mm512_storeu_si512(sums, sum);
	for (uint64_t x : sums)
		seen->keys += x;
	if (q < m) {
		keys_in_lanes<8>(field, p + q, m - q, root, s.keys + q, s.bucket + q, seen);
		held = store_fast(fast, s, q, m, o, held);
	}
	return held;
}
#endif

/* The keys and buckets of the m points of a piece from p on, and the levels of those that their bucket gives. */
inline size_t shade_keys(const zel *field, size_t p, size_t m, const node &root, const uint16_t *fast,
                         shading_piece &s, unsigned char *o, key_sums *seen)
{
#ifdef WIDE_HAS_AVX512
	if (wide_avx512())
		return shade_keys_avx512(field, p, m, root, fast, s, o, seen);
#endif
	keys_of(field, p, m, root, s.keys, s.bucket, seen);
	return store_fast(fast, s, 0, m, o, 0);
}

/*
 * The entries of the leaves of the held points, before their levels are
 * stored, so that these lookups do not wait for the stores.  A held key goes
 * down one node without a branch, as when counting.
 */
inline void find_leaves(const ranking &r, shading_piece &s, size_t held)
{
	const node *counted = r.counted.nodes.data();
	const uint32_t *leaves = r.counted.entry.data();
	const uint16_t *fast = r.fast.data();
	for (size_t h = 0; h < held; h++) {
		size_t q = s.hold[h];
		uint64_t k = s.keys[q];
		uint32_t top = s.bucket[q];
		uint32_t e = leaves[top];
		const node &nd = counted[e & child ? e & ~child : 0];
		uint32_t b = e & child ? nd.first + nd.bucket(k) : top;
		s.found[h] = fast[leaves[b] & child ? leaf_below(counted, leaves, b, k) : b];
	}
}

/*
 * The levels of the held points: that of their leaf, or of their step in
 * the shading tree; a point of a pending bucket is left 0, and its place
 * among the held is returned in s.defer with the others.  Returns their
 * number.
 */
inline size_t store_held(const ranking &r, shading_piece &s, size_t held, unsigned char *o)
{
	const node *nodes = r.shading.nodes.data();
	const uint32_t *entry = r.shading.entry.data();
	size_t deferring = 0;
	for (size_t h = 0; h < held; h++) {
		size_t q = s.hold[h];
		unsigned v = s.found[h];
		if (v < slow) {
			o[q] = static_cast<unsigned char>(v);
		} else if (v == slow) {
			o[q] = r.level[step_of(nodes, entry, r.threshold, s.keys[q])];
		} else {
			o[q] = 0;
			s.defer[deferring++] = static_cast<uint16_t>(h);
		}
	}
	return deferring;
}

/*
 * The deferred points one thread met, gathered before they take their
 * places: a pending bucket's points seldom come in runs, and a place taken
 * for every few points costs an atomic update of a counter that every
 * thread updates.  Gathered, a bucket's points take their places at once.
 * The room is fixed, whatever the number of points.
 */
struct deferral {
	static const size_t room = 2048;
	struct point {
		uint32_t bucket;
		later_point at;
	};
	deferred *later;
	size_t n = 0;
	point held[room];
	std::vector<uint32_t> in;         /* of each pending bucket */
	std::vector<later_point *> place; /* of each bucket's next point */
	std::vector<uint32_t> met;        /* the buckets that hold points */

	/* Throws std::bad_alloc; nothing after. */
	explicit deferral(deferred *to) : later(to), in(to->buckets, 0), place(to->buckets, nullptr)
	{
		met.reserve(to->buckets);
	}
	~deferral() { flush(); }

	void add(uint32_t bucket, const later_point &p)
	{
		if (n == room)
			flush();
		held[n++] = { bucket, p };
	}

	/* Places for the points held, a bucket at a time; a bucket with no place left drops its points (see take). */
	void flush()
	{
		for (size_t k = 0; k < n; k++) {
			uint32_t b = held[k].bucket;
			if (in[b]++ == 0)
				met.push_back(b);
		}
		for (uint32_t b : met) {
			place[b] = later->take(b, in[b]);
			in[b] = 0;
		}
		for (size_t k = 0; k < n; k++) {
			later_point *&to = place[held[k].bucket];
			if (to != nullptr)
				*to++ = held[k].at;
		}
		met.clear();
		n = 0;
	}
};

/* Hands the deferred points of a piece that starts at point p on. */
inline void hand_over(const shading_piece &s, size_t deferring, size_t p, deferral &later)
{
	for (size_t d = 0; d < deferring; d++) {
		size_t q = s.hold[s.defer[d]];
		uint64_t k = s.keys[q];
		later.add(s.found[s.defer[d]] - slow - 1,
		          { static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32), static_cast<uint32_t>(p + q) });
	}
}

/*
 * The grey levels of the n points from index p on into out[0] to out[n -
 * 1]; a point of a pending bucket, whose level is not known yet, is handed
 * to later, and its level left 0.  What the read saw is added to seen.
 */
void shade_run(const ranking &r, const zel *field, size_t p, size_t n, unsigned char *out, deferral &later,
               key_sums *seen)
{
	shading_piece s;
	for (size_t q0 = 0; q0 < n; q0 += piece) {
		size_t m = std::min(piece, n - q0);
		unsigned char *o = out + q0;
		size_t held = shade_keys(field, p + q0, m, r.counted.nodes[0], r.fast.data(), s, o, seen);
		find_leaves(r, s, held);
		size_t deferring = store_held(r, s, held, o);
		hand_over(s, deferring, p + q0, later);
	}
}

/*
 * Shading takes blocks of eight stretches or more, as many whatever the
 * number of threads: enough for the threads to finish together.
 */
const size_t shade_blocks_most = 64;

/*
 * The grey levels of every point of the field into levels, in the field's
 * order, on the pool's threads; returns what the read saw.  The points are
 * taken a stretch at a time and handed back once shaded, four stretches at
 * a time (zel_door::release_points, whose every call makes the other
 * threads flush their address caches): the levels and the deferred points
 * then take the room of the field's pages as they come, rather than adding
 * to them.
 */
key_sums shade_levels(const ranking &r, const zel *field, unsigned char *levels, deferred *later, int read)
{
	before_read(field, read);
	std::atomic<uint64_t> keys{ 0 };
	std::atomic<bool> out_of_memory{ false };
	size_t points = static_cast<size_t>(zel_width(field)) * static_cast<size_t>(zel_height(field));
	const size_t stretch = 65536;
	size_t stretches = (points + stretch - 1) / stretch;
	int blocks = static_cast<int>(std::clamp<size_t>(stretches / 8, 1, shade_blocks_most));
	pool_for(blocks, [&](int b0, int b1) {
		size_t p0 = stretches * static_cast<size_t>(b0) / static_cast<size_t>(blocks) * stretch;
		size_t p1 =
			std::min(points, stretches * static_cast<size_t>(b1) / static_cast<size_t>(blocks) * stretch);
		key_sums seen;
		std::unique_ptr<deferral> held;
		try {
			held.reset(new deferral(later));
		} catch (const std::bad_alloc &) {
			out_of_memory = true;
			return;
		}
		size_t shaded = p0;
		for (size_t p = p0; p < p1; p += stretch) {
			size_t n = std::min(stretch, p1 - p);
			shade_run(r, field, p, n, levels + p, *held, &seen);
			if (p + n - shaded >= 4 * stretch || p + n == p1) {
				zel_door::release_points(field, shaded, p + n);
				shaded = p + n;
			}
		}
		keys.fetch_add(seen.keys, std::memory_order_relaxed);
	});
	/*
	 * The pages that hold points of two stretches are left to the end, and
	 * so is a huge page of the file's cache that a later read mapped again.
	 */
	zel_door::release_points(field, 0, points);
	if (out_of_memory)
		throw std::bad_alloc();
	return { keys.load() };
}

/*
 * The thresholds of a pending bucket are not known, but every key outside
 * it lies on the same side of them as of the key just below the bucket:
 * they are set there until its points are read.
 */
void set_below(ranking &r, const std::vector<pending> &list)
{
	for (const pending &p : list)
		for (const wanted &w : p.wants)
			r.threshold[w.step] = p.from == 0 ? 0 : p.from - 1;
}

/* Hands the counters back, so that the levels and the deferred points take their place. */
void drop_counters(counting &c)
{
	std::vector<uint32_t>().swap(c.counts);
	std::vector<key_span>().swap(c.spans);
#ifdef __GLIBC__
	/* Freed blocks of this size stay in the heap, beside the levels to come, unless handed back. */
	malloc_trim(0);
#endif
}

/*
 * Sets the thresholds that lie among the deferred points of pending bucket
 * p, which it reorders by their keys.
 */
void select_deferred(ranking &r, const pending &p, deferred &later, size_t b)
{
	later_point *begin = later.points.get() + later.start[b], *end = later.points.get() + later.start[b + 1];
	later_point *from = begin;
	for (const wanted &w : p.wants) {
		later_point *at = begin + w.rank;
		assert(at < end);
		if (at >= from) {
			std::nth_element(from, at, end);
			from = at + 1;
		}
		r.threshold[w.step] = at->key();
	}
}

/*
 * The thresholds among the deferred points of each bucket, and then their
 * levels: a thread for every 16 Ki points or so, a tenth of a millisecond
 * of selection (more would cost more to wake than they save, and fewer
 * leave the selection of a frame's hundred thousand points to one thread).
 */
const size_t deferred_part = 16384;

void shade_deferred(ranking &r, double density, const std::vector<pending> &list, deferred &later,
                    unsigned char *levels)
{
	size_t deferring = later.start.back();
	size_t lists = list.size(), groups = std::clamp<size_t>(deferring / deferred_part, 1, lists);
	pool_for(static_cast<int>(groups), [&](int g0, int g1) {
		size_t p0 = lists * static_cast<size_t>(g0) / groups, p1 = lists * static_cast<size_t>(g1) / groups;
		for (size_t p = p0; p < p1; p++)
			select_deferred(r, list[p], later, p);
	});
	plant_shading(r, density, {});
	const node *nodes = r.shading.nodes.data();
	const uint32_t *entry = r.shading.entry.data();
	const later_point *points = later.points.get();
	size_t parts = (deferring + deferred_part - 1) / deferred_part;
	pool_for(static_cast<int>(parts), [&](int b0, int b1) {
		size_t end = std::min(deferring, static_cast<size_t>(b1) * deferred_part);
		for (size_t q = static_cast<size_t>(b0) * deferred_part; q < end; q++)
			levels[points[q].point] = r.level[step_of(nodes, entry, r.threshold, points[q].key())];
	});
}

/*
 * The levels of every point: the thresholds from the counts, the points
 * shaded by them, and those of the pending buckets last, once the keys met
 * while shading have given their thresholds.  Throws std::bad_alloc when
 * memory runs out, points_changed when the reads disagree.
 */
void rank_levels(const zel *field, double density, unsigned char *&levels, size_t bytes)
{
	std::unique_ptr<ranking> r(new ranking);
	r->points = bytes;
	r->nsteps = 1;
	r->level[0] = 0;
	counting c;
	std::vector<pending> list = count_thresholds(c, field, *r, density);
	set_below(*r, list);
	deferred later;
	later.make_room(c, list);
	drop_counters(c);
	r->counted = std::move(c.t);
	plant_shading(*r, density, list);
	/* The levels only now, so that they are not held beside the counters. */
	/*
	 * The shading's blocks begin far apart in the levels: on huge pages
	 * they would bring the levels in whole at once, beside pages of the
	 * field not yet handed back.
	 */
	levels = static_cast<unsigned char *>(pool_threads() > 1 ? big_alloc_scattered(bytes) : big_alloc(bytes));
	if (levels == nullptr)
		throw std::bad_alloc();
	key_sums seen = shade_levels(*r, field, levels, &later, c.reads);
	if (!(seen == c.seen) || !later.full())
		throw points_changed();
	if (!list.empty())
		shade_deferred(*r, density, list, later, levels);
}

} // namespace

void (*ranking_before_read)(const zel *field, int read) = nullptr;
size_t ranking_defer_least = 65536;

unsigned char *ranking_levels(const zel *field, double density)
{
	assert(field);
	assert(density >= 1);
	size_t bytes = static_cast<size_t>(zel_width(field)) * static_cast<size_t>(zel_height(field));
	unsigned char *levels = nullptr;
	try {
		rank_levels(field, density, levels, bytes);
	} catch (const std::bad_alloc &) {
		big_free(levels, bytes);
		levels = nullptr;
	} catch (const points_changed &) {
		big_free(levels, bytes);
		levels = nullptr;
	}
	return levels;
}
