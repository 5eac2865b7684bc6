/* The slope shadings: pieces of columns with their neighbours, the grey of zel-pseudo-de, the lines of the strip. */

#include "check.h"

#include "slope.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grey.h"
#include "size.h"
#include "turn.h"
#include "wide.h"
#include "zel_door.h"

#ifdef WIDE_HAS_AVX2
#include <immintrin.h>
#endif

slope_columns::slope_columns(const zel *of, int piece_rows)
    : field(of), width(zel_width(of)), height(zel_height(of)), rows(piece_rows)
{
	assert(rows >= 1);
	size_t bytes;
	if (size_array(static_cast<int64_t>(rows) + 1, 2, sizeof(double), &bytes))
		memory = static_cast<double *>(malloc(bytes));
	slot[0] = memory;
	slot[1] = memory + (memory != nullptr ? rows + 1 : 0);
}

slope_columns::~slope_columns()
{
	free(memory);
}

/* The slot that holds column, reading it into the slot that does not hold keep. */
int slope_columns::hold(int column, int keep)
{
	for (int s = 0; s < 2; s++)
		if (held[s] == column)
			return s;
	int s = held[0] == keep ? 1 : 0;
	/* Moving through the columns in increasing order, the next column is read next. */
	if (column + 1 < width)
		zel_door::prefetch_column(field, column + 1, first, count);
	zel_get_column(field, column, first, count, slot[s]);
	int after = first + count;
	slot[s][count] = zel_get(field, column, after < height ? after : slope_neighbour_of(height - 1, height).index);
	held[s] = column;
	return s;
}

void slope_columns::move_to(int i, int j0, int n)
{
	assert(ok());
	assert(0 <= i && i < width);
	assert(0 <= j0 && 1 <= n && n <= rows && n <= height - j0);
	if (j0 != first || n != count) {
		first = j0;
		count = n;
		held[0] = held[1] = -1;
	}
	slope_neighbour right = slope_neighbour_of(i, width);
	int current = hold(i, right.index);
	int beside = hold(right.index, i);
	values = slot[current];
	across = slot[beside];
	sign = right.sign;
	below_sign = j0 + n < height ? 1.0 : slope_neighbour_of(height - 1, height).sign;
}

/*
 * The levels of zel-pseudo-de are found from the squared normal lengths by
 * the table of slope_levels, which gives them exactly as the square root,
 * the quotient and the conversion would, for less than either costs.
 */
static const slope_levels &pseudo_levels()
{
	static const slope_levels table;
	return table;
}

namespace {

/* The level of the sums of values[t] with its neighbours; white where the value is interior. */
SLOPE_INLINE void grey_piece(const slope_levels &level, const double *values, const double *across, int t, int n,
                             double maxiter, unsigned char *levels)
{
	for (; t < n; t++) {
		double v = values[t];
		unsigned char escaped = level(slope_sum(across[t] - v, values[t + 1] - v));
		levels[t] = v == maxiter ? grey_level(1.0f) : escaped;
	}
}

#ifdef WIDE_HAS_AVX2
/*
 * Four points to a register, each gathering the entry of its bucket.  The
 * low bits of the sums and entries are below 2^44, so the signed comparison
 * orders them as unsigned; the bucket is held below buckets as
 * slope_levels::bucket holds it, a difference below 0 (never met: no sum is
 * below 1) or above the last taking the last.
 */
WIDE_AVX2 void grey_piece_avx2(const slope_levels &level, const double *values, const double *across, int n,
                               double maxiter, unsigned char *levels)
{
	const __m256i one = _mm256_set1_epi64x(static_cast<long long>(slope_levels::one));
	const __m256i last = _mm256_set1_epi64x(slope_levels::buckets);
	const __m256i low = _mm256_set1_epi64x(static_cast<long long>(slope_levels::low));
	const __m256i zero = _mm256_setzero_si256();
	const __m256d interior = _mm256_set1_pd(maxiter), unit = _mm256_set1_pd(1);
	const __m256i white = _mm256_set1_epi64x(grey_level(1.0f));
	const long long *entry = reinterpret_cast<const long long *>(level.entry);
	int t = 0;
	for (; t + 4 <= n; t += 4) {
		__m256d v = _mm256_loadu_pd(values + t);
		__m256d zx = _mm256_sub_pd(_mm256_loadu_pd(across + t), v);
		__m256d zy = _mm256_sub_pd(_mm256_loadu_pd(values + t + 1), v);
		__m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(zx, zx), _mm256_mul_pd(zy, zy)), unit);
		__m256i bits = _mm256_castpd_si256(sum);
		__m256i q = _mm256_sub_epi64(_mm256_srli_epi64(bits, slope_levels::low_bits), one);
		__m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(q, last), _mm256_cmpgt_epi64(zero, q));
		q = _mm256_blendv_epi8(q, last, outside);
		__m256i e = _mm256_i64gather_epi64(entry, q, 8);
		/* The comparison is -1 where the sum is past the bucket's last of its level. */
		__m256i past = _mm256_cmpgt_epi64(_mm256_and_si256(bits, low), _mm256_and_si256(e, low));
		__m256i g = _mm256_add_epi64(_mm256_srli_epi64(e, slope_levels::low_bits), past);
		g = _mm256_blendv_epi8(g, white, _mm256_castpd_si256(_mm256_cmp_pd(v, interior, _CMP_EQ_OQ)));
		/* The low byte of each of the four lanes, side by side. */
		__m256i bytes = _mm256_shuffle_epi8(g, _mm256_setr_epi8(0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
		                                                        -1, -1, 0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1,
		                                                        -1, -1, -1, -1, -1));
		int lo = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
		int hi = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
		uint32_t four = static_cast<uint32_t>(lo & 0xffff) | static_cast<uint32_t>(hi & 0xffff) << 16;
		memcpy(levels + t, &four, 4);
	}
	grey_piece(level, values, across, t, n, maxiter, levels);
}
#endif

/*
 * And for AVX-512, sixteen points at a time, the last of them masked.  The
 * sums are taken as doubles, eight to a register, and the level first read
 * from an estimate of 255 / sqrt(sum) in single precision, sixteen to a
 * register: the processor's reciprocal square root, within 2^-14, and one
 * step of Newton's.  With the rounding of the sum to float and of the
 * step's five operations, the estimate lies within 2^-16 of
 * 255 / sqrt(sum); the grey that the level truncates, 255 x float(1 /
 * sqrt(sum)), within 2^-15 of it (two roundings to float, each within
 * 2^-24 of at most 255).  So where the estimate is more than 2^-12 from
 * every whole level, the two truncate alike.  A sum of 1 and an interior
 * point are white, and a NaN or infinite sum, or one past the largest
 * float, whose estimate is NaN or below 1, black.  Only where some point
 * falls nearer a whole level are the levels taken from the table, by a
 * gather: the comparisons there are unsigned, the bucket held as
 * slope_levels::bucket holds it.
 */
#ifdef WIDE_HAS_AVX512
/*
 * GCC 12's intrinsics start many results from a register left undefined
 * on purpose, which its flow analysis takes, with little optimisation (as
 * in the sanitizers' builds), for a value used uninitialised.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
WIDE_AVX512 SLOPE_INLINE __m512i table_eight(const uint64_t *entry, __m512d sum)
{
	const __m512i one = _mm512_set1_epi64(static_cast<long long>(slope_levels::one));
	const __m512i last = _mm512_set1_epi64(slope_levels::buckets);
	const __m512i low = _mm512_set1_epi64(static_cast<long long>(slope_levels::low));
	__m512i bits = _mm512_castpd_si512(sum);
	__m512i q = _mm512_min_epu64(_mm512_sub_epi64(_mm512_srli_epi64(bits, slope_levels::low_bits), one), last);
	__m512i e = _mm512_i64gather_epi64(q, entry, 8);
	__mmask8 past = _mm512_cmpgt_epu64_mask(_mm512_and_si512(bits, low), _mm512_and_si512(e, low));
	__m512i g = _mm512_srli_epi64(e, slope_levels::low_bits);
	return _mm512_mask_sub_epi64(g, past, g, _mm512_set1_epi64(1));
}

/* The sums of eight points, and in *inner those that are interior. */
WIDE_AVX512 SLOPE_INLINE __m512d sum_eight(const double *values, const double *across, double maxiter,
                                           __mmask8 lanes, __mmask8 *inner)
{
	__m512d v = _mm512_maskz_loadu_pd(lanes, values);
	__m512d zx = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, across), v);
	__m512d zy = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, values + 1), v);
	*inner = _mm512_cmp_pd_mask(v, _mm512_set1_pd(maxiter), _CMP_EQ_OQ);
	return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(zx, zx), _mm512_mul_pd(zy, zy)), _mm512_set1_pd(1));
}

WIDE_AVX512 SLOPE_INLINE void grey_sixteen(const uint64_t *entry, const double *values, const double *across,
                                           double maxiter, __mmask16 lanes, unsigned char *levels)
{
	__mmask8 lanes0 = static_cast<__mmask8>(lanes), lanes1 = static_cast<__mmask8>(lanes >> 8);
	__mmask8 inner0, inner1;
	__m512d sum0 = sum_eight(values, across, maxiter, lanes0, &inner0);
	__m512d sum1 = sum_eight(values + 8, across + 8, maxiter, lanes1, &inner1);
	__mmask8 flat0 = _mm512_cmp_pd_mask(sum0, _mm512_set1_pd(1), _CMP_EQ_OQ);
	__mmask8 flat1 = _mm512_cmp_pd_mask(sum1, _mm512_set1_pd(1), _CMP_EQ_OQ);
	__mmask16 white = static_cast<__mmask16>((inner0 | flat0) | (inner1 | flat1) << 8);
	__m512 s = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(sum0)), _mm512_cvtpd_ps(sum1), 1);
	__m512 r = _mm512_rsqrt14_ps(s);
	__m512 h = _mm512_mul_ps(_mm512_mul_ps(s, r), r);
	/* 255 r (1.5 - h / 2), 0 where it is NaN (maxps takes its second operand then). */
	__m512 x = _mm512_mul_ps(r, _mm512_sub_ps(_mm512_set1_ps(382.5f), _mm512_mul_ps(_mm512_set1_ps(127.5f), h)));
	x = _mm512_max_ps(x, _mm512_setzero_ps());
	__m512 whole = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
	__m512 off = _mm512_abs_ps(_mm512_sub_ps(x, whole));
	__mmask16 near = _mm512_cmp_ps_mask(off, _mm512_set1_ps(0x1p-12f), _CMP_LT_OQ) &
	                 _mm512_cmp_ps_mask(whole, _mm512_set1_ps(1), _CMP_GE_OQ) & ~white & lanes;
	if (near == 0) {
		__m512i g = _mm512_mask_mov_epi32(_mm512_cvttps_epi32(x), white, _mm512_set1_epi32(grey_level(1.0f)));
		_mm512_mask_cvtepi32_storeu_epi8(levels, lanes, g);
		return;
	}
	__m512i w = _mm512_set1_epi64(grey_level(1.0f));
	_mm512_mask_cvtepi64_storeu_epi8(levels, lanes0, _mm512_mask_mov_epi64(table_eight(entry, sum0), inner0, w));
	_mm512_mask_cvtepi64_storeu_epi8(levels + 8, lanes1, _mm512_mask_mov_epi64(table_eight(entry, sum1), inner1, w));
}

WIDE_AVX512 void grey_piece_avx512(const slope_levels &level, const double *values, const double *across, int n,
                                   double maxiter, unsigned char *levels)
{
	int t = 0;
	for (; t + 16 <= n; t += 16)
		grey_sixteen(level.entry, values + t, across + t, maxiter, 0xffff, levels + t);
	if (t < n)
		grey_sixteen(level.entry, values + t, across + t, maxiter, static_cast<__mmask16>((1u << (n - t)) - 1),
		             levels + t);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

} // namespace

void slope_grey_piece(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
#ifdef WIDE_HAS_AVX512
	if (wide_avx512()) {
		grey_piece_avx512(pseudo_levels(), values, across, n, maxiter, levels);
		return;
	}
#endif
	slope_grey_piece_avx2(values, across, n, maxiter, levels);
}

void slope_grey_piece_avx2(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
#ifdef WIDE_HAS_AVX2
	if (wide_avx2()) {
		grey_piece_avx2(pseudo_levels(), values, across, n, maxiter, levels);
		return;
	}
#endif
	grey_piece(pseudo_levels(), values, across, 0, n, maxiter, levels);
}

void slope_grey_piece_base(const double *values, const double *across, int n, double maxiter, unsigned char *levels)
{
	grey_piece(pseudo_levels(), values, across, 0, n, maxiter, levels);
}

int slope_grey_columns(const zel *field, int i0, int i1, int j0, int j1, unsigned char *band)
{
	assert(0 <= i0 && i0 <= i1 && i1 <= zel_width(field) && 0 <= j0 && j0 < j1 && j1 <= zel_height(field));
	double maxiter = zel_maxiter(field);
	int rows = j1 - j0 < slope_piece_rows ? j1 - j0 : slope_piece_rows;
	slope_columns columns(field, rows);
	if (!columns.ok())
		return 0;
	return tile_grey_image(zel_width(field), i0, i1, j0, j1, rows, band,
	                       [&](int i, int j, int n, unsigned char *levels) {
				       columns.move_to(i, j, n);
				       slope_grey_piece(columns.values, columns.across, n, maxiter, levels);
			       });
}

slope_levels::slope_levels()
{
	auto level_of = [](uint64_t bits) { return grey_level(slope_grey(std::bit_cast<double>(bits))); };
	for (int q = 0; q < buckets; q++) {
		uint64_t lo = (one + static_cast<uint64_t>(q)) << low_bits;
		uint64_t hi = lo + low;
		int top = level_of(lo);
		int bottom = level_of(hi);
		assert(top - bottom <= 1);
		/* The last sum of the bucket at the top level, between lo and hi. */
		while (top != bottom && hi - lo > 1) {
			uint64_t mid = lo + (hi - lo) / 2;
			if (level_of(mid) == top)
				lo = mid;
			else
				hi = mid;
		}
		entry[q] = static_cast<uint64_t>(top) << low_bits | ((top != bottom ? lo : hi) & low);
	}
	entry[buckets] = low;
}

/* The pixel at angle k of row1, with next the next angle. */
static SLOPE_INLINE unsigned char line_pixel(const slope_levels &level, const double *row0, const double *row1,
                                             double maxiter, int k, int next)
{
	double n0 = row1[k];
	double zx = row1[next] - n0;
	double zy = row0[k] - n0;
	unsigned char escaped = level(slope_sum(zx, zy));
	return n0 >= maxiter ? 255 : escaped;
}

void slope_grey_line(const slope_levels &level, const double *row0, const double *row1, double maxiter,
                     int circumference, int k0, int k1, unsigned char *pixels)
{
	assert(0 <= k0 && k0 <= k1 && k1 <= circumference);
	/* The last angle's next one is angle 0. */
	int unwrapped = k1 < circumference ? k1 : circumference - 1;
	for (int k = k0; k < unwrapped; k++)
		pixels[k] = line_pixel(level, row0, row1, maxiter, k, k + 1);
	// The second test matters for an empty range at the end: with k0 = k1 = circumference = 8,
	// unwrapped is 7, and pixel 7 must stay untouched.
	if (unwrapped < k1 && unwrapped >= k0)
		pixels[unwrapped] = line_pixel(level, row0, row1, maxiter, unwrapped, 0);
}
