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

/* Releases a block from big_alloc of the same bytes.  Accepts null. */
void big_free(void *p, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
