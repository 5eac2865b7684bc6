/*
 * What the sources of the field library share: the record, the one clamp
 * of an index into the field and the memory of the point arrays.  The
 * value of a point, its split into a count and a term and the release of
 * pages are the door's (zel_door.h), which the kernels share too; the
 * Catmull-Rom arithmetic is catmull_rom.h's.  Not installed.
 */
#ifndef VARNEL_ZEL_RECORD_H
#define VARNEL_ZEL_RECORD_H

#include <cstddef>
#include <cstdint>

#include "zel.h"
#include "zel_door.h"

struct zel {
	int32_t width;
	int32_t height;
	point_count *counts;
	int32_t iterdiv;
	int32_t parts;
	colour *keys;
	int32_t maxiter;
	point_term *trans;
	/* The allocations that hold counts and trans, which may start before them, and the bytes of each. */
	void *counts_block;
	void *trans_block;
	size_t block_bytes;
	/* Or the private mapping of the whole file that holds them, and its bytes. */
	void *map;
	size_t map_bytes;
	/*
	 * A point was stored since the field was read: its mapping no longer
	 * matches the file.  Read and written through std::atomic_ref, as
	 * threads may set different points at once.
	 */
	bool stored;
};

static_assert(sizeof(colour) == 3, "a palette key is three bytes");

namespace zel_record {

/* An index held within 0 and last, the clamp every sampler applies. */
inline int clamp_index(int index, int last)
{
	int low = index > 0 ? index : 0;
	return low < last ? low : last;
}

/*
 * Memory for the point arrays: blocks of their bytes and one page more, so
 * that an array read from a file can start where the reader places it.
 * Every point array is made so, as a reload may reuse those of any field.
 * point_blocks makes both of a field of bytes bytes per array, zero-filled;
 * false when memory runs out or the size does not fit, with nothing held.
 * free_blocks releases them.
 */
const size_t page = 4096;
bool point_blocks(zel *z, size_t bytes);
void free_blocks(zel *z);

/* Releases z (which may be null) and returns null, for the failure paths. */
zel *fail(zel *z);

} // namespace zel_record

#endif
