/*
 * The summary of a field's values that zel-info -s prints: the range of the
 * finite escaped values, the interior points (those whose value is the
 * iteration limit, as the colouring programs count them) and the points
 * whose value is a NaN or infinite.
 */
#ifndef VARNEL_STATS_H
#define VARNEL_STATS_H

#include <cmath>
#include <cstdint>

#include "zel.h"

struct field_stats {
	double least = INFINITY, greatest = -INFINITY; /* no finite escaped value while least > greatest */
	int64_t interior = 0, nonfinite = 0;
};

/* The points of columns i0 to i1 - 1 of the field joined to s. */
void stats_columns(const zel *field, int i0, int i1, field_stats *s);

/* The summary of the whole field. */
field_stats stats_of(const zel *field);

#endif
