/*
 * Big blocks of memory without the cost of faulting them in a small page at
 * a time: the field arrays, images and output buffers.
 *
 * Internal to the library; not installed.
 */
#ifndef VARNEL_BIGMEM_H
#define VARNEL_BIGMEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A zero-filled block of bytes bytes, aligned for any type, or null when
 * memory runs out.  Large blocks are mapped on their own, aligned to 2 MiB
 * and marked for huge pages where the system offers them; small ones (and
 * large ones where huge pages are missing or refused) are ordinary memory.
 * The contents are the same either way.
 */
void *big_alloc(size_t bytes);

/*
 * big_alloc with ordinary pages only: for a block that many threads begin
 * to fill at once at places far apart, where a huge page would bring in 2
 * MiB for the first byte each thread stores, all of the block at once
 * rather than as it is filled.  Released by big_free.
 */
void *big_alloc_scattered(size_t bytes);

/* Releases a block from big_alloc or big_alloc_scattered of the same bytes.  Accepts null. */
void big_free(void *p, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
