/* The pre-faulting of a fresh image that several threads are about to fill. */
#ifndef VARNEL_TOUCH_H
#define VARNEL_TOUCH_H

#include <cstddef>

#include "pool.h"

/*
 * Brings every page of a fresh, zero-filled image into memory by storing the
 * zero it already holds, each thread a run of whole 2 MiB stretches of it.
 * Threads that each make a block of columns store into every row and so
 * into every page; without this they would fault the same pages in at the
 * same time, which costs more than faulting each in once, by one thread.
 */
inline void tile_touch(unsigned char *pixels, size_t bytes)
{
	const size_t stretch = size_t{ 2 } << 20;
	size_t stretches = bytes / stretch + 1;
	pool_for(static_cast<int>(stretches), [&](int begin, int end) {
		volatile unsigned char *p = pixels;
		size_t to = static_cast<size_t>(end) * stretch;
		to = to < bytes ? to : bytes;
		for (size_t k = static_cast<size_t>(begin) * stretch; k < to; k += 4096)
			p[k] = 0;
	});
}

#endif
