/* Big blocks in memory that faults in huge pages where the system offers them. */

#include "bigmem.h"

#include <cstdint>
#include <cstdlib>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace {

/* The size of a huge page on the hosts that have them, and the alignment of a mapped block. */
constexpr size_t huge = size_t{ 2 } << 20;

/*
 * Blocks from this size up are mapped.  Below it a mapping would waste more
 * than it saves: a huge page is never less than half used, and a small block
 * faults in few pages anyway.
 */
constexpr size_t threshold = huge;

#ifdef MAP_ANONYMOUS
/* What a mapped block of bytes bytes spans: a whole number of huge pages. */
size_t span(size_t bytes)
{
	return (bytes + (huge - 1)) & ~(huge - 1);
}

void *map(size_t length)
{
	void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

/*
 * A mapping of length bytes (a multiple of huge) on a huge-page boundary:
 * map one huge page more than asked and hand back the ends outside the
 * boundary.  Where the address space has no room for the extra page, an
 * unaligned mapping still serves.
 */
void *map_aligned(size_t length)
{
	if (length <= SIZE_MAX - huge) {
		char *p = static_cast<char *>(map(length + huge));
		if (p != nullptr) {
			uintptr_t at = reinterpret_cast<uintptr_t>(p);
			size_t head = ((at + (huge - 1)) & ~uintptr_t{ huge - 1 }) - at;
			if (head > 0)
				munmap(p, head);
			if (huge - head > 0)
				munmap(p + head + length, huge - head);
			return p + head;
		}
	}
	return map(length);
}
#endif

} // namespace

namespace {

void *alloc(size_t bytes, bool huge_pages)
{
#ifdef MAP_ANONYMOUS
	if (bytes >= threshold) {
		if (bytes > SIZE_MAX - huge)
			return nullptr;
		size_t length = span(bytes);
		void *p = map_aligned(length);
		if (p == nullptr)
			return nullptr;
		/*
		 * Only advice: where it is refused the block has ordinary pages.
		 * The part of the last huge page past the block's bytes is never
		 * touched; that page is left to ordinary pages, so that its
		 * untouched part takes no memory.
		 */
		size_t whole = huge_pages ? bytes & ~(huge - 1) : 0;
#ifdef MADV_HUGEPAGE
		if (whole > 0)
			madvise(p, whole, MADV_HUGEPAGE);
#endif
#ifdef MADV_NOHUGEPAGE
		if (whole < length)
			madvise(static_cast<char *>(p) + whole, length - whole, MADV_NOHUGEPAGE);
#endif
		return p;
	}
#endif
	return calloc(bytes > 0 ? bytes : 1, 1);
}

} // namespace

void *big_alloc(size_t bytes)
{
	return alloc(bytes, true);
}

void *big_alloc_scattered(size_t bytes)
{
	return alloc(bytes, false);
}

void big_free(void *p, size_t bytes)
{
	if (p == nullptr)
		return;
#ifdef MAP_ANONYMOUS
	if (bytes >= threshold) {
		munmap(p, span(bytes));
		return;
	}
#endif
	free(p);
}
