/*
 * Every program against the plain models of model.h on fields of a million
 * points and more, whose sizes divide none of the kernels' pieces (tiles,
 * groups of columns, bands, pieces of rows, the ranking's blocks), and on
 * a field one point high and one point wide, at 1, 3 and 16 threads.  The
 * thread test holds the counts against each other; this one holds each of
 * them against the model, so that a fault that is wrong the same way at
 * every count is seen too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "zel.h"

using testkit::tempdir;

namespace {

struct shape {
	int w, h;
};

void PrintTo(const shape &s, std::ostream *os)
{
	*os << s.w << " x " << s.h;
}

const shape shapes[] = { { 1031, 1030 }, { 3000, 2000 }, { 4000, 3500 }, { 300000, 1 }, { 1, 300000 } };

const char *const thread_counts[] = { "1", "3", "16" };

std::string pnm(const char *magic, int w, int h, const std::vector<unsigned char> &pixels)
{
	return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
	       std::string(pixels.begin(), pixels.end());
}

/* The field file that zel-resize writes for the model's values, with the palette and settings of in. */
std::string resized(const testkit::field &in, const model::values &v)
{
	testkit::field out = in;
	out.width = v.width;
	out.height = v.height;
	out.counts.resize(v.v.size());
	out.trans.resize(v.v.size());
	for (size_t k = 0; k < v.v.size(); k++)
		model::split(v.v[k], in.maxiter, &out.counts[k], &out.trans[k]);
	return out.bytes();
}

/* The mmit file of the values: width, height, then the values row by row, little-endian. */
std::string mmit(const model::values &v)
{
	std::string bytes;
	auto put = [&](const void *p, size_t n) {
		const unsigned char *b = static_cast<const unsigned char *>(p);
		for (size_t k = 0; k < n; k++)
			bytes += static_cast<char>(b[k]); /* the test hosts are little-endian */
	};
	int32_t size[2] = { v.width, v.height };
	put(size, sizeof size);
	for (int j = 0; j < v.height; j++)
		for (int i = 0; i < v.width; i++) {
			double x = v.at(i, j);
			put(&x, sizeof x);
		}
	return bytes;
}

/* A program's run and the bytes the model says it writes; an empty want means exit 1 and no output. */
struct expectation {
	std::string what;
	std::vector<std::string> args; /* "@out" for the output */
	std::string want;
};

/* The values of a field file as the library reads them. */
model::values loaded_values(const std::string &path)
{
	model::values v;
	zel *z = zel_load(path.c_str());
	if (z == nullptr)
		return v;
	v.width = zel_width(z);
	v.height = zel_height(z);
	v.maxiter = zel_maxiter(z);
	for (int i = 0; i < v.width; i++)
		for (int j = 0; j < v.height; j++)
			v.v.push_back(zel_get(z, i, j));
	zel_free(z);
	return v;
}

class Scale : public testing::TestWithParam<shape> {};

TEST_P(Scale, EveryProgramMatchesTheModelAtEveryThreadCount)
{
	const shape &s = GetParam();
	tempdir dir;
	std::string in = dir / "field.zel";
	testkit::field field = model::random_field(s.w, s.h, static_cast<unsigned>(s.w + 3 * s.h));
	field.save(in);
	model::values values = model::values_of(field);
	/* A rendered frame of the same shape, whose finite range gives zel-stretch a picture. */
	std::string sample = testkit::render(dir, s.w, s.h);
	model::values rendered = loaded_values(sample);
	ASSERT_EQ(rendered.width, s.w);
	/* Three frames for zel-expmap: the random field, the sample, the random field again. */
	std::string list = dir / "frames.txt";
	testkit::spit(list, in + "\n" + sample + "\n" + in + "\n");

	int down_w = s.w > 3 ? s.w * 2 / 3 + 1 : s.w, down_h = s.h > 3 ? s.h * 3 / 4 + 1 : s.h;
	int up_w = s.w + 7, up_h = s.h + 5;
	std::vector<expectation> cases = {
		{ "zel-stretch", { "zel-stretch", sample, "@out" }, pnm("P5", s.w, s.h, model::stretch(rendered)) },
		{ "zel-pseudo-de", { "zel-pseudo-de", in, "@out" }, pnm("P5", s.w, s.h, model::pseudo_de(values)) },
		{ "zel-rainbow", { "zel-rainbow", in, "@out" }, pnm("P6", s.w, s.h, model::rainbow(values)) },
		{ "zel-histogram", { "zel-histogram", in, "@out" }, pnm("P5", s.w, s.h, model::histogram(values, 1)) },
		{ "zel-histogram 3", { "zel-histogram", in, "@out", "3" }, pnm("P5", s.w, s.h, model::histogram(values, 3)) },
		{ "zel-to-mmit", { "zel-to-mmit", in, "@out" }, mmit(values) },
		{ "zel-resize down",
		  { "zel-resize", in, std::to_string(down_w), std::to_string(down_h), "@out" },
		  resized(field, model::resize(values, down_w, down_h)) },
		{ "zel-resize up",
		  { "zel-resize", in, std::to_string(up_w), std::to_string(up_h), "@out" },
		  resized(field, model::resize(values, up_w, up_h)) },
	};
	/* A strip is about 1.57 h wide and 0.5 h high: the tall field's would be far too large to check. */
	int circumference = 0, radius = 0;
	if (!model::strip_shape(s.h, &circumference, &radius) || 3 * radius - 1 < 1)
		cases.push_back({ "zel-expmap", { "zel-expmap", "3", list, "@out" }, "" });
	else if (s.h <= 4000)
		cases.push_back({ "zel-expmap",
		                  { "zel-expmap", "3", list, "@out" },
		                  pnm("P5", circumference, 3 * radius - 1, model::strip({ values, rendered, values })) });

	std::string out = dir / "out";
	for (const expectation &c : cases)
		for (const char *threads : thread_counts) {
			setenv("VARNEL_THREADS", threads, 1);
			std::remove(out.c_str());
			std::vector<std::string> argv = { testkit::program(c.args[0]) };
			for (size_t a = 1; a < c.args.size(); a++)
				argv.push_back(c.args[a] == "@out" ? out : c.args[a]);
			testkit::result r = testkit::run(argv);
			std::string what = c.what + " at " + threads + " threads";
			if (c.want.empty()) {
				EXPECT_EQ(r.status, 1) << what;
				EXPECT_FALSE(testkit::exists(out)) << what;
				continue;
			}
			ASSERT_EQ(r.status, 0) << what << ": " << r.err;
			std::string got = testkit::slurp(out);
			if (got == c.want)
				continue;
			size_t at = 0;
			while (at < got.size() && at < c.want.size() && got[at] == c.want[at])
				at++;
			ADD_FAILURE() << what << ": " << got.size() << " bytes, the model " << c.want.size()
			              << ", first difference at byte " << at;
		}
	unsetenv("VARNEL_THREADS");
}

INSTANTIATE_TEST_SUITE_P(Shapes, Scale, testing::ValuesIn(shapes), [](const testing::TestParamInfo<shape> &info) {
	return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
});

} // namespace
