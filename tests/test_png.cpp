/*
 * PNG outputs, chosen by the output's name, through the built programs:
 * decoded by netpbm's pngtopnm their pixels are those of the same program's
 * Netpbm output, for every shape and thread count, in the same bytes; the
 * file is checked chunk by chunk and its stream inflated to the end, so a
 * checksum that only a strict decoder reads is checked too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "harness.h"
#include "image.h"

using testkit::program;
using testkit::run;
using testkit::slurp;
using testkit::spit;
using testkit::tempdir;

namespace {

/* A program that writes an image; IN and OUT stand for its input and output. */
struct maker {
	const char *name;
	std::vector<std::string> args;
};

const std::vector<maker> makers = {
	{ "zel-stretch", { "IN", "OUT" } },
	{ "zel-pseudo-de", { "IN", "OUT" } },
	{ "zel-histogram", { "IN", "OUT" } },
	{ "zel-histogram", { "IN", "OUT", "3" } },
	{ "zel-rainbow", { "IN", "OUT" } },
	{ "zel-expmap", { "3", "LIST", "OUT" } },
};

std::string describe(const maker &m)
{
	std::string s = m.name;
	for (const std::string &a : m.args)
		s += " " + a;
	return s;
}

/* The command line of m in a folder holding sample.zel and list.txt. */
std::vector<std::string> command(const maker &m, const std::string &out)
{
	std::vector<std::string> argv = { program(m.name) };
	for (const std::string &a : m.args)
		argv.push_back(a == "IN" ? "sample.zel" : a == "LIST" ? "list.txt" : a == "OUT" ? out : a);
	return argv;
}

/* A sample field of w x h points and a list naming it three times, in a fresh folder. */
struct workshop {
	tempdir dir;
	workshop(int w, int h)
	{
		testkit::render(dir, w, h);
		spit(dir / "list.txt", "sample.zel\nsample.zel\nsample.zel\n");
	}
	testkit::result make(const maker &m, const std::string &out, const char *threads = nullptr) const
	{
		std::vector<std::string> argv = command(m, out);
		if (threads != nullptr)
			argv.insert(argv.begin(), { "/usr/bin/env", std::string("VARNEL_THREADS=") + threads });
		testkit::options here;
		here.cwd = dir.path();
		return run(argv, here);
	}
};

bool have_decoder()
{
	return run({ "/bin/sh", "-c", "command -v pngtopnm" }).status == 0;
}

uint32_t get32(const std::string &s, size_t at)
{
	return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

/*
 * Checks a PNG of the pixels of the Netpbm image pnm: the signature, a
 * header of its size and kind, image data and the end, nothing else, every
 * chunk's checksum right, and the image data one stream that inflates to
 * the filtered rows and ends with them (its own checksum right); then the
 * pixels, as the independent decoder gives them.  what names the case.
 */
void expect_png(const std::string &path, const std::string &pnm, const std::string &what)
{
	std::string png = slurp(path);
	testkit::image ref = testkit::parse_image(pnm);
	size_t row = static_cast<size_t>(ref.width) * (ref.magic == "P6" ? 3 : 1);
	ASSERT_GE(png.size(), 8u + 25 + 12) << what;
	EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << what;
	std::vector<std::string> types;
	std::string data;
	for (size_t at = 8; at < png.size();) {
		ASSERT_LE(at + 12, png.size()) << what;
		uint32_t n = get32(png, at);
		ASSERT_LE(at + 12 + n, png.size()) << what;
		std::string type = png.substr(at + 4, 4);
		uLong crc = crc32(0, reinterpret_cast<const Bytef *>(png.data() + at + 4), 4 + n);
		EXPECT_EQ(get32(png, at + 8 + n), crc) << what << ": checksum of " << type;
		if (type == "IHDR") {
			ASSERT_EQ(n, 13u) << what;
			EXPECT_EQ(get32(png, at + 8), static_cast<uint32_t>(ref.width)) << what;
			EXPECT_EQ(get32(png, at + 12), static_cast<uint32_t>(ref.height)) << what;
			EXPECT_EQ(png.substr(at + 16, 5), std::string(ref.magic == "P6" ? "\x08\x02" : "\x08\x00", 2) +
			                                      std::string(3, '\0'))
				<< what;
		}
		if (type == "IDAT")
			data += png.substr(at + 8, n);
		if (types.empty() || types.back() != type)
			types.push_back(type);
		at += 12 + n;
	}
	EXPECT_EQ(types, (std::vector<std::string>{ "IHDR", "IDAT", "IEND" })) << what;

	z_stream z{};
	ASSERT_EQ(inflateInit(&z), Z_OK);
	std::string rows((row + 1) * static_cast<size_t>(ref.height) + 1, '\0');
	z.next_in = reinterpret_cast<Bytef *>(data.data());
	z.avail_in = static_cast<uInt>(data.size());
	z.next_out = reinterpret_cast<Bytef *>(rows.data());
	z.avail_out = static_cast<uInt>(rows.size());
	EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << what << ": " << (z.msg ? z.msg : "");
	EXPECT_EQ(z.avail_in, 0u) << what << ": bytes after the stream";
	EXPECT_EQ(z.avail_out, 1u) << what << ": rows of the wrong length";
	inflateEnd(&z);

	testkit::result d = run({ "/bin/sh", "-c", "exec pngtopnm \"$1\"", "sh", path });
	EXPECT_EQ(d.status, 0) << what << ": " << d.err;
	EXPECT_EQ(d.err, "") << what;
	testkit::image got = testkit::parse_image(d.out);
	EXPECT_EQ(got.width, ref.width) << what;
	EXPECT_EQ(got.height, ref.height) << what;
	EXPECT_TRUE(got.pixels == ref.pixels) << what << ": pixels differ";
}

} // namespace

/*
 * Every program on fields of every shape: a single column and a single row
 * longer than a band, rows wider than a band and than the dictionary,
 * heights that end bands part-way in grey and in colour; on one thread and
 * on three, the same bytes.
 */
TEST(Png, PixelsAreThoseOfTheNetpbmImage)
{
	if (!have_decoder())
		GTEST_SKIP() << "pngtopnm (netpbm) is not installed";
	struct shape {
		int width, height;
		bool strip; /* for zel-expmap too: the strip of a long thin field would be vast */
	};
	for (shape s : { shape{ 37, 23, true }, shape{ 300, 1000, true }, shape{ 1000, 262, true },
	                 shape{ 1, 270000, false }, shape{ 270000, 1, false }, shape{ 270000, 3, false } }) {
		workshop w(s.width, s.height);
		for (const maker &m : makers) {
			if (std::string(m.name) == "zel-expmap" && !s.strip)
				continue;
			std::string what = describe(m) + " on " + std::to_string(s.width) + " x " + std::to_string(s.height);
			testkit::result pnm = w.make(m, "-");
			ASSERT_EQ(pnm.status, 0) << what << ": " << pnm.err;
			testkit::result one = w.make(m, "one.png", "1"), three = w.make(m, "three.png", "3");
			ASSERT_EQ(one.status, 0) << what << ": " << one.err;
			ASSERT_EQ(three.status, 0) << what << ": " << three.err;
			expect_png(w.dir / "one.png", pnm.out, what + " on one thread");
			expect_png(w.dir / "three.png", pnm.out, what + " on three");
			EXPECT_TRUE(slurp(w.dir / "one.png") == slurp(w.dir / "three.png")) << what << ": threads change bytes";
		}
	}
}

/* The name alone chooses: a last part ending in .png in any case, after something else. */
TEST(Png, TheNameChoosesTheForm)
{
	workshop w(40, 30);
	struct name {
		const char *path;
		bool png;
	};
	const std::vector<name> names = {
		{ "a.png", true }, { "b.PNG", true }, { "c.pNg", true }, { "sub/.x.png", true },
		{ "d.png.pgm", false }, { "e.pgm", false }, { "f", false }, { ".png", false }, { "sub/.png", false },
		{ "png", false }, { "g.apng", false },
	};
	ASSERT_EQ(run({ "/bin/mkdir", w.dir / "sub" }).status, 0);
	for (const maker &m : makers) {
		testkit::result pnm = w.make(m, "-");
		ASSERT_EQ(pnm.status, 0) << describe(m) << ": " << pnm.err;
		EXPECT_EQ(pnm.out.substr(0, 1), "P") << describe(m);
		for (const name &n : names) {
			testkit::result r = w.make(m, n.path);
			ASSERT_EQ(r.status, 0) << describe(m) << " " << n.path << ": " << r.err;
			std::string got = slurp(w.dir / n.path);
			if (n.png)
				EXPECT_EQ(got.substr(0, 4), "\x89PNG") << describe(m) << " " << n.path;
			else
				EXPECT_TRUE(got == pnm.out) << describe(m) << " " << n.path;
		}
		/* A descriptor stays Netpbm, whatever the name it was opened by. */
		testkit::options here;
		here.cwd = w.dir.path();
		std::string line;
		for (const std::string &a : command(m, "/dev/stdout"))
			line += " '" + a + "'";
		testkit::result r = run({ "/bin/sh", "-c", "exec" + line + " > out.png" }, here);
		ASSERT_EQ(r.status, 0) << describe(m) << ": " << r.err;
		EXPECT_TRUE(slurp(w.dir / "out.png") == pnm.out) << describe(m);
	}
}

/*
 * A PNG that cannot be written whole leaves the target as it was and
 * nothing beside it: a file-size limit met in the header or part-way
 * through the image data (on one thread, so a band at a time),
 * and a folder that is missing.
 */
TEST(Png, AFailedWritePublishesNothing)
{
	workshop w(300, 1000);
	for (const maker &m : makers) {
		for (uint64_t limit : { 100, 20000 }) {
			spit(w.dir / "out.png", "precious");
			testkit::options opt;
			opt.cwd = w.dir.path();
			opt.fsize_limit = limit;
			std::vector<std::string> argv = command(m, "out.png");
			argv.insert(argv.begin(), { "/usr/bin/env", "VARNEL_THREADS=1" });
			testkit::result r = run(argv, opt);
			EXPECT_EQ(r.status, 1) << describe(m) << " limit " << limit;
			EXPECT_EQ(slurp(w.dir / "out.png"), "precious") << describe(m);
			EXPECT_EQ(w.dir.list(), (std::vector<std::string>{ "list.txt", "out.png", "sample.zel" })) << describe(m);
		}
		testkit::result r = w.make(m, "missing/out.png");
		EXPECT_EQ(r.status, 1) << describe(m);
	}
}

/*
 * A raster that comes short or long of its image is no PNG: the writer
 * fails and nothing is published, where the image is whole it is in place.
 */
TEST(Png, ARasterOfTheWrongLengthIsRefused)
{
	tempdir dir;
	std::string target = dir / "out.png";
	const int width = 70000, height = 9; /* rows wider than a band: a band a row */
	std::string raster(static_cast<size_t>(width) * height * 3, '\0');
	for (size_t k = 0; k < raster.size(); k++)
		raster[k] = static_cast<char>(k * 7 / 5);
	for (long extra : { -1L, 1L, -static_cast<long>(width) * 3, 0L }) {
		std::remove(target.c_str());
		int ok = image_save_with(target.c_str(), 3, width, height, [&](FILE *out) {
			size_t n = raster.size() + static_cast<size_t>(extra);
			std::string bytes = raster + std::string(extra > 0 ? static_cast<size_t>(extra) : 0, 'x');
			/* In pieces that fall across rows and bands. */
			for (size_t at = 0; at < n; at += 4099)
				if (fwrite(bytes.data() + at, 1, n - at < 4099 ? n - at : 4099, out) == 0)
					return 0;
			return 1;
		});
		EXPECT_EQ(ok, extra == 0) << extra;
		EXPECT_EQ(dir.list(), extra == 0 ? std::vector<std::string>{ "out.png" } : std::vector<std::string>{})
			<< extra;
	}
	if (!have_decoder())
		GTEST_SKIP() << "pngtopnm (netpbm) is not installed";
	testkit::result d = run({ "/bin/sh", "-c", "exec pngtopnm \"$1\"", "sh", target });
	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_TRUE(testkit::parse_image(d.out).pixels == raster);
}
