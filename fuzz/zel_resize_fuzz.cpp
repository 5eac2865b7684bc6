/*
 * zel-resize run whole on small fields that the input describes, to sizes it
 * chooses (written as a user might, refused ones and ones whose product
 * leaves the int range among them), with an input and output of kinds it
 * chooses; the new field must be the model's to the bit, and a failed run
 * must leave the target as it was.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz.h"
#include "program.h"

int zel_resize_main(int argc, char **argv);

namespace {

/* A size argument: mostly a small number, sometimes a larger one, dressed or refused. */
std::string size_arg(fuzz::choices &in)
{
	std::string n = std::to_string(in.pick(1, 12));
	switch (in.byte() % 16) {
	case 0:
		return n + "px";
	case 1:
		return " +" + n;
	case 2:
		return "0";
	case 3:
		return "-" + n;
	case 4:
		return "wide";
	case 5:
		return "2147483648";
	case 6:
		return "99999999999999999999";
	case 7:
		return std::to_string(in.pick(30, 40));
	case 8:
		return std::to_string(in.pick(250, 270));
	default:
		return n;
	}
}

/* The size a program reads from an argument: as atoi reads it, 0 beyond the int range. */
int64_t size_of(const std::string &arg)
{
	long long v = strtoll(arg.c_str(), nullptr, 10);
	return v < INT_MIN || v > INT_MAX ? 0 : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::choices in(data, size);
	std::string dir = fuzz::scratch();
	fuzz::field f = fuzz::make_any_field(in);
	std::string width = size_arg(in), height = size_arg(in);
	/* Sizes that are each in range but together too many points. */
	static const char *const too_many[][2] = { { "65536", "65536" }, { "2147483647", "2" }, { "46341", "46341" } };
	if (in.byte() % 16 == 0) {
		int k = in.pick(0, 2);
		width = too_many[k][0];
		height = too_many[k][1];
	}
	fuzz::input_file input = fuzz::make_input(in, dir, f);
	fuzz::output out(in, dir, input.file);

	std::vector<std::string> args = { "zel-resize", input.path, width, height, out.path() };
	fuzz::run_result r = out.run(zel_resize_main, args);

	int64_t ow = size_of(width), oh = size_of(height);
	bool ok = input.loads && ow > 0 && oh > 0 && ow * oh <= INT32_MAX;
	FUZZ_CHECK(r.status == (ok ? 0 : 1), "exit status %d for %s x %s", r.status, width.c_str(), height.c_str());
	FUZZ_CHECK(r.err.empty(), "message: %s", r.err.c_str());
	std::string want;
	if (ok) {
		model::values v = model::resize(f.values(), static_cast<int>(ow), static_cast<int>(oh));
		fuzz::field g = f;
		g.width = v.width;
		g.height = v.height;
		g.counts.resize(v.v.size());
		g.terms.resize(v.v.size());
		for (size_t k = 0; k < v.v.size(); k++)
			model::split(v.v[k], f.maxiter, &g.counts[k], &g.terms[k]);
		want = g.bytes();
		fuzz_accepted();
	}
	out.check(ok, want);
	return 0;
}
