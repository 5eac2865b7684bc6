/*
 * Feeds arbitrary bytes to the field reader and exercises what it returns.
 * The bytes sit in a memory file, which the reader sees as a regular file of
 * known size, as it sees every file that zel_load opens.
 */
#include <cstdint>
#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "zel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = memfd_create("zel_read_fuzz", 0);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		return 0;
	lseek(fd, 0, SEEK_SET);
	FILE *in = fdopen(dup(fd), "rb");
	if (in == nullptr)
		return 0;
	zel *z = zel_read(in);
	fclose(in);
	if (z == nullptr)
		return 0;
	fuzz_accepted();

	int w = zel_width(z), h = zel_height(z);
	volatile double sink = zel_get(z, 0, 0) + zel_get(z, w - 1, h - 1);
	sink = sink + zel_get_cubic(z, w * 0.5, h * 0.5) + zel_get_linear(z, -1, h);
	sink = sink + zel_get_nearest(z, w + 0.5, -0.5);
	(void)sink;

	FILE *out = fopen("/dev/null", "wb");
	if (out != nullptr) {
		zel_write(z, out);
		fclose(out);
	}
	zel *copy = zel_alloc(z, 2, 3);
	if (copy != nullptr)
		zel_set(copy, 1, 2, zel_get(z, w / 2, h / 2));
	zel_free(copy);
	zel_free(z);
	return 0;
}
