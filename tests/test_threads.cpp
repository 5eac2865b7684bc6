/*
 * Every program gives the same bytes whatever the number of threads: each
 * run with VARNEL_THREADS of 1, 2, 3 and 7 on fields of every awkward value
 * (NaN, infinities, interior points, values above maxiter, runs of equal
 * values) in shapes that split into uneven blocks of columns and pieces of
 * rows, its output, exit status and messages compared byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"

using testkit::tempdir;

namespace {

struct shape {
	int w, h;
};

/* One, few and many columns and rows; 33 x 2100 has more rows than one piece of a column holds. */
const shape shapes[] = { { 1, 1 }, { 7, 3 }, { 1, 500 }, { 500, 1 }, { 301, 97 }, { 33, 2100 } };

/* A program's run: its arguments, with "@in" for the field, "@list" for a frame list and "@out" for the output. */
struct run_case {
	std::string program;
	std::vector<std::string> args;
	std::string output; /* the output's name */
};

std::vector<run_case> cases(const shape &s)
{
	std::string up_w = std::to_string(2 * s.w + 1), up_h = std::to_string(3 * s.h + 2);
	std::string down_w = std::to_string(s.w > 2 ? s.w / 2 : 1), down_h = std::to_string(s.h > 3 ? s.h / 3 : 1);
	return {
		{ "zel-stretch", { "@in", "@out" }, "out.pgm" },
		{ "zel-pseudo-de", { "@in", "@out" }, "out.pgm" },
		{ "zel-rainbow", { "@in", "@out" }, "out.ppm" },
		{ "zel-histogram", { "@in", "@out" }, "out.pgm" },
		{ "zel-histogram", { "@in", "@out", "0.25" }, "out.pgm" },
		{ "zel-histogram", { "@in", "@out", "3" }, "out.pgm" },
		{ "zel-histogram", { "@in", "@out", "7.5" }, "out.pgm" },
		{ "zel-to-mmit", { "@in", "@out" }, "out.mmit" },
		{ "zel-resize", { "@in", up_w, up_h, "@out" }, "out.zel" },
		{ "zel-resize", { "@in", down_w, down_h, "@out" }, "out.zel" },
		{ "zel-expmap", { "3", "@list", "@out" }, "out.pgm" },
		{ "zel-expmap", { "1", "@list", "@out" }, "out.pgm" },
	};
}

/* What a run leaves: exit status, messages and the output's bytes. */
std::string outcome(const run_case &c, const std::string &in, const std::string &list, const tempdir &dir)
{
	std::string out = dir / c.output;
	std::remove(out.c_str());
	std::vector<std::string> argv = { testkit::program(c.program) };
	for (const std::string &a : c.args)
		argv.push_back(a == "@in" ? in : a == "@list" ? list : a == "@out" ? out : a);
	testkit::result r = testkit::run(argv);
	std::string output = testkit::exists(out) ? testkit::slurp(out) : std::string("(none)");
	return "status " + std::to_string(r.status) + "\nout " + r.out + "\nerr " + r.err + "\noutput " + output;
}

TEST(Threads, EveryProgramGivesTheSameBytesForEveryThreadCount)
{
	unsigned seed = 40;
	for (const shape &s : shapes) {
		tempdir dir;
		std::string in = dir / "field.zel";
		model::random_field(s.w, s.h, seed++).save(in);
		/* A frame list for zel-expmap: the field and two more of its shape. */
		std::string list = dir / "frames.txt";
		std::string names = in + "\n";
		for (int k = 1; k < 3; k++) {
			std::string frame = dir / ("frame" + std::to_string(k) + ".zel");
			model::random_field(s.w, s.h, seed++).save(frame);
			names += frame + "\n";
		}
		testkit::spit(list, names);

		for (const run_case &c : cases(s)) {
			std::string what = c.program;
			for (const std::string &a : c.args)
				what += " " + a;
			what += " on " + std::to_string(s.w) + " x " + std::to_string(s.h);
			setenv("VARNEL_THREADS", "1", 1);
			std::string one = outcome(c, in, list, dir);
			/* Every run here is valid but zel-expmap's on frames too small for its strip. */
			if (c.program != "zel-expmap" || std::min(s.w, s.h) >= 33) {
				EXPECT_EQ(one.substr(0, 9), "status 0\n") << what << "\n" << one.substr(0, 200);
			}
			for (const char *threads : { "2", "3", "7" }) {
				setenv("VARNEL_THREADS", threads, 1);
				EXPECT_TRUE(outcome(c, in, list, dir) == one)
					<< what << ": " << threads << " threads differ from one";
			}
		}
	}
	unsetenv("VARNEL_THREADS");
}

} // namespace
