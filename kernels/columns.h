/*
 * The columns of an image over the pool's threads: a computation over a
 * field takes a range of columns at a time, in groups of whole tiles (see
 * turn.h), as many groups as the image is worth waking threads for.
 */
#ifndef VARNEL_COLUMNS_H
#define VARNEL_COLUMNS_H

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

#endif
