/* Field creation, the update of a point, and the release of a field. */

#include "check.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/mman.h>
#include <unistd.h>

#include "bigmem.h"
#include "mapguard.h"
#include "pool.h"
#include "size.h"
#include "zel.h"
#include "zel_record.h"

bool zel_record::point_blocks(zel *z, size_t bytes)
{
	free_blocks(z);
	if (bytes > SIZE_MAX - page)
		return false;
	z->block_bytes = bytes + page;
	z->counts_block = big_alloc(z->block_bytes);
	z->trans_block = big_alloc(z->block_bytes);
	if (z->counts_block == nullptr || z->trans_block == nullptr) {
		free_blocks(z);
		return false;
	}
	return true;
}

void zel_record::free_blocks(zel *z)
{
	big_free(z->trans_block, z->block_bytes);
	big_free(z->counts_block, z->block_bytes);
	if (z->map != nullptr) {
		unguard_map(z->map);
		munmap(z->map, z->map_bytes);
	}
	z->map = nullptr;
	z->map_bytes = 0;
	z->trans_block = nullptr;
	z->counts_block = nullptr;
	z->counts = nullptr;
	z->trans = nullptr;
	z->block_bytes = 0;
}

void zel_door::release_points(const zel *z, size_t first, size_t end)
{
#if defined(__linux__) && defined(MADV_DONTNEED)
	static const long system_page = sysconf(_SC_PAGESIZE);
	bool stored = std::atomic_ref<bool>(const_cast<bool &>(z->stored)).load(std::memory_order_relaxed);
	if (z->map == nullptr || stored || first >= end || system_page <= 0)
		return;
	uintptr_t size = static_cast<uintptr_t>(system_page);
	/* Only pages that the points fill whole: the others hold points of their neighbours. */
	for (const void *array : { static_cast<const void *>(z->counts), static_cast<const void *>(z->trans) }) {
		uintptr_t from = reinterpret_cast<uintptr_t>(array) + first * 4,
			  to = reinterpret_cast<uintptr_t>(array) + end * 4;
		from = (from + size - 1) / size * size;
		to = to / size * size;
		/* Unwritten pages of a private mapping are the file's: they come back from it as they were. */
		if (from < to)
			madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
	}
#else
	(void)z;
	(void)first;
	(void)end;
#endif
}

void zel_door::populate_points(const zel *z, size_t first, size_t end)
{
#ifdef __linux__
	static const long system_page = sysconf(_SC_PAGESIZE);
	if (z->map == nullptr || first >= end || system_page <= 0)
		return;
	uintptr_t size = static_cast<uintptr_t>(system_page);
	for (const void *array : { static_cast<const void *>(z->counts), static_cast<const void *>(z->trans) }) {
		uintptr_t from = (reinterpret_cast<uintptr_t>(array) + first * 4) / size * size,
			  to = reinterpret_cast<uintptr_t>(array) + end * 4;
#ifdef MADV_POPULATE_READ
		if (madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_READ) == 0)
			continue;
#endif
		/* Systems from before the call: the first read of a page maps it and a few around it. */
		for (uintptr_t at = from; at < to; at += size)
			(void)*reinterpret_cast<const volatile unsigned char *>(at);
	}
#else
	(void)z;
	(void)first;
	(void)end;
#endif
}

void zel_door::populate_field(const zel *z)
{
	const size_t stretch = size_t{ 1 } << 19, points = static_cast<size_t>(z->width) * static_cast<size_t>(z->height);
	pool_for(static_cast<int>((points + stretch - 1) / stretch), [&](int begin, int end) {
		size_t to = static_cast<size_t>(end) * stretch;
		populate_points(z, static_cast<size_t>(begin) * stretch, to < points ? to : points);
	});
}

zel *zel_record::fail(zel *z)
{
	zel_free(z);
	return nullptr;
}

zel *zel_create(int width, int height, int maxiter, int iterdiv, int parts, const colour *keys)
{
	assert(keys);
	size_t points, key_bytes;
	if (!size_array(width, height, 4, &points) || !size_array(parts, 1, 3, &key_bytes))
		return nullptr;
	zel *z = static_cast<zel *>(calloc(1, sizeof *z));
	if (z == nullptr)
		return nullptr;
	z->width = width;
	z->height = height;
	z->iterdiv = iterdiv;
	z->parts = parts;
	z->maxiter = maxiter;
	/* Every point starts at count 0, term 0. */
	z->keys = static_cast<colour *>(malloc(key_bytes));
	if (z->keys == nullptr || !zel_record::point_blocks(z, points))
		return zel_record::fail(z);
	z->counts = static_cast<int32_t *>(z->counts_block);
	z->trans = static_cast<float *>(z->trans_block);
	memcpy(z->keys, keys, key_bytes);
	return z;
}

zel *zel_alloc(const zel *proto, int width, int height)
{
	assert(proto);
	return zel_create(width, height, proto->maxiter, proto->iterdiv, proto->parts, proto->keys);
}

void zel_set(zel *zel, int i, int j, double n)
{
	assert(zel);
	assert(0 <= i && i < zel->width);
	assert(0 <= j && j < zel->height);
	int32_t c;
	float f;
	zel_door::split_value(n, zel->maxiter, &c, &f);
	int k = j + i * zel->height;
	zel->counts[k] = c;
	zel->trans[k] = f;
	/* Threads that set other points of the field mark it too, so the mark is atomic (a plain store on common hosts). */
	std::atomic_ref<bool>(zel->stored).store(true, std::memory_order_relaxed);
}

void zel_free(zel *zel)
{
	if (zel == nullptr)
		return;
	zel_record::free_blocks(zel);
	free(zel->keys);
	free(zel);
}
