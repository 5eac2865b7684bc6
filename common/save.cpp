/* The whole sequence of a safe output in one call. */
#include "save.h"

#include "out.h"

int save_output(const char *path, long long bytes, const std::function<int(FILE *)> &write)
{
	outfile *out = out_open(path);
	if (out == nullptr)
		return 0;
	if (bytes > 0)
		out_reserve(out, bytes);
	if (!write(out_stream(out))) {
		out_discard(out);
		return 0;
	}
	return out_close(out);
}
