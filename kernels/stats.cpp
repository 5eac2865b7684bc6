/* The summary of a field's values that zel-info -s prints. */

#include "check.h"

#include "stats.h"

// Nothing in s is reset, so columns passed twice are counted twice in interior and nonfinite.
void stats_columns(const zel *field, int i0, int i1, field_stats *s)
{
	assert(field && s);
	assert(0 <= i0 && i0 <= i1 && i1 <= zel_width(field));
	int height = zel_height(field);
	double maxiter = zel_maxiter(field);
	for (int i = i0; i < i1; i++)
		for (int j = 0; j < height; j++) {
			double n = zel_get(field, i, j);
			if (n == maxiter) {
				s->interior++;
			} else if (!std::isfinite(n)) {
				s->nonfinite++;
			} else {
				// Both bounds are tested for each value, as the first finite one must replace both
				// starting infinities: 5 alone gives 5 and 5.
				s->least = n < s->least ? n : s->least;
				s->greatest = n > s->greatest ? n : s->greatest;
			}
		}
}

field_stats stats_of(const zel *field)
{
	field_stats s;
	stats_columns(field, 0, zel_width(field), &s);
	return s;
}
