/* Checked size arithmetic for arrays of points, pixels and palette keys. */
#ifndef VARNEL_SIZE_H
#define VARNEL_SIZE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The byte count of an array of n1 x n2 elements of elem bytes each.
 *
 * Returns 1 and stores the count in *bytes when both n1 and n2 are at least
 * 1, their product is at most 2^31 - 1 (point and pixel indices are 32-bit
 * signed) and the byte count fits size_t.  Returns 0 otherwise and leaves
 * *bytes alone.  A one-dimensional array is n1 x 1.
 */
int size_array(int64_t n1, int64_t n2, size_t elem, size_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
