/* zel-to-mmit's file: bands of rows of doubles, each made and written by one thread. */

#include "check.h"

#include "mmit.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bigmem.h"
#include "le.h"
#include "out.h"
#include "pool.h"
#include "save.h"
#include "size.h"
#include "wide.h"
#include "zel_door.h"

#ifdef WIDE_HAS_AVX2
#include <immintrin.h>
#endif

namespace {

/*
 * The file is made a band at a time: a run of whole rows of at most
 * band_most points, or a piece of one row where a row is longer.  A thread
 * makes a band into a buffer of its own and writes it from there.  The
 * taller a band, the longer the runs in which the columns are read: a band
 * of 34 rows of a field 3840 points wide reads each column two cache lines
 * at a time, a page apart, and makes the file a fifth slower than one of
 * 136 rows (4 MiB), past which taller bands gain nothing.
 * With many threads the bands shrink so that their buffers together stay
 * within band_budget points, down to band_least.
 */
const int band_most = 1 << 19;
const int band_least = 1 << 17;
const int band_budget = 1 << 22;

int band_points()
{
	int threads = pool_threads();
	int points = band_budget / threads;
	return points > band_most ? band_most : points < band_least ? band_least : points;
}

/* The columns turned together: a block of them, read a few rows at a time, fills whole cache lines of a row. */
const int block_columns = 8;

/*
 * Asks for the cache lines of the next block of columns that hold row t
 * on, 16 rows of each array at a time.  A block reads its columns in runs
 * too short for the processor to see them coming, and its next block lies
 * pages away; asked for a block ahead, they take a tenth to a fifth less
 * time.
 */
inline void ask_ahead(const point_count *next_counts, const point_term *next_terms, size_t height, int t)
{
	if (next_counts != nullptr && t % 16 == 0)
		for (int c = 0; c < block_columns; c++) {
			size_t k = static_cast<size_t>(c) * height + static_cast<size_t>(t);
			__builtin_prefetch(next_counts + k);
			__builtin_prefetch(next_terms + k);
		}
}

/*
 * The plain turn: columns c0 to c1 - 1 of rows t0 to n - 1, from arrays of
 * columns height points apart, to rows stride values apart.
 */
void rows_plain(const point_count *counts, const point_term *terms, size_t height, int32_t maxiter, int c0, int c1,
                int t0, int n, size_t stride, double *rows)
{
	for (int t = t0; t < n; t++) {
		double *row = rows + static_cast<size_t>(t) * stride;
		for (int c = c0; c < c1; c++) {
			size_t k = static_cast<size_t>(c) * height + static_cast<size_t>(t);
			row[c] = zel_door::point_value(counts[k], terms[k], maxiter);
		}
	}
}

#ifdef WIDE_HAS_AVX2
/*
 * The values of four points of a column at a time, as point_value gives
 * them: the count plus the term taken from 1, both in doubles, or maxiter
 * where the count is maxiter.
 */
WIDE_AVX2 inline __m256d values_avx2(const point_count *counts, const point_term *terms, __m128i maxiter,
                                     __m256d maxiter_value)
{
	__m128i count = _mm_loadu_si128(reinterpret_cast<const __m128i *>(counts));
	__m256d term = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(terms))));
	__m256d escaped = _mm256_add_pd(_mm256_cvtepi32_pd(count), _mm256_sub_pd(_mm256_set1_pd(1.0), term));
	__m256d interior = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(count, maxiter)));
	return _mm256_blendv_pd(escaped, maxiter_value, interior);
}

/*
 * A block of eight columns, four rows at a time, turned in registers in two
 * halves of four columns.  Returns the rows done, a multiple of four.
 */
WIDE_AVX2 int block_avx2(const point_count *counts, const point_term *terms, size_t height, int32_t maxiter, int n,
                         size_t stride, double *rows, const point_count *next_counts, const point_term *next_terms)
{
	__m128i most = _mm_set1_epi32(maxiter);
	__m256d most_value = _mm256_set1_pd(maxiter);
	int t = 0;
	for (; t + 4 <= n; t += 4) {
		ask_ahead(next_counts, next_terms, height, t);
		double *to = rows + static_cast<size_t>(t) * stride;
		for (int c = 0; c < block_columns; c += 4) {
			size_t k = static_cast<size_t>(c) * height + static_cast<size_t>(t);
			__m256d a = values_avx2(counts + k, terms + k, most, most_value);
			__m256d b = values_avx2(counts + k + height, terms + k + height, most, most_value);
			__m256d d = values_avx2(counts + k + 2 * height, terms + k + 2 * height, most, most_value);
			__m256d e = values_avx2(counts + k + 3 * height, terms + k + 3 * height, most, most_value);
			/* Pairs of rows of the two pairs of columns, then the halves swapped into place. */
			__m256d ab_low = _mm256_unpacklo_pd(a, b), ab_high = _mm256_unpackhi_pd(a, b);
			__m256d de_low = _mm256_unpacklo_pd(d, e), de_high = _mm256_unpackhi_pd(d, e);
			_mm256_storeu_pd(to + c, _mm256_permute2f128_pd(ab_low, de_low, 0x20));
			_mm256_storeu_pd(to + stride + c, _mm256_permute2f128_pd(ab_high, de_high, 0x20));
			_mm256_storeu_pd(to + 2 * stride + c, _mm256_permute2f128_pd(ab_low, de_low, 0x31));
			_mm256_storeu_pd(to + 3 * stride + c, _mm256_permute2f128_pd(ab_high, de_high, 0x31));
		}
	}
	return t;
}
#endif

#ifdef WIDE_HAS_AVX512
/*
 * GCC's own AVX-512 intrinsics start their results from a register left
 * undefined on purpose, which it then warns of as maybe used uninitialized
 * when it optimises little.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

/* The values of eight points of a column at a time, as values_avx2 gives four. */
WIDE_AVX512 inline __m512d values_avx512(const point_count *counts, const point_term *terms, __m256i maxiter,
                                         __m512d maxiter_value)
{
	__m256i count = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(counts));
	__m512d term = _mm512_cvtps_pd(_mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(terms))));
	__m512d escaped = _mm512_add_pd(_mm512_cvtepi32_pd(count), _mm512_sub_pd(_mm512_set1_pd(1.0), term));
	return _mm512_mask_blend_pd(_mm256_cmpeq_epi32_mask(count, maxiter), escaped, maxiter_value);
}

/* A block of eight columns, eight rows at a time, turned in registers.  Returns the rows done, a multiple of eight. */
WIDE_AVX512 int block_avx512(const point_count *counts, const point_term *terms, size_t height, int32_t maxiter,
                             int n, size_t stride, double *rows, const point_count *next_counts,
                             const point_term *next_terms)
{
	__m256i most = _mm256_set1_epi32(maxiter);
	__m512d most_value = _mm512_set1_pd(maxiter);
	/* Elements of two registers, the second's from 8: the same pair of each quarter, then the other pair. */
	const __m512i low_pairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
	const __m512i high_pairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
	int t = 0;
	for (; t + 8 <= n; t += 8) {
		ask_ahead(next_counts, next_terms, height, t);
		__m512d v[8];
		for (int c = 0; c < 8; c++) {
			size_t k = static_cast<size_t>(c) * height + static_cast<size_t>(t);
			v[c] = values_avx512(counts + k, terms + k, most, most_value);
		}
		/* Rows in pairs of columns, then in fours, then in eights: 1, 2 and 4 values at a time. */
		__m512d p[8], q[8];
		for (int c = 0; c < 8; c += 2) {
			p[c] = _mm512_unpacklo_pd(v[c], v[c + 1]);
			p[c + 1] = _mm512_unpackhi_pd(v[c], v[c + 1]);
		}
		for (int h = 0; h < 8; h += 4)
			for (int s = 0; s < 2; s++) {
				q[h + s] = _mm512_permutex2var_pd(p[h + s], low_pairs, p[h + s + 2]);
				q[h + s + 2] = _mm512_permutex2var_pd(p[h + s], high_pairs, p[h + s + 2]);
			}
		/* q[s] holds rows s and s + 4 of columns 0 to 3, q[s + 4] the same rows of columns 4 to 7. */
		double *to = rows + static_cast<size_t>(t) * stride;
		for (int s = 0; s < 4; s++) {
			_mm512_storeu_pd(to + static_cast<size_t>(s) * stride, _mm512_shuffle_f64x2(q[s], q[s + 4], 0x44));
			_mm512_storeu_pd(to + static_cast<size_t>(s + 4) * stride, _mm512_shuffle_f64x2(q[s], q[s + 4], 0xee));
		}
	}
	return t;
}
#pragma GCC diagnostic pop
#endif

/* The bands of the file of a field: which rows and columns band b holds, and where its values start. */
struct bands {
	int width, height;
	int rows;     /* of a band of whole rows; 1 for pieces of a row */
	int piece;    /* the columns of a band */
	int per_row;  /* bands across a row */
	int count;    /* bands in all */

	explicit bands(const zel *field) : width(zel_width(field)), height(zel_height(field))
	{
		int points = band_points();
		piece = width < points ? width : points;
		rows = width < points ? points / width : 1;
		rows = rows < height ? rows : height;
		per_row = (width - 1) / piece + 1;
		/* Fewer than 2^31 points, and every band but the last of a row full. */
		int64_t n = static_cast<int64_t>((height - 1) / rows + 1) * per_row;
		count = static_cast<int>(n);
	}
	/* The first row, the rows, the first column and the columns of band b. */
	void of(int b, int *j0, int *n, int *first, int *columns) const
	{
		*j0 = b / per_row * rows;
		*n = height - *j0 < rows ? height - *j0 : rows;
		*first = b % per_row * piece;
		*columns = width - *first < piece ? width - *first : piece;
	}
	/* Where band b's values start among the values of the file. */
	size_t start(int b) const
	{
		int j0, n, first, columns;
		of(b, &j0, &n, &first, &columns);
		return static_cast<size_t>(j0) * static_cast<size_t>(width) + static_cast<size_t>(first);
	}
	/* The most values a band holds. */
	size_t most() const { return static_cast<size_t>(rows) * static_cast<size_t>(piece); }
};

/* Band b made into values: the number of them. */
size_t make_band(const zel *field, const bands &B, int b, double *values)
{
	int j0, n, first, columns;
	B.of(b, &j0, &n, &first, &columns);
	mmit_rows(field, first, columns, j0, n, values);
	return static_cast<size_t>(n) * static_cast<size_t>(columns);
}

/* Doubles in the file's byte order, in place. */
void to_little_endian(double *values, size_t n)
{
	if constexpr (std::endian::native != std::endian::little) {
		unsigned char *p = reinterpret_cast<unsigned char *>(values);
		for (size_t k = 0; k < n; k++, p += 8)
			for (int e = 0; e < 4; e++)
				std::swap(p[e], p[7 - e]);
	} else {
		(void)values;
		(void)n;
	}
}


/* The buffers of the threads that make bands, each made when a thread first needs one and kept for the next. */
class band_buffers {
public:
	explicit band_buffers(size_t size) : bytes(size) {}
	~band_buffers()
	{
		for (double *b : made)
			big_free(b, bytes);
	}
	band_buffers(const band_buffers &) = delete;
	band_buffers &operator=(const band_buffers &) = delete;
	/* A buffer for the calling thread, or null when memory runs out. */
	double *take()
	{
		std::lock_guard<std::mutex> held(lock);
		if (!spare.empty()) {
			double *b = spare.back();
			spare.pop_back();
			return b;
		}
		double *b = static_cast<double *>(big_alloc(bytes));
		if (b != nullptr)
			made.push_back(b);
		return b;
	}
	void give(double *b)
	{
		std::lock_guard<std::mutex> held(lock);
		spare.push_back(b);
	}

private:
	size_t bytes;
	std::mutex lock;
	std::vector<double *> made, spare;
};

/*
 * The file written at its offsets: each thread writes the bands it makes
 * where they go, while the others go on making theirs.  The stream is left
 * at the end of the file, as if it had been written through it.
 */
int save_at(const zel *field, const bands &B, FILE *f)
{
	int fd = fileno(f);
	off_t start = ftello(f);
	if (start < 0)
		return 0;
	unsigned char head[8];
	for (int b = 0; b < 4; b++) {
		head[b] = static_cast<unsigned char>(static_cast<uint32_t>(B.width) >> (8 * b));
		head[4 + b] = static_cast<unsigned char>(static_cast<uint32_t>(B.height) >> (8 * b));
	}
	off_t values_at = start + 8;
	off_t end = values_at + static_cast<off_t>(8 * static_cast<size_t>(B.width) * static_cast<size_t>(B.height));
	if (!out_write_at(fd, head, 8, start))
		return 0;
	if (pool_threads() > 1 && B.count > 1)
		zel_door::populate_field(field);
	band_buffers buffers(8 * B.most());
	std::atomic<bool> failed{ false };
	pool_for(B.count, [&](int begin, int stop) {
		double *values = buffers.take();
		if (values == nullptr) {
			failed = true;
			return;
		}
		for (int b = begin; b < stop && !failed; b++) {
			size_t count = make_band(field, B, b, values);
			to_little_endian(values, count);
			if (!out_write_at(fd, values, 8 * count, values_at + static_cast<off_t>(8 * B.start(b))))
				failed = true;
		}
		buffers.give(values);
	});
	return !failed && fseeko(f, end, SEEK_SET) == 0;
}

/*
 * A stream written in order (a pipe): a band for each thread made at once,
 * side by side in one buffer, and then written together.
 */
int save_in_order(const zel *field, const bands &B, FILE *f)
{
	int group = pool_threads() < B.count ? pool_threads() : B.count;
	if (group > 1)
		zel_door::populate_field(field);
	size_t bytes = 0;
	if (!size_array(group, static_cast<int64_t>(B.most()), 8, &bytes))
		return 0;
	double *values = static_cast<double *>(big_alloc(bytes));
	int ok = values != nullptr && le_write32(f, B.width) && le_write32(f, B.height);
	for (int g0 = 0; ok && g0 < B.count; g0 += group) {
		int g1 = B.count - g0 < group ? B.count : g0 + group;
		size_t at = B.start(g0);
		pool_for(g1 - g0, [&](int begin, int stop) {
			for (int b = g0 + begin; b < g0 + stop; b++)
				make_band(field, B, b, values + (B.start(b) - at));
		});
		size_t end = g1 < B.count ? B.start(g1) : static_cast<size_t>(B.width) * static_cast<size_t>(B.height);
		ok = le_write_block(f, values, 8, end - at);
	}
	big_free(values, bytes);
	return ok;
}

} // namespace

void mmit_rows(const zel *field, int first, int columns, int j0, int n, double *rows)
{
	assert(field && rows);
	assert(0 <= first && columns >= 1 && first <= zel_width(field) - columns);
	assert(0 <= j0 && n >= 1 && j0 <= zel_height(field) - n);
	size_t height = static_cast<size_t>(zel_height(field));
	size_t at = static_cast<size_t>(first) * height + static_cast<size_t>(j0);
	const point_count *counts = zel_door::counts(field) + at;
	const point_term *terms = zel_door::terms(field) + at;
	int32_t maxiter = static_cast<int32_t>(zel_maxiter(field));
	size_t stride = static_cast<size_t>(columns);
	for (int c = 0; c < columns; c += block_columns) {
		int c1 = columns - c < block_columns ? columns : c + block_columns;
		int t = 0;
#ifdef WIDE_HAS_AVX2
		size_t k = static_cast<size_t>(c) * height, next = k + block_columns * height;
		bool ahead = c1 + block_columns <= columns;
		const point_count *next_counts = ahead ? counts + next : nullptr;
		const point_term *next_terms = ahead ? terms + next : nullptr;
#endif
#ifdef WIDE_HAS_AVX512
		if (c1 - c == block_columns && wide_avx512())
			t = block_avx512(counts + k, terms + k, height, maxiter, n, stride, rows + c, next_counts, next_terms);
#endif
#ifdef WIDE_HAS_AVX2
		if (c1 - c == block_columns && t == 0 && wide_avx2())
			t = block_avx2(counts + k, terms + k, height, maxiter, n, stride, rows + c, next_counts, next_terms);
#endif
		rows_plain(counts, terms, height, maxiter, c, c1, t, n, stride, rows);
	}
}

int mmit_save(const zel *field, const char *path)
{
	assert(field);
	bands B(field);
	size_t values = 0;
	long long total =
		size_array(B.width, B.height, 8, &values) ? 8 + static_cast<long long>(values) : 0;
	return save_output(path, total,
	                   [&](FILE *f) { return out_seekable(f) ? save_at(field, B, f) : save_in_order(field, B, f); });
}
