/*
 * The columns of an image over the pool's threads: a computation over a
 * field takes a range of columns at a time, in groups of whole tiles (see
 * turn.h), as many groups as the image is worth waking threads for.
 */
#ifndef VARNEL_COLUMNS_H
#define VARNEL_COLUMNS_H

#include <atomic>
#include <cstddef>

#include "pool.h"
#include "touch.h"

/* The columns of one tile. */
const int tile_columns = 32;

/*
 * The columns of a width x height image in groups of whole tiles, for
 * pool_for: each group has at least about tile_group_points points, so that
 * a small image takes few threads, which would cost more to wake than they
 * save (and only crowd the processors when many programs run at once).
 */
const long long tile_group_points = 1 << 19;

struct tile_groups {
	int count;   /* of groups */
	int columns; /* of each, but the last */

	tile_groups(int width, int height)
	{
		int tiles = (width + tile_columns - 1) / tile_columns;
		long long most = static_cast<long long>(width) * height / tile_group_points;
		int groups = most < tiles ? static_cast<int>(most > 1 ? most : 1) : tiles;
		int per_group = (tiles + groups - 1) / groups;
		columns = per_group * tile_columns;
		count = (tiles + per_group - 1) / per_group;
	}

	/* The first column of group g; group g ends where g + 1 begins, or at width. */
	int first(int g, int width) const
	{
		long long i = static_cast<long long>(g) * columns;
		return i < width ? static_cast<int>(i) : width;
	}
};

/*
 * Makes a width x height image of channels bytes a pixel on the pool's
 * threads, a block of column groups each: columns(i0, i1) makes columns i0
 * to i1 - 1 and returns 0 when memory runs out.  An image that several
 * threads share is faulted in first.  1, or 0 when a block failed.
 */
template <class Columns>
int tile_image_on_pool(int width, int height, int channels, unsigned char *pixels, Columns &&columns)
{
	tile_groups groups(width, height);
	if (groups.count > 1 && pool_threads() > 1)
		tile_touch(pixels,
		           static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
	std::atomic<bool> ok{ true };
	pool_for(groups.count, [&](int begin, int end) {
		if (!columns(groups.first(begin, width), groups.first(end, width)))
			ok = false;
	});
	return ok;
}

#endif
