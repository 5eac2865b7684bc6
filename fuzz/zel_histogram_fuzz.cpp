/*
 * zel-histogram run whole on small fields that the input describes, with a
 * density argument and an input and output of kinds it chooses; the image
 * must be the model's, and a failed run must leave the target as it was.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz.h"
#include "program.h"

int zel_histogram_main(int argc, char **argv);

namespace {

/* Density arguments, as a user might write them; null for none. */
const char *const densities[] = { nullptr, "1", "0.5", "2", "3", "-3", "density=2", "1.5e0", "inf", "nan",
                                  "1e308", "7x", " 2.5", "0x10", "1.0000001", "" };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::choices in(data, size);
	std::string dir = fuzz::scratch();
	fuzz::field f = fuzz::make_any_field(in);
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
