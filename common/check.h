/*
 * Preconditions checked in every build: assert() whatever NDEBUG says, so
 * that a bad index or size never corrupts memory in an optimised build.  A
 * broken precondition prints the condition and aborts the process
 * (SIGABRT).  Include it first, before any header that includes <cassert>;
 * like <cassert> it has no guard, since NDEBUG decides anew at every
 * inclusion.  Internal; not installed.
 */
#undef NDEBUG
#include <cassert>
