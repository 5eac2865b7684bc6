/* zel-zoom: frames between keyframes against analytic pictures, seams, aliasing, threads and refusals. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "harness.h"

using testkit::exists;
using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

const std::string tool = program("zel-zoom");
const double pi = 3.141592653589793;

/* A picture in the plane: the level of channel c at (x, y), in keyframe 0's pixels from the centre. */
using picture = std::function<double(double x, double y, int c)>;

/*
 * Rings and arms in log-polar form: half a cycle per doubling of the
 * radius, so that neighbouring keyframes differ (one is the other's
 * negative), and two arms around; the channels are a third of a cycle
 * apart.
 */
double rings(double x, double y, int c)
{
	double r = std::hypot(x, y);
	if (r == 0)
		return 128;
	return 128 + 90 * std::cos(pi * std::log2(r) + 2 * std::atan2(y, x) + c * 2 * pi / 3);
}

std::string header(int channels, int width, int height)
{
	return (channels == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

/* The raster of picture p seen at zoom t (a step of 2^t keyframe-0 pixels) on w x h pixels at fit pixels a step. */
std::string view(const picture &p, int channels, int w, int h, double t, double fit = 1)
{
	std::string raster;
	double step = std::exp2(t) * fit;
	for (int j = 0; j < h; j++)
		for (int i = 0; i < w; i++)
			for (int c = 0; c < channels; c++) {
				double v = std::round(p((i - w * 0.5) * step, (j - h * 0.5) * step, c));
				raster.push_back(static_cast<char>(std::clamp(v, 0.0, 255.0)));
			}
	return raster;
}

/* Keyframes 0 ... keys - 1 of picture p (deepest first) as key-K.pgm or .ppm, and their list. */
std::string keyframes(const tempdir &dir, const picture &p, int channels, int w, int h, int keys)
{
	std::string list;
	for (int k = 0; k < keys; k++) {
		std::string path = dir / ("key-" + std::to_string(k) + (channels == 1 ? ".pgm" : ".ppm"));
		spit(path, header(channels, w, h) + view(p, channels, w, h, k));
		list += path + "\n";
	}
	spit(dir / "list.txt", list);
	return dir / "list.txt";
}

/* The frames of a stream of channels x w x h images; fails the test when it is not one. */
std::vector<std::string> frames(const std::string &stream, int channels, int w, int h)
{
	std::string head = header(channels, w, h);
	size_t size = head.size() + static_cast<size_t>(channels * w * h);
	std::vector<std::string> out;
	EXPECT_EQ(stream.size() % size, 0u);
	for (size_t at = 0; at + size <= stream.size(); at += size) {
		EXPECT_EQ(stream.substr(at, head.size()), head);
		out.push_back(stream.substr(at + head.size(), size - head.size()));
	}
	return out;
}

/* Runs zel-zoom with args, on the given number of threads unless that is empty. */
testkit::result zoom(std::vector<std::string> args, const std::string &threads = "")
{
	args.insert(args.begin(), tool);
	if (threads.empty())
		return run(args);
	setenv("VARNEL_THREADS", threads.c_str(), 1);
	testkit::result r = run(args);
	unsetenv("VARNEL_THREADS");
	return r;
}

/* Frames in between agree with the picture they show, for outputs of the keyframes' size, smaller, larger and of another shape. */
TEST(Zoom, InBetweenFramesShowThePicture)
{
	struct {
		int width, height;
	} cases[] = { { 96, 64 }, { 48, 32 }, { 144, 96 }, { 120, 64 }, { 64, 80 } };
	const int w = 96, h = 64, keys = 4, per = 4;
	tempdir dir;
	std::string list = keyframes(dir, rings, 1, w, h, keys);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
		testkit::result r = zoom({ std::to_string(per), std::to_string(c.width), std::to_string(c.height), list, "-" });
		ASSERT_EQ(r.status, 0) << r.err;
		std::vector<std::string> made = frames(r.out, 1, c.width, c.height);
		ASSERT_EQ(made.size(), size_t{ (keys - 1) * per + 1 });
		double fit = std::min(double(w) / c.width, double(h) / c.height);
		for (size_t n = 0; n < made.size(); n++) {
			/* Inwards: from the outermost keyframe to the deepest. */
			double t = keys - 1 - double(n) / per;
			std::string truth = view(rings, 1, c.width, c.height, t, fit);
			double sum = 0, most = 0;
			int count = 0;
			for (int y = 0; y < c.height; y++)
				for (int x = 0; x < c.width; x++) {
					/* The rings are finer than any pixel at the centre. */
					double from_centre = std::hypot(x - c.width * 0.5, y - c.height * 0.5);
					if (from_centre < 8 / std::min(fit, 1.0))
						continue;
					size_t i = size_t(y) * size_t(c.width) + size_t(x);
					double e = std::fabs(double(uint8_t(made[n][i])) - double(uint8_t(truth[i])));
					sum += e;
					most = std::max(most, e);
					count++;
				}
			EXPECT_LE(sum / count, 1.0) << "frame " << n;
			EXPECT_LE(most, 6.0) << "frame " << n;
		}
	}
}

/* A keyframe of w x h pixels, each channel of every pixel the level level(i, j, c). */
std::string image(int channels, int w, int h, const std::function<int(int, int, int)> &level)
{
	std::string bytes = header(channels, w, h);
	for (int j = 0; j < h; j++)
		for (int i = 0; i < w; i++)
			for (int c = 0; c < channels; c++)
				bytes.push_back(static_cast<char>(level(i, j, c)));
	return bytes;
}

/*
 * Grey keyframes a doubling apart, deepest first, and their list: keyframe
 * k is level(k, x, y) rounded, at x and y from the frame centre in the
 * units of the deepest one, so that a level that does not follow k shows the
 * same picture at every zoom.
 */
std::string grey_keyframes(const tempdir &dir, int w, int h, int keys,
                           const std::function<double(int k, double x, double y)> &level)
{
	std::string list;
	for (int k = 0; k < keys; k++) {
		double step = std::exp2(k);
		std::string path = dir / ("key-" + std::to_string(k) + ".pgm");
		spit(path, image(1, w, h, [&](int i, int j, int) {
			     return int(std::lround(level(k, (i - w * 0.5) * step, (j - h * 0.5) * step)));
		     }));
		list += path + "\n";
	}
	spit(dir / "list.txt", list);
	return dir / "list.txt";
}

/* At whole doublings the frames are the keyframes, grey and colour, inwards and outwards, streamed or numbered. */
TEST(Zoom, WholeDoublingsAreTheKeyframes)
{
	const int w = 37, h = 23, keys = 3, per = 3;
	for (int channels : { 1, 3 }) {
		SCOPED_TRACE(channels);
		tempdir dir;
		std::string list = keyframes(dir, rings, channels, w, h, keys);
		std::string ext = channels == 1 ? ".pgm" : ".ppm";
		testkit::result in = zoom({ std::to_string(per), std::to_string(w), std::to_string(h), list, "-" });
		testkit::result out = zoom({ std::to_string(per), std::to_string(w), std::to_string(h), list, "-", "out" });
		ASSERT_EQ(in.status, 0) << in.err;
		ASSERT_EQ(out.status, 0) << out.err;
		std::vector<std::string> inwards = frames(in.out, channels, w, h);
		std::vector<std::string> outwards = frames(out.out, channels, w, h);
		ASSERT_EQ(inwards.size(), size_t{ (keys - 1) * per + 1 });
		for (int k = 0; k < keys; k++) {
			std::string key = slurp(dir / ("key-" + std::to_string(k) + ext)).substr(header(channels, w, h).size());
			EXPECT_EQ(inwards[size_t((keys - 1 - k) * per)], key) << "keyframe " << k;
		}
		std::reverse(outwards.begin(), outwards.end());
		EXPECT_EQ(outwards, inwards);

		/* Numbered images are the frames of the stream, one a file. */
		testkit::result numbered =
		    zoom({ std::to_string(per), std::to_string(w), std::to_string(h), list, dir / ("f%%-%03d" + ext) });
		ASSERT_EQ(numbered.status, 0) << numbered.err;
		for (size_t n = 0; n < inwards.size(); n++) {
			char name[32];
			snprintf(name, sizeof name, "f%%-%03zu", n);
			EXPECT_EQ(slurp(dir / (name + ext)), header(channels, w, h) + inwards[n]) << name;
		}
		EXPECT_FALSE(exists(dir / ("f%-" + std::to_string(inwards.size()) + ext)));
	}
}

/*
 * Rings of four greys, which pnmtopng stores as a palette: they stay grey,
 * so that they go with PGM keyframes.
 */
double four_greys(double x, double y, int c)
{
	return std::floor(rings(x, y, c) / 64) * 80;
}

/*
 * PNG keyframes, grey (also in a palette) and colour, give the frames of
 * the same keyframes as PGM and PPM, also mixed in one list.
 */
TEST(Zoom, PngKeyframesAreReadAsTheirPixels)
{
	if (run({ "/bin/sh", "-c", "command -v pnmtopng" }).status != 0)
		GTEST_SKIP() << "no pnmtopng";
	const int w = 30, h = 20, keys = 3;
	struct {
		int channels;
		picture p;
	} cases[] = { { 1, rings }, { 3, rings }, { 1, four_greys } };
	for (const auto &c : cases) {
		int channels = c.channels;
		SCOPED_TRACE(channels);
		tempdir dir;
		std::string list = keyframes(dir, c.p, channels, w, h, keys);
		std::string ext = channels == 1 ? ".pgm" : ".ppm";
		std::string png_list;
		for (int k = 0; k < keys; k++) {
			std::string key = dir / ("key-" + std::to_string(k));
			/* Keyframe 1 stays a Netpbm image. */
			if (k == 1) {
				png_list += key + ext + "\n";
				continue;
			}
			ASSERT_EQ(run({ "/bin/sh", "-c", "pnmtopng \"$1\" > \"$2\"", "sh", key + ext, key + ".png" }).status, 0);
			png_list += key + ".png\n";
		}
		spit(dir / "png.txt", png_list);
		testkit::result pnm = zoom({ "4", "25", "17", list, "-" });
		testkit::result png = zoom({ "4", "25", "17", dir / "png.txt", "-" });
		ASSERT_EQ(pnm.status, 0) << pnm.err;
		EXPECT_EQ(png.status, 0) << png.err;
		EXPECT_TRUE(png.out == pnm.out);
	}
}

/*
 * Where the inner keyframe's border crosses a frame, the change from one
 * column to the next is no larger than elsewhere, although here the
 * keyframes disagree: every other one is 12 levels brighter.  The blend
 * spreads that over its ramp, where the change is a little larger.
 */
TEST(Zoom, NoSeamAtTheBorderOfTheInnerKeyframe)
{
	const int w = 256, h = 192, keys = 3, per = 8;
	tempdir dir;
	std::string list = grey_keyframes(dir, w, h, keys, [](int k, double x, double y) {
		return 100 + 12 * (k % 2) + 60 * std::sin(2 * pi * (x + 0.6 * y) / 64);
	});
	testkit::result r = zoom({ std::to_string(per), std::to_string(w), std::to_string(h), list, "-" });
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> made = frames(r.out, 1, w, h);
	ASSERT_EQ(made.size(), size_t{ (keys - 1) * per + 1 });
	int checked = 0;
	for (size_t n = 0; n < made.size(); n++) {
		double frac = 1 - double(n % per) / per;
		if (n % per == 0)
			continue;
		/* The first column of the frame that the inner keyframe covers. */
		int border = int(std::ceil(w * 0.5 - w * 0.5 / std::exp2(frac)));
		if (border < 2)
			continue;
		/* The mean change from column x to x + 1 over the rows of the middle. */
		auto change = [&](int x) {
			double sum = 0;
			for (int y = h * 3 / 8; y < h * 5 / 8; y++) {
				const std::string &f = made[n];
				sum += std::abs(uint8_t(f[size_t(y * w + x + 1)]) - uint8_t(f[size_t(y * w + x)]));
			}
			return sum / (h / 4);
		};
		double elsewhere = 0;
		int count = 0;
		for (int x = 0; x + 1 < w; x++)
			if (x < border - 2 || x > border + w / 4)
				elsewhere += change(x), count++;
		elsewhere /= count;
		double across = change(border - 1);
		double ramp = 0;
		for (int x = border - 2; x <= border + w / 4; x++)
			ramp = std::max(ramp, change(x));
		/* The mean over the rows still varies by some per cent from column to column. */
		EXPECT_LE(across, 1.15 * elsewhere) << "frame " << n;
		EXPECT_LE(ramp, 1.3 * elsewhere) << "frame " << n;
		checked++;
	}
	EXPECT_GE(checked, 8);
}

/*
 * A pixel outside the inner keyframe is the outer one's alone, and one
 * inside it beyond the ramp, in the first half of a doubling, the inner
 * one's alone: keyframes of one level each, white, black and white, show
 * where each frame took its pixels from.
 */
TEST(Zoom, PixelsComeFromTheInnerKeyframeWhereItCoversThem)
{
	const int w = 45, h = 31, per = 16;
	tempdir dir;
	std::string list;
	for (int k = 0; k < 3; k++) {
		std::string path = dir / ("key-" + std::to_string(k) + ".pgm");
		spit(path, image(1, w, h, [&](int, int, int) { return k == 1 ? 0 : 255; }));
		list += path + "\n";
	}
	spit(dir / "list.txt", list);
	testkit::result r = zoom({ std::to_string(per), std::to_string(w), std::to_string(h), dir / "list.txt", "-" });
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> made = frames(r.out, 1, w, h);
	ASSERT_EQ(made.size(), size_t{ 2 * per + 1 });
	for (size_t n = 0; n < made.size(); n++) {
		int inner = n < per ? 1 : 0;
		double frac = n % per != 0 ? 1 - double(n % per) / per : n < 2 * per ? 1 : 0;
		double f = std::exp2(frac);
		/* The ramp, in the inner keyframe's pixels. */
		double ramp = std::min(w, h) * 0.5 * std::min(0.25, f - 1);
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++) {
				double u = (x - w * 0.5) * f + w * 0.5, v = (y - h * 0.5) * f + h * 0.5;
				double d = std::min({ u, w - 1 - u, v, h - 1 - v });
				int level = uint8_t(made[n][size_t(y * w + x)]);
				int inside = inner == 1 ? 0 : 255, outside = 255 - inside;
				if (d < 0 || frac == 1) {
					EXPECT_EQ(level, outside) << "frame " << n << " pixel " << x << ", " << y;
				} else if (d >= ramp && frac <= 0.5) {
					EXPECT_EQ(level, inside) << "frame " << n << " pixel " << x << ", " << y;
				}
			}
	}
}

/*
 * A keyframe shrunk by 2 or more is filtered, not sampled: a checkerboard
 * of single pixels becomes an even grey, where picking pixels would give
 * black and white.
 */
TEST(Zoom, ShrunkKeyframesDoNotAlias)
{
	const int w = 96, h = 64;
	tempdir dir;
	std::string list;
	for (int k = 0; k < 3; k++) {
		std::string path = dir / ("key-" + std::to_string(k) + ".pgm");
		spit(path, image(1, w, h, [](int i, int j, int) { return (i + j) % 2 == 0 ? 255 : 0; }));
		list += path + "\n";
	}
	spit(dir / "list.txt", list);
	testkit::result r = zoom({ "8", std::to_string(w / 4), std::to_string(h / 4), dir / "list.txt", "-" });
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> made = frames(r.out, 1, w / 4, h / 4);
	ASSERT_EQ(made.size(), 17u);
	for (size_t n = 0; n < made.size(); n++) {
		/* Beyond the keyframe's edge its edge pixel repeats, so the frame's edge is left out. */
		int most = 0;
		for (int y = 1; y + 1 < h / 4; y++)
			for (int x = 1; x + 1 < w / 4; x++)
				most = std::max(most, std::abs(2 * uint8_t(made[n][size_t(y * (w / 4) + x)]) - 255));
		EXPECT_LE(most, 16) << "frame " << n;
	}
}

/*
 * Memory holds two keyframes and two frames however many keyframes there
 * are: ten keyframes of 3 MiB and frames of their size stay far below what
 * the ten would take.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define SANITIZED
#endif
#endif

TEST(Zoom, MemoryHoldsTwoKeyframes)
{
#ifdef SANITIZED
	GTEST_SKIP() << "a sanitizer's own memory hides the program's";
#endif
	const int w = 1024, h = 1024, keys = 10;
	tempdir dir;
	std::string list;
	for (int k = 0; k < keys; k++) {
		std::string path = dir / ("key-" + std::to_string(k) + ".ppm");
		spit(path, image(3, w, h, [k](int i, int j, int c) { return (i * 7 + j * 3 + c * 50 + k * 20) % 256; }));
		list += path + "\n";
	}
	spit(dir / "list.txt", list);
	/*
	 * The peak of the program alone, in MiB, as the exit status of a child
	 * that runs nothing else; on two threads, whose bands of rows are all
	 * that the count adds.
	 */
	int peak = testkit::in_child([&] {
		setenv("VARNEL_THREADS", "2", 1);
		testkit::result r = run({ tool, "2", std::to_string(w), std::to_string(h), dir / "list.txt", "/dev/null" });
		if (r.status != 0)
			return 255;
		struct rusage use;
		getrusage(RUSAGE_CHILDREN, &use);
		return int(std::min(use.ru_maxrss / 1024, 254L));
	});
	/* Two keyframes and two frames are 12 MiB; all ten keyframes would be 30. */
	EXPECT_LE(peak, 22);
}

/*
 * Where one doubling hands over to the next, the inner keyframe fades in
 * rather than popping in: leaving a frame at a whole doubling, the video
 * changes less from one frame to the next than it does just after, although
 * here every other keyframe is 40 levels brighter.  (Towards the end of a
 * doubling the change grows as the inner keyframe's border sweeps out of
 * the frame, which with keyframes that agree shows nothing.)
 */
TEST(Zoom, InnerKeyframesFadeIn)
{
	const int w = 128, h = 96, keys = 4, per = 8;
	tempdir dir;
	std::string list = grey_keyframes(dir, w, h, keys, [](int k, double x, double y) {
		return 100 + 40 * (k % 2) + 4 * std::sin(2 * pi * (x + 0.6 * y) / 256);
	});
	testkit::result r = zoom({ std::to_string(per), std::to_string(w), std::to_string(h), list, "-" });
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> made = frames(r.out, 1, w, h);
	ASSERT_EQ(made.size(), size_t{ (keys - 1) * per + 1 });
	/* The mean change of a pixel from frame n to n + 1. */
	auto change = [&](size_t n) {
		double sum = 0;
		for (size_t i = 0; i < made[n].size(); i++)
			sum += std::abs(uint8_t(made[n + 1][i]) - uint8_t(made[n][i]));
		return sum / double(made[n].size());
	};
	for (size_t n = 0; n + 1 < made.size(); n += per)
		EXPECT_LE(change(n), change(n + 1)) << "out of frame " << n;
}

/* The frames are the same bytes on every number of threads. */
TEST(Zoom, ThreadCountsGiveTheSameBytes)
{
	tempdir dir;
	std::string list = keyframes(dir, rings, 3, 123, 77, 3);
	std::vector<std::string> args = { "5", "161", "97", list, "-" };
	testkit::result one = zoom(args, "1");
	ASSERT_EQ(one.status, 0) << one.err;
	ASSERT_EQ(frames(one.out, 3, 161, 97).size(), 11u);
	for (const char *threads : { "3", "16" }) {
		testkit::result r = zoom(args, threads);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(r.out == one.out) << threads << " threads";
	}
}

/* Bad arguments, lists and keyframes exit 1 and write nothing; bad arguments also print the usage. */
TEST(Zoom, RefusesBadInputsAndWritesNothing)
{
	tempdir dir;
	std::string list = keyframes(dir, rings, 1, 16, 12, 3);
	auto flat = [](int, int, int) { return 7; };
	spit(dir / "wide.pgm", image(1, 17, 12, flat));
	spit(dir / "colour.ppm", image(3, 16, 12, flat));
	spit(dir / "short.pgm", image(1, 16, 12, flat).substr(0, 100));
	spit(dir / "text.pgm", "hello\n");
	std::string key0 = dir / "key-0.pgm", key1 = dir / "key-1.pgm";
	struct {
		const char *what;
		std::vector<std::string> keys; /* the list, unless empty; then the list of three */
		std::vector<std::string> args; /* after the list; the output is added last unless given */
		bool usage;
	} cases[] = {
		{ "one keyframe", { key0 }, {}, false },
		{ "a missing keyframe", { key0, dir / "none.pgm", key1 }, {}, false },
		{ "another size", { key0, dir / "wide.pgm" }, {}, false },
		{ "another kind", { key0, dir / "colour.ppm" }, {}, false },
		{ "a short keyframe", { dir / "short.pgm", key1 }, {}, false },
		/* Read after the frames of the outer two are made. */
		{ "a short deepest keyframe", { dir / "short.pgm", key1, dir / "key-2.pgm" }, {}, false },
		{ "no image", { key0, dir / "text.pgm" }, {}, false },
		{ "an empty list", { "" }, {}, false },
		{ "no list", {}, { "4", "16", "12", dir / "none.txt" }, false },
		{ "too few arguments", {}, { "4", "16", "12", list }, true },
		{ "no frames", {}, { "0", "16", "12", list }, true },
		{ "no width", {}, { "4", "x", "12", list }, true },
		{ "no height", {}, { "4", "16", "-3", list }, true },
		{ "another direction", {}, { "4", "16", "12", list, dir / "out.pgm", "up" }, true },
		{ "a pattern of a string", {}, { "4", "16", "12", list, dir / "out-%s.pgm" }, true },
		{ "a pattern of two numbers", {}, { "4", "16", "12", list, dir / "out-%d-%d.pgm" }, true },
		/* A PNG holds one image: a stream of many has no PNG form. */
		{ "a stream named as a PNG", {}, { "4", "16", "12", list, dir / "out.PNG" }, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = c.args;
		if (!c.keys.empty()) {
			std::string text;
			for (const std::string &k : c.keys)
				text += k + (k.empty() ? "" : "\n");
			spit(dir / "bad.txt", text);
			args = { "4", "16", "12", dir / "bad.txt" };
		}
		if (args.size() == 4 && !c.usage)
			args.push_back(dir / "out.pgm");
		testkit::result r = zoom(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.find("usage:") != std::string::npos, c.usage) << r.err;
		for (const char *name : { "out.pgm", "out-0.pgm", "out-%s.pgm", "out-0-0.pgm" })
			EXPECT_FALSE(exists(dir / name)) << name;
	}
	/*
	 * Nothing reaches standard output either, not even the frames of the
	 * outer keyframes, which are made before the deeper ones are read.
	 */
	spit(dir / "bad.txt", key0 + "\n" + dir / "wide.pgm" + "\n" + key1 + "\n" + dir / "key-2.pgm" + "\n");
	testkit::result r = zoom({ "4", "16", "12", dir / "bad.txt", "-" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
}

} // namespace
