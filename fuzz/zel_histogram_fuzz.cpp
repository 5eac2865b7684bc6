/*
 * zel-histogram run whole on fields that the input describes, with a
 * density argument and an input and output of kinds it chooses; the image
 * must be the model's, and a failed run must leave the target as it was.
 * Most fields are small; an input whose last byte is 63 modulo 64 describes
 * one of some thousands of points, most of them in a few narrow clusters of
 * distinct values, ranked with room for the deferred points of a 32nd of
 * them only: what it takes for the ranking to split buckets, count them
 * again and defer their points to the shading, which otherwise takes more
 * than 64 Ki points, and those would cost most of the time here.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz.h"
#include "program.h"
#include "ranking.h"

int zel_histogram_main(int argc, char **argv);

namespace {

/* Density arguments, as a user might write them; null for none. */
const char *const densities[] = { nullptr, "1",   "0.5",   "2",  "3",    "-3",   "density=2", "1.5e0",
	                          "inf",   "nan", "1e308", "7x", " 2.5", "0x10", "1.0000001", "" };

/* A field of w x h points, mostly in three clusters of close values, else spread or special. */
fuzz::field clustered_field(fuzz::choices &in, int w, int h)
{
	fuzz::field f;
	f.width = w;
	f.height = h;
	f.maxiter = 1000;
	uint32_t half;
	float t = 0.5f;
	memcpy(&half, &t, 4);
	for (int k = 0; k < w * h; k++) {
		uint8_t kind = in.byte();
		int32_t count;
		float term;
		if (kind < 200) {
			/* A term some thousands of floats above a half: neighbouring keys. */
			uint32_t bits = half + in.word() % 4096;
			memcpy(&term, &bits, 4);
			count = 150 + kind % 3;
		} else if (kind < 240) {
			count = in.pick(0, 999);
			term = static_cast<float>(in.word() % 1000000) / 1000000.0f;
		} else {
			const int32_t counts[] = { 1000, 1003, 5, 7 };
			const float terms[] = { 1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), INFINITY };
			count = counts[kind % 4];
			term = terms[kind % 4];
		}
		f.counts.push_back(count);
		f.terms.push_back(term);
	}
	return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::choices in(data, size);
	std::string dir = fuzz::scratch();
	/* Told by the last byte, so that the choices of the other inputs stay as they were. */
	bool clustered = size > 0 && data[size - 1] % 64 == 63;
	fuzz::field f = clustered ? clustered_field(in, in.pick(16, 72), in.pick(16, 72)) : fuzz::make_any_field(in);
	ranking_defer_least = clustered ? 0 : 65536;
	const char *density = densities[in.byte() % (sizeof densities / sizeof *densities)];

	fuzz::input_file input = fuzz::make_input(in, dir, f);
	fuzz::output out(in, dir, input.file);

	std::vector<std::string> args = { "zel-histogram", input.path, out.path() };
	if (density != nullptr)
		args.push_back(density);
	fuzz::run_result r = out.run(zel_histogram_main, args);

	FUZZ_CHECK(r.status == (input.loads ? 0 : 1), "exit status %d", r.status);
	FUZZ_CHECK(r.err.empty(), "message: %s", r.err.c_str());
	std::string want;
	if (input.loads) {
		double d = density != nullptr ? std::fmax(1.0, atof(density)) : 1.0;
		std::vector<unsigned char> image = model::histogram(f.values(), d);
		want = "P5\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
		want.append(image.begin(), image.end());
		fuzz_accepted();
	}
	out.check(input.loads, want);
	return 0;
}
