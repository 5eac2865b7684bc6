/*
 * zel-rainbow run whole on small fields that the input describes, with an
 * input and output of kinds it chooses; the image must be the model's, and a
 * failed run must leave the target as it was.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "program.h"

int zel_rainbow_main(int argc, char **argv);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::choices in(data, size);
	std::string dir = fuzz::scratch();
	fuzz::field f = fuzz::make_any_field(in);

	fuzz::input_file input = fuzz::make_input(in, dir, f);
	fuzz::output out(in, dir, input.file);

	std::vector<std::string> args = { "zel-rainbow", input.path, out.path() };
	if (in.byte() % 4 == 0)
		args.push_back("ignored");
	fuzz::run_result r = out.run(zel_rainbow_main, args);

	FUZZ_CHECK(r.status == (input.loads ? 0 : 1), "exit status %d", r.status);
	FUZZ_CHECK(r.err.empty(), "message: %s", r.err.c_str());
	std::string want;
	if (input.loads) {
		std::vector<unsigned char> image = model::rainbow(f.values());
		want = "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
		want.append(image.begin(), image.end());
		fuzz_accepted();
	}
	out.check(input.loads, want);
	return 0;
}
