/* Preconditions are checked in every build, as the library's are. */
#undef NDEBUG
#include <cassert>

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
#include "pool.h"
#include "wide.h"
#include "zel_record.h"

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
	return { lo, hi, shift, 0, UINT64_MAX, static_cast<uint32_t>(first), static_cast<uint32_t>(((hi - lo) >> shift) + 3) };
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
	uint32_t add(uint64_t lo, uint64_t hi, int bits, bool root = false, uint64_t floor = 0, uint64_t ceil = UINT64_MAX)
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
/* Vectors of two and of four doubles, and of as many 64-bit integers. */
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

template <int lanes>
[[gnu::always_inline]] inline void keys_in_lanes(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys,
                                                 uint32_t *bucket, key_sums *seen)
{
	typedef typename vectors<lanes>::doubles doubles;
	typedef typename vectors<lanes>::words words;
	typedef typename vectors<lanes>::ints ints;
	typedef typename vectors<lanes>::floats floats;
	const point_count *counts = field->counts + p;
	const point_term *trans = field->trans + p;
	double m = field->maxiter;
	double lo = value_of(root.lo), hi = value_of(root.hi);
	uint64_t last = root.size - 1, zero = root.size, greatest = root.size + 1;
	words sum = {};
	auto group = [&](size_t q, doubles c, doubles t, size_t in) {
		doubles v = c + (1 - t);
		words u = reinterpret_cast<words>(v + 0.0);
		words k = u ^ ((0 - (u >> 63)) | uint64_t{ 1 } << 63);
		words escaped = reinterpret_cast<words>(c != m);
		words below = reinterpret_cast<words>(v < m) & escaped, above = reinterpret_cast<words>(v > m) & escaped;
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
	for (int l = 0; l < lanes; l++) {
		seen->keys += sum[l];
	}
}

#ifdef WIDE_HAS_AVX2
/* The same keys four at a time on processors with AVX2: see wide.h. */
WIDE_AVX2 void keys_avx2(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys, uint32_t *bucket,
                         key_sums *seen)
{
	keys_in_lanes<4>(field, p, n, root, keys, bucket, seen);
}
#endif

void keys_of(const zel *field, size_t p, size_t n, const node &root, uint64_t *keys, uint32_t *bucket, key_sums *seen)
{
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
	return key_of(zel_record::point_value(field->counts[p], field->trans[p], field->maxiter), field->maxiter);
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

} // namespace

struct ranking {
	double maxiter;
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

namespace {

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
	/* Gathering: the slot of each bucket (or none), and each block's next place in keys. */
	std::vector<uint32_t> slot;
	std::vector<size_t> place;
	std::vector<uint64_t> keys;
	size_t slots;
	bool counted; /* a count was made: later ones count only split buckets again */
	int reads;    /* of the points so far */
	key_sums seen; /* by the first count, and each block's by the last pass */
	std::vector<key_sums> block_seen;

	size_t block_start(int b) const { return points / static_cast<size_t>(blocks) * static_cast<size_t>(b) + std::min(points % static_cast<size_t>(blocks), static_cast<size_t>(b)); }
};

const uint32_t no_slot = UINT32_MAX;

/* Spare places for the least and greatest keys, a power of two. */
const size_t spares = 4;

/*
 * One pass over the points: counts every leaf (when count), the least and
 * greatest key of the tracked leaves, and gathers the keys of the leaves
 * with a slot (when gather).  A count after the first counts again only the
 * keys of the root's split buckets, whose nodes are all counted anew: the
 * root's other buckets keep the counts of the count before.
 */
void pass(counting &c, bool count, bool gather)
{
	assert(count != gather);
	before_read(c.field, c.reads++);
	size_t nb = c.t.entry.size();
	size_t ntracked = nb - c.tracked;
	/* The first count may have only the root to count in. */
	bool again = c.counted;
	bool root_only = !again && c.t.nodes.size() == 1;
	/* Which buckets of the root are split, a bit each, small enough to stay in the nearest cache. */
	size_t top_buckets = c.t.nodes[0].size + 2;
	std::vector<uint64_t> split_bits((top_buckets + 63) / 64, 0);
	for (size_t b = 0; b < top_buckets; b++)
		split_bits[b / 64] |= static_cast<uint64_t>(c.t.entry[b] >> 31) << (b % 64);
	if (count) {
		c.counted = true;
		std::vector<uint32_t> counts(nb * static_cast<size_t>(c.blocks), 0);
		if (again) {
			size_t root = c.t.nodes[0].size + 2, old = c.counts.size() / static_cast<size_t>(c.blocks);
			for (size_t b = 0; b < static_cast<size_t>(c.blocks); b++)
				std::copy(c.counts.begin() + static_cast<ptrdiff_t>(b * old),
				          c.counts.begin() + static_cast<ptrdiff_t>(b * old + root),
				          counts.begin() + static_cast<ptrdiff_t>(b * nb));
		}
		c.counts.swap(counts);
		c.spans.assign((ntracked + spares) * static_cast<size_t>(c.blocks), key_span{});
	}
	c.block_seen.assign(static_cast<size_t>(c.blocks), key_sums{});
	pool_for(c.blocks, [&](int b0, int b1) {
		const node *nodes = c.t.nodes.data();
		const uint32_t *entry = c.t.entry.data();
		const uint32_t *slot = c.slot.data();
		const uint64_t *splits = split_bits.data();
		uint32_t tracked = c.tracked;
		uint64_t buffer[piece];
		uint32_t bucket[piece];
		uint16_t hold[piece];
		uint32_t leaf_at[piece];
		for (int b = b0; b < b1; b++) {
			uint32_t *counts = count ? c.counts.data() + nb * static_cast<size_t>(b) : nullptr;
			key_span *spans = count ? c.spans.data() + (ntracked + spares) * static_cast<size_t>(b) : nullptr;
			size_t *place = gather ? c.place.data() + c.slots * static_cast<size_t>(b) : nullptr;
			uint64_t *keys = c.keys.data();
			size_t end = c.block_start(b + 1);
			for (size_t p = c.block_start(b); p < end; p += piece) {
				size_t n = std::min(piece, end - p);
				keys_of(c.field, p, n, nodes[0], buffer, bucket, &c.block_seen[static_cast<size_t>(b)]);
				if (count) {
					/*
					 * A key of a bucket of the root that is not split is
					 * counted there (by the first count only: later ones
					 * keep those counts), without a branch; the points of
					 * split buckets are held, and go down the tree after.
					 * Their counts at the root would be thrown away: they
					 * go to a few spare counters in turn, so that a run of
					 * points in one split bucket does not make each update
					 * wait for the one before.
					 */
					if (root_only) {
						for (size_t q = 0; q < n; q++)
							counts[bucket[q]]++;
						continue;
					}
					size_t held = 0;
					uint32_t spill[8] = {};
					for (size_t q = 0; q < n; q++) {
						uint32_t top = bucket[q];
						uint32_t split = static_cast<uint32_t>(splits[top >> 6] >> (top & 63)) & 1;
						if (!again) {
							uint32_t *to = split ? spill + (q & 7) : counts + top;
							++*to;
						}
						hold[held] = static_cast<uint16_t>(q);
						held += split;
					}
					/* The leaves first, whose lookups do not wait for the counters' updates. */
					for (size_t h = 0; h < held; h++) {
						size_t q = hold[h];
						leaf_at[h] = leaf_below(nodes, entry, bucket[q], buffer[q]);
					}
					/*
					 * The least and greatest keys are kept with selections:
					 * those of untracked leaves go to spare places, a few in
					 * turn so that their updates do not wait for one another.
					 */
					for (size_t h = 0; h < held; h++) {
						uint64_t k = buffer[hold[h]];
						uint32_t leaf = leaf_at[h];
						counts[leaf]++;
						size_t t = leaf >= tracked ? leaf - tracked : ntracked + (h & (spares - 1));
						spans[t].least = std::min(spans[t].least, k);
						spans[t].most = std::max(spans[t].most, k);
					}
					continue;
				}
				for (size_t q = 0; q < n; q++) {
					uint64_t k = buffer[q];
					uint32_t leaf = leaf_below(nodes, entry, bucket[q], k);
					if (slot[leaf] != no_slot)
						keys[place[slot[leaf]]++] = k;
				}
			}
		}
	});
	key_sums seen;
	for (const key_sums &s : c.block_seen)
		seen.add(s);
	/* The first count sets what every later read must see. */
	if (count && !again)
		c.seen = seen;
	else if (!(seen == c.seen))
		throw points_changed();
}

/* The first count's buckets, over the range of a sample of the keys. */
void plant(counting &c, double density)
{
	const size_t most_samples = 16384;
	size_t samples = std::min(c.points, most_samples);
	size_t stride = c.points / samples;
	/*
	 * Taken on as many of the pool's threads as the first count will use:
	 * the sample is the first to touch the pages of a mapped field, and the
	 * threads it starts are then ready for the count.
	 */
	std::vector<uint64_t> sample(samples);
	before_read(c.field, c.reads++);
	size_t parts = std::clamp<size_t>(c.points / 524288, 1, 64);
	pool_for(static_cast<int>(parts), [&](int begin, int end) {
		size_t from = samples * static_cast<size_t>(begin) / parts, to = samples * static_cast<size_t>(end) / parts;
		for (size_t q = from; q < to; q++)
			sample[q] = key_at(c.field, q * stride);
	});
	sample.erase(std::remove_if(sample.begin(), sample.end(), [](uint64_t k) { return k == no_key || k == above_key; }),
	             sample.end());
	if (sample.empty()) {
		double inf = std::numeric_limits<double>::infinity();
		c.t.add(order_key(-inf), order_key(inf), 16, true);
		return;
	}
	/*
	 * Half way from the ends of the sample to where the first and the last
	 * step begin, so that neither lies in an outer bucket.
	 */
	double first = 1 - std::pow(254.0 / 255.0, density);
	double last = std::pow(1.0 / 255.0, density);
	size_t m = sample.size();
	size_t low = static_cast<size_t>(static_cast<double>(m) * first * 0.5);
	size_t high = m - 1 - std::min(m - 1, static_cast<size_t>(static_cast<double>(m) * last * 0.5));
	low = std::min(low, high);
	std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(high), sample.end());
	uint64_t hi = sample[high];
	std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(low), sample.begin() + static_cast<ptrdiff_t>(high) + 1);
	c.t.add(sample[low], hi, 16, true);

	/*
	 * A bucket that holds a 256th of the sample or more is split at once
	 * over the sample's keys in it: a cluster, however narrow, or a value
	 * that many points share then costs no count of its own.  The split
	 * has about four buckets for each distinct key the sample saw there,
	 * up to 2^12: a cluster of a few values repeated over the field needs
	 * no more to part them, and its counters stay in the nearest caches.
	 */
	const node root = c.t.nodes[0];
	std::vector<uint32_t> in(root.size, 0);
	std::vector<uint64_t> least(root.size, UINT64_MAX), most(root.size, 0);
	for (uint64_t k : sample) {
		uint32_t b = root.bucket(k);
		in[b]++;
		least[b] = std::min(least[b], k);
		most[b] = std::max(most[b], k);
	}
	size_t heavy = std::max<size_t>(64, m / 256);
	bool sorted = false;
	for (uint32_t b = 0; b < root.size; b++)
		if (in[b] >= heavy) {
			if (!sorted) {
				std::sort(sample.begin(), sample.end());
				sorted = true;
			}
			auto k = std::lower_bound(sample.begin(), sample.end(), least[b]);
			size_t distinct = 0;
			for (uint64_t seen = 0; k != sample.end() && *k <= most[b]; ++k)
				if (distinct == 0 || *k != seen) {
					seen = *k;
					distinct++;
				}
			int bits = std::clamp(static_cast<int>(std::bit_width(distinct)) + 2, 4, 12);
			uint64_t from, to;
			bucket_keys(root, b, &from, &to);
			c.t.entry[b] = child | c.t.add(least[b], most[b], bits, false, from, to);
		}
}

/* A leaf in the order of the keys, and the entries below it. */
struct leaf {
	uint32_t bucket;
	int64_t below;
};

/* The leaves of node index in the order of their keys, appended to out. */
void leaves(const counting &c, const std::vector<uint32_t> &total, uint32_t index, int64_t &below, std::vector<leaf> &out)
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

/* The node that holds bucket b, and its index within that node. */
const node &node_of(const tree &t, uint32_t b)
{
	auto it = std::upper_bound(t.nodes.begin(), t.nodes.end(), b, [](uint32_t x, const node &n) { return x < n.first; });
	return *(it - 1);
}

/* Splits positions 0 to n - 1 into steps of one level each; returns the positions where they start. */
std::vector<int64_t> find_steps(ranking &r, int64_t n, double density)
{
	std::vector<int64_t> start;
	for (int64_t p = 0; p < n;) {
		unsigned char l = position_level(p, n, density);
		r.level[start.size()] = l;
		start.push_back(p);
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
	return start;
}

/* A threshold not yet known: its step, and its rank within the bucket that holds it. */
struct wanted {
	size_t step;
	int64_t rank;
};

/* A bucket whose keys, from to to, are gathered to select the thresholds in it. */
struct pending {
	uint32_t bucket;
	uint64_t from, to;
	std::vector<wanted> wants;
};

/*
 * Sets the thresholds that lie among the entries from begin to end, which
 * it reorders by their order; key gives an entry's key.
 */
template <class Entry, class Key>
void select(Entry *begin, Entry *end, const std::vector<wanted> &wants, ranking &r, Key key)
{
	Entry *from = begin;
	for (const wanted &w : wants) {
		Entry *at = begin + w.rank;
		assert(at < end);
		if (at >= from) {
			std::nth_element(from, at, end);
			from = at + 1;
		}
		r.threshold[w.step] = key(*at);
	}
}

/*
 * Every count splits each bucket it counts again into at least 2^8 buckets
 * over the keys it was seen to hold, so that a count's keys of a bucket span
 * less than a 128th of the keys of the count before: no field needs more
 * than a dozen counts.  Points that change between counts can keep a split
 * from narrowing; this many counts tell that they did.
 */
const int most_counts = 24;

/*
 * Counts the keys of the field until every threshold is known or lies in a
 * bucket to gather, and finds the steps (r.nsteps and r.level).  Returns the
 * buckets to gather, each with its count in the blocks of the last count.
 * Throws std::bad_alloc when memory runs out, points_changed when the counts
 * disagree.
 */
std::vector<pending> count_thresholds(counting &c, const zel *field, ranking &r, double density)
{
	c.field = field;
	c.points = static_cast<size_t>(field->width) * static_cast<size_t>(field->height);
	/*
	 * Blocks of at least 512 Ki points, at most one a thread: each block
	 * has counters of its own to clear and add up, and each count waits for
	 * its slowest block, which costs most when many programs share the
	 * processors.
	 */
	size_t most_blocks = std::max<size_t>(1, c.points / 524288);
	c.blocks = static_cast<int>(std::min<size_t>(static_cast<size_t>(pool_threads()), most_blocks));
	c.tracked = 0;
	c.slots = 0;
	c.reads = 0;
	plant(c, density);
	/* The first count tracks the keys of the buckets the sample split. */
	c.tracked = c.t.nodes[0].size + 2;
	c.counted = false;

	/* The keys gathered take at most a quarter of a byte a point. */
	const size_t gather_most = std::max<size_t>(c.points / 32, 65536);
	size_t gathering = 0;

	std::vector<pending> gathered;
	std::vector<uint32_t> total;
	std::vector<int64_t> rank; /* of the threshold of each step from 1 */
	std::vector<bool> placed;  /* known, or in a bucket to gather */
	int64_t entries = 0;       /* of the table, by the first count */
	for (int counts = 1;; counts++) {
		if (counts > most_counts)
			throw points_changed();
		pass(c, true, false);
		size_t nb = c.t.entry.size();
		total.assign(nb, 0);
		for (int b = 0; b < c.blocks; b++)
			for (size_t k = 0; k < nb; k++)
				total[k] += c.counts[static_cast<size_t>(b) * nb + k];
		/* Interior points, NaNs and values above maxiter are no entries. */
		total[c.t.nodes[0].size] = 0;
		total[c.t.nodes[0].size + 1] = 0;
		/* The leaves in the order of their keys, and the entries below each. */
		std::vector<leaf> order;
		int64_t below = 0;
		leaves(c, total, 0, below, order);
		/* A later count counts the split buckets again, which must hold what they held. */
		if (counts > 1 && below != entries)
			throw points_changed();
		if (counts == 1) {
			entries = below;
			if (below == 0)
				return gathered;
			std::vector<int64_t> start = find_steps(r, below, density);
			r.nsteps = static_cast<int>(start.size());
			rank.assign(start.size(), 0);
			placed.assign(start.size(), false);
			for (size_t s = 1; s < start.size(); s++)
				rank[s] = start[s] - 1;
		}

		/* The leaf of each threshold not yet placed, by the counts. */
		std::vector<pending> holders;
		size_t at = 0;
		for (size_t s = 1; s < rank.size(); s++) {
			if (placed[s])
				continue;
			while (order[at].below + total[order[at].bucket] <= rank[s])
				if (++at == order.size())
					throw points_changed();
			if (holders.empty() || holders.back().bucket != order[at].bucket)
				holders.push_back({ order[at].bucket, 0, 0, {} });
			holders.back().wants.push_back({ s, rank[s] - order[at].below });
			placed[s] = true;
		}

		/* Each holder's keys: those its bucket can hold or, where tracked, those seen. */
		std::vector<pending> candidates;
		for (pending &h : holders) {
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
				candidates.push_back(std::move(h));
			}
		}
		/*
		 * Gather them all when their keys fit.  Otherwise another count is
		 * due anyway: split every bucket of more than a 256th of what fits,
		 * and gather the others, which then always fit.
		 */
		size_t all = 0;
		for (const pending &p : candidates)
			all += total[p.bucket];
		size_t big = gathering + all <= gather_most ? SIZE_MAX : (gather_most - gathering) / 256;
		std::stable_partition(candidates.begin(), candidates.end(), [&](const pending &p) { return total[p.bucket] <= big; });
		size_t taken = 0;
		while (taken < candidates.size() && total[candidates[taken].bucket] <= big)
			gathering += total[candidates[taken++].bucket];
		for (size_t h = 0; h < taken; h++)
			gathered.push_back(std::move(candidates[h]));
		if (taken == candidates.size())
			break;

		/* At most about 2^16 new buckets in all, at least 2^8 each. */
		size_t splits = candidates.size() - taken;
		int bits = 16;
		while (bits > 8 && (size_t{ 1 } << (16 - bits)) < splits)
			bits--;
		c.tracked = static_cast<uint32_t>(nb);
		for (size_t h = taken; h < candidates.size(); h++) {
			const pending &p = candidates[h];
			const node &n = node_of(c.t, p.bucket);
			uint64_t from, to;
			bucket_keys(n, p.bucket - n.first, &from, &to);
			uint32_t index = c.t.add(p.from, p.to, bits, false, from, to);
			c.t.entry[p.bucket] = child | index;
			for (const wanted &w : p.wants)
				placed[w.step] = false;
		}
	}
	std::sort(gathered.begin(), gathered.end(), [](const pending &x, const pending &y) { return x.from < y.from; });
	return gathered;
}

/* Gathers the keys of the pending buckets in one more pass and selects their thresholds. */
void gather_thresholds(counting &c, const std::vector<pending> &list, ranking &r)
{
	if (list.empty())
		return;
	size_t nb = c.t.entry.size();
	c.slots = list.size();
	c.slot.assign(nb, no_slot);
	c.place.assign(c.slots * static_cast<size_t>(c.blocks), 0);
	std::vector<size_t> start(c.slots + 1, 0);
	for (size_t s = 0; s < c.slots; s++) {
		uint32_t b = list[s].bucket;
		c.slot[b] = static_cast<uint32_t>(s);
		size_t p = start[s];
		for (int k = 0; k < c.blocks; k++) {
			c.place[static_cast<size_t>(k) * c.slots + s] = p;
			p += c.counts[static_cast<size_t>(k) * nb + b];
		}
		start[s + 1] = p;
	}
	c.keys.resize(start[c.slots]);
	pass(c, false, true);
	for (size_t s = 0; s < c.slots; s++)
		select(c.keys.data() + start[s], c.keys.data() + start[s + 1], list[s].wants, r, [](uint64_t k) { return k; });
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
				value = child | shading_node(t, threshold, s, e - 1, threshold[s], threshold[e - 1], 8, from, to, depth + 1);
		}
		t.entry[n.first + k] = value;
	}
	return index;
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
	shading_node(r.shading, r.threshold, 1, s, lo, hi, 12);

	const tree &counted = r.counted;
	r.fast.assign(counted.entry.size(), slow);
	for (const node &n : counted.nodes)
		for (uint32_t b = 0; b < n.size; b++) {
			uint64_t from, to;
			if ((counted.entry[n.first + b] & child) || !bucket_keys(n, b, &from, &to))
				continue;
			/* One step when no threshold lies below a key of the bucket but the first. */
			const uint64_t *t = std::lower_bound(r.threshold + 1, r.threshold + s + 1, from);
			if (*t >= to)
				r.fast[n.first + b] = r.level[t - r.threshold - 1];
		}
	const node &root = counted.nodes[0];
	r.fast[root.size] = r.level[0];
	r.fast[root.size + 1] = r.level[s];
	/* A pending bucket's points are deferred: its entry names it. */
	assert(list.size() < UINT16_MAX - slow);
	for (size_t p = 0; p < list.size(); p++)
		r.fast[list[p].bucket] = static_cast<uint16_t>(slow + 1 + p);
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
	later_point *points;
	std::unique_ptr<std::atomic<size_t>[]> next;
	std::vector<size_t> start;

	/*
	 * Places for n points of pending bucket b, or null when the bucket
	 * holds more points than its count found: the points changed, and
	 * next[b] then tells so, having passed the bucket's end.
	 */
	later_point *take(size_t b, size_t n)
	{
		size_t at = next[b].fetch_add(n, std::memory_order_relaxed);
		return at + n <= start[b + 1] ? points + at : nullptr;
	}

	/* Whether every pending bucket got the points its count found, neither more nor fewer. */
	bool full(size_t buckets) const
	{
		for (size_t b = 0; b < buckets; b++)
			if (next[b].load(std::memory_order_relaxed) != start[b + 1])
				return false;
		return true;
	}
};

/*
 * The grey levels of the n points from index p on into out[0] to out[n -
 * 1]; a point of a pending bucket, whose level is not known yet, is handed
 * to later, and its level left 0.
 */
void shade_run(const ranking &r, const zel *field, size_t p, size_t n, unsigned char *out, deferred *later,
               key_sums *seen)
{
	const node *nodes = r.shading.nodes.data();
	const uint32_t *entry = r.shading.entry.data();
	const uint64_t *threshold = r.threshold;
	const unsigned char *level = r.level;
	const node *counted = r.counted.nodes.data();
	const uint32_t *leaves = r.counted.entry.data();
	const uint16_t *fast = r.fast.data();
	uint64_t keys[piece];
	uint32_t bucket[piece];
	uint16_t hold[piece];
	uint16_t found[piece];
	uint16_t defer[piece];
	for (size_t q0 = 0; q0 < n; q0 += piece) {
		size_t m = std::min(piece, n - q0);
		keys_of(field, p + q0, m, counted[0], keys, bucket, seen);
		unsigned char *o = out + q0;
		/*
		 * Most points find their level in their bucket of the root: stored
		 * without a branch, the others held to be shaded after.  A bucket
		 * of the root that is split is slow too.
		 */
		size_t held = 0;
		for (size_t q = 0; q < m; q++) {
			unsigned v = fast[bucket[q]];
			o[q] = static_cast<unsigned char>(v);
			hold[held] = static_cast<uint16_t>(q);
			held += v >= slow;
		}
		/* The levels of their leaves first, whose lookups then do not wait for the stores. */
		for (size_t h = 0; h < held; h++) {
			size_t q = hold[h];
			uint64_t k = keys[q];
			/* With split buckets, a held key goes down one node without a branch, as when counting. */
			uint32_t top = bucket[q];
			uint32_t e = leaves[top];
			const node &nd = counted[e & child ? e & ~child : 0];
			uint32_t b = e & child ? nd.first + nd.bucket(k) : top;
			found[h] = fast[leaves[b] & child ? leaf_below(counted, leaves, b, k) : b];
		}
		size_t deferring = 0;
		for (size_t h = 0; h < held; h++) {
			size_t q = hold[h];
			unsigned v = found[h];
			if (v < slow) {
				o[q] = static_cast<unsigned char>(v);
			} else if (v == slow) {
				o[q] = level[step_of(nodes, entry, threshold, keys[q])];
			} else {
				o[q] = 0;
				defer[deferring++] = static_cast<uint16_t>(h);
			}
		}
		/* Points of one bucket in a row take their places at once. */
		for (size_t d = 0; d < deferring;) {
			assert(later != nullptr);
			unsigned v = found[defer[d]];
			size_t e = d + 1;
			while (e < deferring && found[defer[e]] == v)
				e++;
			later_point *to = later->take(v - slow - 1, e - d);
			if (to == nullptr) {
				d = e;
				continue;
			}
			for (; d < e; d++) {
				size_t q = hold[defer[d]];
				uint64_t k = keys[q];
				*to++ = { static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32), static_cast<uint32_t>(p + q0 + q) };
			}
		}
	}
}

/*
 * The grey levels of every point of the field into levels, in the field's
 * order, on the pool's threads.  The points are taken a stretch at a time,
 * each handed back once shaded (zel_record::release_points): the levels
 * and the deferred points then take the room of the field's pages as they
 * come, rather than adding to them.
 */
key_sums shade_levels(const ranking &r, const zel *field, unsigned char *levels, deferred *later, int read)
{
	before_read(field, read);
	std::atomic<uint64_t> keys{ 0 };
	size_t points = static_cast<size_t>(field->width) * static_cast<size_t>(field->height);
	const size_t stretch = 65536;
	size_t stretches = (points + stretch - 1) / stretch;
	int blocks = static_cast<int>(std::min<size_t>(static_cast<size_t>(pool_threads()) * 4, std::max<size_t>(1, stretches / 8)));
	pool_for(blocks, [&](int b0, int b1) {
		size_t p0 = stretches * static_cast<size_t>(b0) / static_cast<size_t>(blocks) * stretch;
		size_t p1 = std::min(points, stretches * static_cast<size_t>(b1) / static_cast<size_t>(blocks) * stretch);
		key_sums seen;
		for (size_t p = p0; p < p1; p += stretch) {
			size_t n = std::min(stretch, p1 - p);
			shade_run(r, field, p, n, levels + p, later, &seen);
			zel_record::release_points(field, p, p + n);
		}
		keys.fetch_add(seen.keys, std::memory_order_relaxed);
	});
	/*
	 * The pages that hold points of two stretches are left to the end, and
	 * so is a huge page of the file's cache that a later read mapped again.
	 */
	zel_record::release_points(field, 0, points);
	return { keys.load() };
}

/* Steps and thresholds from the counts, the pending buckets gathered in one more pass. */
void rank_field(ranking &r, const zel *field, double density)
{
	r.maxiter = field->maxiter;
	r.nsteps = 1;
	r.level[0] = 0;
	counting c;
	std::vector<pending> list = count_thresholds(c, field, r, density);
	gather_thresholds(c, list, r);
	r.counted = std::move(c.t);
	plant_shading(r, density, {});
}

} // namespace

void (*ranking_before_read)(const zel *field, int read) = nullptr;

ranking *ranking_create(const zel *field, double density)
{
	assert(field);
	assert(density >= 1);
	ranking *r = new (std::nothrow) ranking;
	if (r == nullptr)
		return nullptr;
	try {
		rank_field(*r, field, density);
	} catch (const points_changed &) {
		delete r;
		return nullptr;
	} catch (const std::bad_alloc &) {
		delete r;
		return nullptr;
	}
	return r;
}

unsigned char ranking_level(const ranking *r, double value)
{
	assert(r);
	uint64_t k = key_of(value, r->maxiter);
	return r->level[step_of(r->shading.nodes.data(), r->shading.entry.data(), r->threshold, k)];
}

void ranking_shade(const ranking *r, const zel *field, int i0, int i1, pgm *image)
{
	assert(r);
	assert(field);
	assert(0 <= i0 && i0 <= i1 && i1 <= field->width);
	size_t height = static_cast<size_t>(field->height);
	std::vector<unsigned char> column(height);
	for (int i = i0; i < i1; i++) {
		key_sums seen;
		shade_run(*r, field, static_cast<size_t>(i) * height, height, column.data(), nullptr, &seen);
		for (size_t j = 0; j < height; j++)
			pgm_set(image, i, static_cast<int>(j), column[j]);
	}
}

void ranking_free(ranking *r)
{
	delete r;
}

unsigned char *ranking_levels(const zel *field, double density)
{
	assert(field);
	assert(density >= 1);
	size_t bytes = static_cast<size_t>(field->width) * static_cast<size_t>(field->height);
	unsigned char *levels = nullptr;
	ranking *r = new (std::nothrow) ranking;
	if (r == nullptr)
		return nullptr;
	try {
		r->maxiter = field->maxiter;
		r->nsteps = 1;
		r->level[0] = 0;
		counting c;
		std::vector<pending> list = count_thresholds(c, field, *r, density);
		/*
		 * The thresholds of a pending bucket are not known, but every key
		 * outside it lies on the same side of them as of the key just
		 * below the bucket: set them there, and defer the points of the
		 * bucket.
		 */
		deferred later;
		later.start.assign(list.size() + 1, 0);
		for (size_t p = 0; p < list.size(); p++) {
			for (const wanted &w : list[p].wants)
				r->threshold[w.step] = list[p].from == 0 ? 0 : list[p].from - 1;
			size_t keys = 0;
			for (int b = 0; b < c.blocks; b++)
				keys += c.counts[static_cast<size_t>(b) * c.t.entry.size() + list[p].bucket];
			later.start[p + 1] = later.start[p] + keys;
		}
		/* The counters are done with; the deferred points take their place. */
		std::vector<uint32_t>().swap(c.counts);
		std::vector<key_span>().swap(c.spans);
#ifdef __GLIBC__
		/* Freed blocks of this size stay in the heap, beside the levels to come, unless handed back. */
		malloc_trim(0);
#endif
		r->counted = std::move(c.t);
		plant_shading(*r, density, list);
		/* The levels only now, so that they are not held beside the counters. */
		levels = static_cast<unsigned char *>(big_alloc(bytes));
		if (levels == nullptr)
			throw std::bad_alloc();
		/* Left unwritten, so that its pages come as points are deferred and the field's pages go. */
		size_t deferring = later.start.back();
		std::unique_ptr<later_point[]> points(new later_point[deferring]);
		later.points = points.get();
		later.next.reset(new std::atomic<size_t>[list.size() + 1]);
		for (size_t p = 0; p < list.size(); p++)
			later.next[p] = later.start[p];
		key_sums seen = shade_levels(*r, field, levels, list.empty() ? nullptr : &later, c.reads);
		if (!(seen == c.seen) || !later.full(list.size()))
			throw points_changed();
		if (!list.empty()) {
			/*
			 * The thresholds among the deferred points of each bucket, and
			 * then their levels: a thread for every 64 Ki points or so,
			 * which would cost more to wake than they save otherwise.
			 */
			size_t lists = list.size(), groups = std::clamp<size_t>(deferring / 65536, 1, lists);
			pool_for(static_cast<int>(groups), [&](int g0, int g1) {
				size_t p0 = lists * static_cast<size_t>(g0) / groups, p1 = lists * static_cast<size_t>(g1) / groups;
				for (size_t p = p0; p < p1; p++)
					select(points.get() + later.start[p], points.get() + later.start[p + 1], list[p].wants, *r,
					       [](const later_point &q) { return q.key(); });
			});
			plant_shading(*r, density, {});
			const node *nodes = r->shading.nodes.data();
			const uint32_t *entry = r->shading.entry.data();
			const size_t part = 65536;
			size_t parts = (deferring + part - 1) / part;
			pool_for(static_cast<int>(parts), [&](int b0, int b1) {
				size_t end = std::min(deferring, static_cast<size_t>(b1) * part);
				for (size_t q = static_cast<size_t>(b0) * part; q < end; q++)
					levels[points[q].point] = r->level[step_of(nodes, entry, r->threshold, points[q].key())];
			});
		}
	} catch (const std::bad_alloc &) {
		big_free(levels, bytes);
		levels = nullptr;
	} catch (const points_changed &) {
		big_free(levels, bytes);
		levels = nullptr;
	}
	delete r;
	return levels;
}
