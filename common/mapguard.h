/*
 * Mappings of input files that survive the file being cut.  Reading a page
 * of a mapping past the end of a file that was truncated after it was
 * mapped raises SIGBUS.  A guarded mapping takes that fault itself: the
 * lost pages, from the one read to the end of the mapping, become zeros
 * and the mapping is marked cut, so the program runs on and fails at its
 * output (out_close refuses to publish anything once an input was cut).
 * A fault anywhere else goes to the handler that was there before, or ends
 * the program as SIGBUS does.  The guard's handler is in place only while
 * a mapping is guarded: when the last guard ends, the handler that was
 * there before comes back.  Not installed.
 */
#ifndef VARNEL_MAPGUARD_H
#define VARNEL_MAPGUARD_H

#include <cstddef>

/* Guards the mapping of bytes bytes at base; false when no more can be guarded. */
bool guard_map(void *base, size_t bytes);
/*
 * Ties the watch of the mapped file (a handle of in_keep, or -1) to the
 * guard of the mapping at base, so that it ends with the guard.
 */
void guard_watch(void *base, int watch);
/* Ends the guard of the mapping at base, and its watch, before it is unmapped. */
void unguard_map(void *base);
/* Whether any guarded mapping has lost pages to a cut file. */
bool guard_any_cut();

#endif
