/*
 * Feeds arbitrary bytes as a keyframe of zel-zoom to its reader: the header
 * alone, then the pixels into memory of the shape the header gave.  The
 * bytes sit in a memory file, which the reader opens by its name in
 * /proc/self/fd as it opens every keyframe by name.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "keyframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = memfd_create("keyframe_read_fuzz", 0);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		return 0;
	char path[64];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	keyframe_shape shape;
	if (!keyframe_probe(path, &shape))
		return 0;
	size_t bytes = shape.bytes();
	if (bytes == 0)
		abort();
	/* A header may promise far more pixels than the input holds: those are read only while small. */
	if (bytes > (size_t{ 1 } << 24))
		return 0;
	unsigned char *pixels = static_cast<unsigned char *>(malloc(bytes));
	if (pixels == nullptr)
		return 0;
	if (keyframe_read(path, shape, pixels)) {
		fuzz_accepted();
		volatile unsigned sink = pixels[0] + pixels[bytes - 1];
		(void)sink;
	}
	/* Another shape is refused, whatever the pixels. */
	keyframe_shape other = shape;
	other.channels = 4 - shape.channels;
	if (other.bytes() <= bytes && keyframe_read(path, other, pixels))
		abort();
	free(pixels);
	return 0;
}
