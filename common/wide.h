/*
 * Loops compiled a second time for processors with AVX2, which take four
 * doubles to a register instead of two.  Every operation of such a loop is
 * the same one of IEEE arithmetic at either width, and AVX2 brings no fused
 * multiply-add (nor would -ffp-contract=off let one in), so the results are
 * the same bit for bit; only the speed differs.  Internal; not installed.
 *
 * A loop goes in an always-inline function; WIDE_AVX2 functions call it
 * for AVX2 and plain ones for the rest, and wide_avx2() tells which to
 * call.  Elsewhere than on x86-64 with GCC or clang, or when built with
 * VARNEL_NO_WIDE defined (to check the plain loops on any machine), there is
 * only the plain one.
 */
#ifndef VARNEL_WIDE_H
#define VARNEL_WIDE_H

/*
 * The widest path that wide_avx2() and wide_avx512() let through: 2 for
 * AVX-512, 1 for AVX2, 0 for the plain loops.  Tests lower it to run the
 * narrower paths on a processor that has the wider ones; it is set only
 * while no other thread runs.
 */
inline int wide_ceiling = 2;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VARNEL_NO_WIDE)
#define WIDE_HAS_AVX2 1
#define WIDE_AVX2 __attribute__((target("avx2")))
/* Whether this processor has AVX2. */
inline bool wide_avx2()
{
	static const bool has = __builtin_cpu_supports("avx2");
	return has && wide_ceiling >= 1;
}
#else
inline bool wide_avx2()
{
	return false;
}
#endif

/*
 * Loops that gain from eight doubles to a register are compiled a third
 * time for AVX-512 (its foundation, with the byte, double-word and vector
 * length extensions), with GCC, which can be told to prefer the full width
 * for one function.  The same holds as for AVX2: the same IEEE operations,
 * no fused multiply-add, the same results bit for bit.
 */
#if defined(WIDE_HAS_AVX2) && !defined(__clang__)
#define WIDE_HAS_AVX512 1
#define WIDE_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,prefer-vector-width=512")))
/* Whether this processor has AVX-512 as WIDE_AVX512 uses it. */
inline bool wide_avx512()
{
	static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
	                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
	return has && wide_ceiling >= 2;
}
#else
inline bool wide_avx512()
{
	return false;
}
#endif

/*
 * Loops written for SSE2 by hand, which every x86-64 processor has, are
 * left out like the AVX2 ones when VARNEL_NO_WIDE is defined.
 */
#if defined(__SSE2__) && !defined(VARNEL_NO_WIDE)
#define WIDE_HAS_SSE2 1
#endif

#endif
