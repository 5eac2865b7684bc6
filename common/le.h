/*
 * Little-endian numbers on streams.  Files are little-endian on every host;
 * on a little-endian host blocks go to and from memory unconverted.
 * Every function returns 1 when all bytes were transferred, else 0.
 */
#ifndef VARNEL_LE_H
#define VARNEL_LE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int le_read32(FILE *in, int32_t *v);
int le_write32(FILE *out, int32_t v);

/* Blocks of n elements of 4 or 8 bytes (size); n of 0 transfers nothing. */
int le_read_block(FILE *in, void *data, size_t size, size_t n);
int le_write_block(FILE *out, const void *data, size_t size, size_t n);

/*
 * le_read_block and le_write_block with the conversion chosen: swap 1
 * reverses the bytes of every element, as a big-endian host must, and swap 0
 * leaves them.  The two above choose by the host; tests call these to check
 * the conversion on any host.
 */
int le_read_block_swapped(FILE *in, void *data, size_t size, size_t n, int swap);
int le_write_block_swapped(FILE *out, const void *data, size_t size, size_t n, int swap);

#ifdef __cplusplus
}
#endif

#endif
