/* Checked sizes of arrays. */
#include "size.h"

#include <cstdint>

int size_array(int64_t n1, int64_t n2, size_t elem, size_t *bytes)
{
	if (n1 < 1 || n2 < 1 || elem < 1)
		return 0;
	/* Both factors are positive, so the quotient test cannot overflow. */
	if (n1 > INT32_MAX / n2)
		return 0;
	uint64_t count = static_cast<uint64_t>(n1 * n2);
	if (count > SIZE_MAX / elem)
		return 0;
	*bytes = static_cast<size_t>(count) * elem;
	return 1;
}
