/* The field library: reading, writing, creating, sampling and the preconditions of every call. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "zel.h"

using testkit::field;
using testkit::tempdir;

namespace {

/* A 2 x 3 field with distinct counts and terms and two palette keys. */
field small_field()
{
	field f(2, 3, 100);
	f.iterdiv = 7;
	f.keys = { 1, 2, 3, 4, 5, 6 };
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 3; j++)
			f.set(i, j, 10 * i + j, 0.25f * j);
	// Replaces the count 12 and term 0.5 just set for this point, so that one of the six points is
	// interior.
	f.interior(1, 2);
	return f;
}

zel *read_memory(const std::string &bytes)
{
	// fmemopen takes a writable buffer, so the stream runs over a copy that must outlive it. An
	// empty string still gets one byte, because some C libraries refuse a buffer of size 0; that
	// byte is consumed before zel_read sees the stream.
	std::string copy = bytes.empty() ? std::string(1, '\0') : bytes;
	FILE *in = fmemopen(copy.data(), bytes.size() ? bytes.size() : 1, "rb");
	if (bytes.empty())
		getc(in); /* an empty stream */
	zel *z = zel_read(in);
	/* What zel_read left in errno, whatever closing the stream leaves there (ThreadSanitizer's fclose: EBADF). */
	int err = errno;
	fclose(in);
	errno = err;
	return z;
}

/* The record of a fixture, read through a stream. */
zel *make(const field &f)
{
	return read_memory(f.bytes());
}

zel *load_bytes(const tempdir &dir, const std::string &bytes)
{
	// Each call overwrites the same f.zel in dir. Going through a regular file matters: its size
	// is known, so the reader can refuse a short file in a way it cannot with read_memory's
	// stream.
	testkit::spit(dir / "f.zel", bytes);
	return zel_load((dir / "f.zel").c_str());
}

/* Count and term of point (i, j) as stored in a saved field file. */
std::pair<int32_t, float> stored(const zel *z, int i, int j)
{
	// zel_get gives only the joined value, so the two stored parts are taken from the bytes of a
	// saved copy.
	tempdir dir;
	EXPECT_EQ(zel_save(z, (dir / "s.zel").c_str()), 1);
	std::string b = testkit::slurp(dir / "s.zel");
	int32_t w = zel_width(z), h = zel_height(z);
	// Points are stored column by column, j running fastest. In a 2 x 2 field with three keys,
	// point (1, 0) has k = 2: its count is at 11 + 8 = 19 and its term at 23 + 16 + 9 + 8 = 56.
	size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * h;
	int32_t parts;
	// The number of keys follows the magic (3 bytes), the two sizes (8), the counts and iterdiv
	// (4). It is needed first, since the terms start only after the keys. memcpy is used because
	// these offsets need not be aligned.
	std::memcpy(&parts, b.data() + 15 + 4 * w * h, 4);
	int32_t count;
	float term;
	std::memcpy(&count, b.data() + 11 + 4 * k, 4);
	std::memcpy(&term, b.data() + 23 + 4 * w * h + 3 * parts + 4 * k, 4);
	return { count, term };
}

TEST(Reader, RejectsAnyOtherMagicAndFilesOfUnderThreeBytes)
{
	tempdir dir;
	std::string good = small_field().bytes();
	for (const char *magic : { "ZEM", "XEL", "ZXL", "zel", "LEZ" }) {
		std::string b = good;
		// Only the magic changes and the rest stays a whole field, so nothing else can be the
		// reason for the refusal.
		b.replace(0, 3, magic);
		EXPECT_EQ(load_bytes(dir, b), nullptr) << magic;
		EXPECT_EQ(read_memory(b), nullptr) << magic;
	}
	for (const char *b : { "", "Z", "ZE" })
		EXPECT_EQ(load_bytes(dir, b), nullptr) << '"' << b << '"';
	EXPECT_EQ(zel_load((dir / "missing.zel").c_str()), nullptr);
	EXPECT_EQ(zel_load(dir.path().c_str()), nullptr); /* a directory */
}

TEST(Reader, RejectsAFileCutShortAnywhereAndIgnoresTrailingBytes)
{
	tempdir dir;
	std::string good = small_field().bytes();
	// 77 bytes: 23 that every field has, 8 for each of the 6 points (count and term) and 3 for
	// each of the 2 keys.
	ASSERT_EQ(good.size(), 23u + 8 * 6 + 3 * 2);
	for (size_t len = 0; len < good.size(); len++) {
		/* A regular file is checked against its size; a stream is not. */
		EXPECT_EQ(load_bytes(dir, good.substr(0, len)), nullptr) << "file of " << len << " bytes";
		EXPECT_EQ(read_memory(good.substr(0, len)), nullptr) << "stream of " << len << " bytes";
	}
	for (const std::string &b : { good, good + "trailing bytes" }) {
		zel *z = load_bytes(dir, b);
		ASSERT_NE(z, nullptr);
		EXPECT_EQ(zel_width(z), 2);
		EXPECT_EQ(zel_height(z), 3);
		// Count 11 and term 0.25 join to 11 + (1 - 0.25) = 11.75.
		EXPECT_EQ(zel_get(z, 1, 1), 11 + 0.75);
		zel_free(z);
	}
}

TEST(Reader, ReadsExactlyTheFieldAndLeavesTheStreamAfterIt)
{
	// Two fields of 77 bytes back to back. If the first read took a byte too many or too few, the
	// second would not start on its magic.
	std::string two = small_field().bytes() + small_field().bytes();
	FILE *in = fmemopen(two.data(), two.size(), "rb");
	zel *a = zel_read(in);
	EXPECT_EQ(ftell(in), static_cast<long>(two.size() / 2));
	zel *b = zel_read(in);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// The second read ends exactly at the end of the stream as well.
	EXPECT_EQ(getc(in), EOF);
	fclose(in);
	zel_free(a);
	zel_free(b);
}

TEST(Reader, RejectsSizesOutsideTheLimits)
{
	tempdir dir;
	// The pair -2, -3 has the product 6, just what the data holds, so the signs must be checked
	// one by one and not through the number of points.
	struct header_case {
		int32_t width, height, parts;
	};
	/* Each with enough data behind the header for 6 points and 2 keys. */
	for (const header_case &c : std::initializer_list<header_case>{
		     { 0, 3, 2 }, { 2, 0, 2 }, { -2, 3, 2 }, { -2, -3, 2 }, { 2, 3, 0 }, { 2, 3, -1 } }) {
		field f = small_field();
		f.width = c.width;
		f.height = c.height;
		f.keys.resize(c.parts > 0 ? 3 * c.parts : 0);
		// The padding keeps a refusal from being explained by a file that is too short.
		std::string b = f.bytes() + std::string(64, '\0');
		// A vector cannot have -1 keys, so the number is patched into the bytes. The offset counts
		// on 6 points, which holds because the cases with no valid number of keys all have the
		// size 2 x 3.
		if (c.parts <= 0) /* the number of keys follows iterdiv */
			std::memcpy(b.data() + 15 + 4 * 6, &c.parts, 4);
		EXPECT_EQ(load_bytes(dir, b), nullptr) << c.width << " x " << c.height << ", " << c.parts << " keys";
		EXPECT_EQ(read_memory(b), nullptr) << c.width << " x " << c.height << ", " << c.parts << " keys";
	}

	/* More points than a 32-bit index reaches, and a header the file cannot hold. */
	for (int32_t side : { 46341, 46340 }) {
		// 46341 squared is 2147488281, above INT32_MAX. 46340 squared is 2147395600, which an
		// index reaches, but 20 bytes cannot hold that many points.
		std::string b = "ZEL";
		b.append(reinterpret_cast<const char *>(&side), 4);
		b.append(reinterpret_cast<const char *>(&side), 4);
		b.append(9, '\0');
		ASSERT_EQ(b.size(), 20u);
		EXPECT_EQ(load_bytes(dir, b), nullptr) << side;
	}
}

/* errno as a failed load left it, or 0 after a success (which a case never expects). */
int load_errno(const std::string &path, zel *old = nullptr)
{
	// EDOM is a marker that no case expects: if a failing call leaves errno alone, the comparison
	// shows it.
	errno = EDOM;
	// A reload takes over old, also when it fails, so old must not be freed here.
	zel *z = old != nullptr ? zel_reload(old, path.c_str()) : zel_load(path.c_str());
	// Saved before zel_free, which is called even for a null z and might change errno.
	int err = errno;
	zel_free(z);
	return z == nullptr ? err : 0;
}

int read_errno(const std::string &bytes)
{
	// The same marker as in load_errno. The value survives the closing of the stream because
	// read_memory puts it back.
	errno = EDOM;
	zel *z = read_memory(bytes);
	int err = errno;
	zel_free(z);
	return z == nullptr ? err : 0;
}

std::string header(int32_t width, int32_t height)
{
	// These 11 bytes take the place of the first 11 of a whole field, or stand before a few zeros
	// as a file that is much too short.
	std::string b = "ZEL";
	b.append(reinterpret_cast<const char *>(&width), 4);
	b.append(reinterpret_cast<const char *>(&height), 4);
	return b;
}

TEST(Reader, FailuresLeaveTheirReasonInErrno)
{
	tempdir dir;
	std::string good = small_field().bytes();
	/* The offsets of the sections of good: counts, keys, terms. */
	const size_t counts = 11, keys = counts + 4 * 6 + 8, terms = keys + 6 + 4;
	std::string no_keys = good;
	// The number of keys is the last 4 bytes before the keys, here at offset 39; the keys start at
	// 43 and the terms at 53.
	std::memset(no_keys.data() + keys - 4, 0, 4);
	/* The same without the bytes of its keys: a whole file, which no field can be. */
	std::string keyless = no_keys.substr(0, keys) + no_keys.substr(keys + 6);
	// Bytes that are wrong give EINVAL, bytes that are missing give EIO, and the wrong ones are
	// found first: "ZX" is EINVAL while "ZE" is EIO, and 46341 x 46341 is EINVAL although its file
	// is also far too short. The 46340 x 46340 header is not tried from a stream, where no size
	// refuses it before its huge arrays are asked for.
	struct failure {
		const char *name;
		std::string bytes;
		int file, stream; /* errno from a file, from a stream (0: not tried) */
	} cases[] = {
		{ "another magic", "XEL" + good.substr(3), EINVAL, EINVAL },
		{ "an image", "P5\n1 1\n255\n\0", EINVAL, EINVAL },
		{ "a magic cut by another byte", "ZX", EINVAL, EINVAL },
		{ "nothing", "", EIO, EIO },
		{ "a cut magic", "ZE", EIO, EIO },
		{ "a cut header", good.substr(0, 9), EIO, EIO },
		{ "no width", header(0, 3) + good.substr(11), EINVAL, EINVAL },
		{ "a negative height", header(2, -3) + good.substr(11), EINVAL, EINVAL },
		{ "no keys", no_keys, EINVAL, EINVAL },
		{ "no keys and no bytes for them", keyless, EINVAL, EINVAL },
		{ "more points than an index reaches", header(46341, 46341) + std::string(9, '\0'), EINVAL, EINVAL },
		{ "a header larger than its file", header(46340, 46340) + std::string(9, '\0'), EIO, 0 },
		{ "cut in the counts", good.substr(0, counts + 5), EIO, EIO },
		{ "cut in the keys", good.substr(0, keys + 4), EIO, EIO },
		{ "cut in the terms", good.substr(0, good.size() - 1), EIO, EIO },
		{ "cut before the terms", good.substr(0, terms), EIO, EIO },
	};
	for (const failure &c : cases) {
		testkit::spit(dir / "f.zel", c.bytes);
		EXPECT_EQ(load_errno(dir / "f.zel"), c.file) << c.name;
		/* A reload fails alike, its old field released without touching errno. */
		EXPECT_EQ(load_errno(dir / "f.zel", make(small_field())), c.file) << c.name << ", reloaded";
		if (c.stream != 0) {
			EXPECT_EQ(read_errno(c.bytes), c.stream) << c.name << ", from a stream";
		}
	}

	/* The open's error, and the read's error of a stream that is a directory. */
	EXPECT_EQ(load_errno(dir / "missing.zel"), ENOENT);
	EXPECT_EQ(load_errno(dir / "missing.zel", make(small_field())), ENOENT);
	EXPECT_EQ(load_errno(dir.path()), EISDIR);
	// On Linux a directory can be opened for reading; the first read is what fails, so zel_read
	// has to pass on the stream's error instead of calling it a short file.
	FILE *d = fopen(dir.path().c_str(), "rb");
	ASSERT_NE(d, nullptr);
	errno = 0;
	EXPECT_EQ(zel_read(d), nullptr);
	EXPECT_EQ(errno, EISDIR);
	fclose(d);
	testkit::spit(dir / "locked.zel", good);
	// Root may open a file of mode 0, so the load has to run without privileges, in a child so
	// that this process keeps its own. The child also changes the mode itself, which an ordinary
	// user may do only to a file it owns; that is why the directory is handed over first.
	testkit::hand_over(dir.path());
	EXPECT_EQ(testkit::in_child([&] {
		testkit::drop_privileges();
		chmod((dir / "locked.zel").c_str(), 0);
		return load_errno(dir / "locked.zel");
	}),
	          EACCES);
}

TEST(Reader, ArraysThatMemoryCannotHoldFailWithENOMEM)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
	/* From a stream there is no file size to check: the arrays are asked for. */
	std::string b = header(46340, 46340) + std::string(64, '\0');
	// The limit is set in a child because it would otherwise stay on the whole test process.
	EXPECT_EQ(testkit::in_child([&] {
		// 1 GiB of address space, where the counts alone would take 4 * 2147395600 bytes, about
		// 8.6 GB.
		struct rlimit limit = { size_t{ 1 } << 30, size_t{ 1 } << 30 };
		// 99 differs from ENOMEM, so a limit that could not be set does not pass for the expected
		// failure.
		if (setrlimit(RLIMIT_AS, &limit) != 0)
			return 99;
		return read_errno(b);
	}),
	          ENOMEM);
#endif
}

TEST(Field, ContinuousValues)
{
	field f(6, 1, 100);
	f.set(0, 0, 100, std::numeric_limits<float>::quiet_NaN()); /* interior, whatever the term */
	f.set(1, 0, 99, 0.0f);                                      /* escaped, yet exactly maxiter */
	f.set(2, 0, 5, 0.25f);
	f.set(3, 0, 5, 1.0f);
	f.set(4, 0, 5, 0.0f);
	f.set(5, 0, -7, 0.5f);
	tempdir dir;
	zel *z = load_bytes(dir, f.bytes());
	ASSERT_NE(z, nullptr);
	// Below maxiter a value is count + (1 - term): 99 + 1 = 100, 5 + 0.75 = 5.75, 5 + 0 = 5, 5 + 1
	// = 6 and -7 + 0.5 = -6.5. A count of 100 reads as maxiter and its NaN term is never joined
	// in.
	const double want[] = { 100, 100, 5.75, 5, 6, -6.5 };
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(zel_get(z, i, 0), want[i]) << "point " << i;
	EXPECT_EQ(zel_maxiter(z), 100.0);
	zel_free(z);
}

TEST(Field, ColumnsReadAsGetReadsThem)
{
	zel *z = make(small_field());
	ASSERT_NE(z, nullptr);
	/* Every run down every column, the empty ones included. */
	for (int i = 0; i < 2; i++)
		for (int j = 0; j <= 3; j++)
			for (int n = 0; j + n <= 3; n++) {
				// One place more than the height of 3, so that even the longest run leaves a -1
				// behind it that an overrun would replace. No point of the field has that value.
				double values[4] = { -1, -1, -1, -1 };
				zel_get_column(z, i, j, n, values);
				for (int t = 0; t < n; t++)
					EXPECT_EQ(values[t], zel_get(z, i, j + t)) << i << " " << j << " " << n;
				for (int t = n; t < 4; t++)
					EXPECT_EQ(values[t], -1) << "past the run";
			}
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	double values[4];
	// The pattern is the text of the library's own assertion, so a death for another reason fails
	// the test, and rewording the condition in the library means changing it here too.
	EXPECT_DEATH(zel_get_column(z, 2, 0, 1, values), "0 <= i && i < zel->width");
	// Two rows remain from row 1 on, and 3 are asked for.
	EXPECT_DEATH(zel_get_column(z, 0, 1, 3, values), "n <= zel->height - j");
	EXPECT_DEATH(zel_get_column(z, 0, -1, 1, values), "0 <= j");
	zel_free(z);
}

TEST(Field, KeysInTheFilesOrder)
{
	field f = small_field();
	// 250 and 128 do not fit a signed byte, so a key read through one would come back negative.
	f.keys = { 1, 2, 3, 250, 128, 0, 7, 8, 9 };
	zel *z = make(f);
	ASSERT_NE(z, nullptr);
	ASSERT_EQ(zel_parts(z), 3);
	for (int k = 0; k < 3; k++) {
		colour c = zel_key(z, k);
		EXPECT_EQ(c.r, f.keys[3 * k]) << k;
		EXPECT_EQ(c.g, f.keys[3 * k + 1]) << k;
		EXPECT_EQ(c.b, f.keys[3 * k + 2]) << k;
	}
	zel_free(z);
}

TEST(Field, SaveAndLoadKeepEveryByte)
{
	tempdir dir;
	std::string bytes = small_field().bytes();
	zel *z = load_bytes(dir, bytes);
	ASSERT_NE(z, nullptr);
	ASSERT_EQ(zel_save(z, (dir / "copy.zel").c_str()), 1);
	// Comparing the whole file also covers iterdiv and the raw counts and terms, which zel_get
	// would not show.
	EXPECT_EQ(testkit::slurp(dir / "copy.zel"), bytes);
	zel_free(z);
}

TEST(Field, WriteReportsAFailedWrite)
{
	tempdir dir;
	zel *z = load_bytes(dir, small_field().bytes());
	ASSERT_NE(z, nullptr);
	FILE *full = fopen("/dev/full", "wb");
	ASSERT_NE(full, nullptr);
	// Without a buffer the write reaches /dev/full, where it fails, inside zel_write. With one,
	// the few bytes could wait until fclose, whose result is not looked at.
	setvbuf(full, nullptr, _IONBF, 0);
	EXPECT_EQ(zel_write(z, full), 0);
	fclose(full);
	EXPECT_EQ(zel_save(z, (dir / "no/such/dir.zel").c_str()), 0);
	// Here zel_save owns the stream, and the error may appear only when the buffer is flushed at
	// closing; it must be reported then too.
	EXPECT_EQ(zel_save(z, "/dev/full"), 0);
	zel_free(z);
}

/* A 5 x 4 field whose value at (i, j) is a smooth but non-linear surface. */
zel *surface()
{
	// The greatest value is 75, far below maxiter, so no point is interior. All are multiples of
	// 0.5, which a float term holds exactly, so the tests can compare without a tolerance.
	field f(5, 4, 1000);
	for (int i = 0; i < 5; i++)
		for (int j = 0; j < 4; j++)
			f.value(i, j, 3 * i * i + 7 * j + 0.5 * i * j);
	return make(f);
}

TEST(Sampling, WholeCoordinatesReadThePointItself)
{
	zel *z = surface();
	ASSERT_NE(z, nullptr);
	for (int i = 0; i < 5; i++)
		for (int j = 0; j < 4; j++) {
			double v = zel_get(z, i, j);
			// At a whole coordinate the point itself has weight 1 and its neighbours 0, so the
			// results are equal and not merely near.
			EXPECT_EQ(zel_get_nearest(z, i, j), v);
			EXPECT_EQ(zel_get_linear(z, i, j), v);
			EXPECT_EQ(zel_get_cubic(z, i, j), v);
		}
	zel_free(z);
}

TEST(Sampling, NearestRoundsHalvesAwayFromZeroAndClamps)
{
	zel *z = surface();
	ASSERT_NE(z, nullptr);
	// i, j are the coordinates asked for and pi, pj the point expected: 2.5 rounds to 3 and -0.5
	// to -1, which is then clamped to 0, while 15 and 100 end on the last column 4 and the last
	// row 3.
	struct nearest_case {
		double i, j;
		int pi, pj;
	};
	for (const nearest_case &c : std::initializer_list<nearest_case>{
		     { 2.5, 1.0, 3, 1 }, { 2.49, 1.5, 2, 2 }, { -0.5, 0, 0, 0 }, { -0.4, 0, 0, 0 },
		     { -3.7, 2.2, 0, 2 }, { 15, 100, 4, 3 }, { 1, -1e6, 1, 0 } }) {
		EXPECT_EQ(zel_get_nearest(z, c.i, c.j), zel_get(z, c.pi, c.pj)) << c.i << ", " << c.j;
		// The point's index in column order: (2.5, 1.0) gives 1 + 3 * 4 = 13.
		EXPECT_EQ(zel_nearest_point(z, c.i, c.j), c.pj + c.pi * zel_height(z)) << c.i << ", " << c.j;
	}
	zel_free(z);
}

TEST(Sampling, FractionalAndOutsideCoordinates)
{
	zel *z = surface();
	ASSERT_NE(z, nullptr);
	/* Bilinear: two columns interpolated down, then across. */
	double n0 = zel_get(z, 1, 2) * (1 - 0.25) + zel_get(z, 1, 3) * 0.25;
	double n1 = zel_get(z, 2, 2) * (1 - 0.25) + zel_get(z, 2, 3) * 0.25;
	// The columns give 18 * 0.75 + 25.5 * 0.25 = 19.875 and 28 * 0.75 + 36 * 0.25 = 30, and their
	// mean is 24.9375.
	EXPECT_EQ(zel_get_linear(z, 1.5, 2.25), n0 * 0.5 + n1 * 0.5);
	/* Past the last column both columns are the last one, whatever the fraction. */
	double last = zel_get(z, 4, 1) * (1 - 0.5) + zel_get(z, 4, 2) * 0.5;
	EXPECT_EQ(zel_get_linear(z, 4.5, 1.5), last);
	EXPECT_EQ(zel_get_linear(z, 4.9, 1.5), last);
	/* Outside the field every sampler sees only the edge. */
	for (double j : { 0.0, 1.25, 3.0 }) {
		EXPECT_EQ(zel_get_linear(z, -3.7, j), zel_get_linear(z, 0, j));
		EXPECT_EQ(zel_get_cubic(z, -3.7, j), zel_get_cubic(z, 0, j));
		EXPECT_EQ(zel_get_cubic(z, 15, j), zel_get_cubic(z, 4, j));
	}
	/* Inside, Catmull-Rom reproduces this quadratic surface: 3 i^2 + 7 j + i j / 2. */
	EXPECT_NEAR(zel_get_cubic(z, 2, 1.5), 24, 1e-12);
	// 3 * 2.25 + 7 + 0.75 = 14.5. These points lie far enough inside that all four samples each
	// way are in the field; with samples clamped at the edge the surface would not be reproduced.
	EXPECT_NEAR(zel_get_cubic(z, 1.5, 1), 14.5, 1e-12);
	EXPECT_NEAR(zel_get_cubic(z, 1.5, 1.25), 6.75 + 8.75 + 0.9375, 1e-12);
	zel_free(z);
}

zel *row_field(const std::vector<double> &values)
{
	// With a single row, the samples taken along j are all the same point, so only the
	// interpolation along i shows in the results.
	field f(static_cast<int>(values.size()), 1, 1000);
	for (size_t i = 0; i < values.size(); i++)
		f.value(static_cast<int>(i), 0, values[i]);
	return make(f);
}

TEST(Sampling, CatmullRomKernel)
{
	zel *bump = row_field({ 0, 1, 1, 0 });
	// Halfway the weights are -1/16, 9/16, 9/16, -1/16, so the two ones give 18/16 = 1.125, exact
	// in binary.
	EXPECT_EQ(zel_get_cubic(bump, 1.5, 0), 1.125); /* overshoots its samples */
	zel *line = row_field({ 10, 20, 30, 40 });
	EXPECT_EQ(zel_get_cubic(line, 1, 0), 20);
	EXPECT_EQ(zel_get_cubic(line, 2, 0), 30);
	zel *ramp = row_field({ 1, 2, 3, 4 });
	EXPECT_NEAR(zel_get_cubic(ramp, 1.3, 0), 2.3, 1e-15);
	zel *one = row_field({ 42.5 });
	for (double c : { -2.0, 0.0, 0.3, 7.5 }) {
		EXPECT_EQ(zel_get_nearest(one, c, -c), 42.5);
		// The samples are all 42.5, but the weights may add up to 1 only within rounding, hence a
		// tolerance that nearest does not need.
		EXPECT_NEAR(zel_get_linear(one, c, c), 42.5, 1e-12);
		EXPECT_NEAR(zel_get_cubic(one, c, c), 42.5, 1e-12);
	}
	zel_free(bump);
	zel_free(line);
	zel_free(ramp);
	zel_free(one);
}

zel *prototype()
{
	field f(640, 360, 100);
	f.iterdiv = 9;
	f.keys = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	return make(f);
}

TEST(Creation, AllocCopiesTheSettingsNotThePoints)
{
	zel *proto = prototype();
	ASSERT_NE(proto, nullptr);
	zel *z = zel_alloc(proto, 320, 180);
	ASSERT_NE(z, nullptr);
	// Released before z is looked at: the palette and settings must be z's own copies.
	zel_free(proto);
	EXPECT_EQ(zel_width(z), 320);
	EXPECT_EQ(zel_height(z), 180);
	EXPECT_EQ(zel_maxiter(z), 100);
	// 1.0 is what a point of count 0 and term 0 reads as: 0 + (1 - 0).
	EXPECT_EQ(zel_get(z, 0, 0), 1.0);
	EXPECT_EQ(zel_get(z, 319, 179), 1.0);
	tempdir dir;
	ASSERT_EQ(zel_save(z, (dir / "a.zel").c_str()), 1);
	std::string b = testkit::slurp(dir / "a.zel");
	ASSERT_EQ(b.size(), 23u + 8 * 320 * 180 + 9);
	size_t after = 11 + 4 * 320 * 180;
	// iterdiv 9 and then 3 keys, little-endian. The length is given because the string would
	// otherwise end at its first zero byte.
	EXPECT_EQ(b.substr(after, 8), std::string("\x09\0\0\0\x03\0\0\0", 8));
	EXPECT_EQ(b.substr(after + 8, 9), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09"));
	zel_free(z);

	for (auto size : { std::pair{ 0, 5 }, { 5, 0 }, { -2, -3 }, { 46341, 46341 } }) {
		// A refused zel_alloc leaves the prototype to the caller, who still frees it.
		zel *p = prototype();
		EXPECT_EQ(zel_alloc(p, size.first, size.second), nullptr) << size.first << " x " << size.second;
		zel_free(p);
	}
}

TEST(Creation, SetSplitsValuesAsGetJoinsThem)
{
	zel *proto = prototype();
	zel *z = zel_alloc(proto, 2, 2);
	zel_free(proto);
	ASSERT_NE(z, nullptr);
	const double inf = std::numeric_limits<double>::infinity();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// n is the value set, count and term what the file then holds, and back what zel_get returns.
	struct set_case {
		double n;
		int32_t count;
		float term;
		double back;
	};
	// The count is n rounded down, not towards zero, and the term is 1 - (n - count): -0.25 gives
	// -1 and 0.25. From maxiter up the excess is lost. Below INT32_MIN the count stays there and
	// the term grows past 1: -2147483650 gives 1 + 2 = 3. For -1e300 the term is too large for a
	// float and becomes infinite, so it reads back as -inf.
	for (const set_case &c : std::initializer_list<set_case>{
		     { 100, 100, 1.0f, 100 },
		     { 150, 100, 1.0f, 100 },
		     { inf, 100, 1.0f, 100 },
		     { 99.5, 99, 0.5f, 99.5 },
		     { 7.0, 7, 1.0f, 7 },
		     { 7.75, 7, 0.25f, 7.75 },
		     { -0.25, -1, 0.25f, -0.25 },
		     { -3.0, -3, 1.0f, -3.0 },
		     { -2147483647.5, INT32_MIN, 0.5f, -2147483647.5 },
		     { -2147483648.0, INT32_MIN, 1.0f, -2147483648.0 },
		     { -2147483648.5, INT32_MIN, 1.5f, -2147483648.5 },
		     { -2147483650.0, INT32_MIN, 3.0f, -2147483650.0 },
		     { -inf, INT32_MIN, static_cast<float>(inf), -inf },
		     { -1e300, INT32_MIN, static_cast<float>(inf), -inf } }) {
		zel_set(z, 1, 0, c.n);
		auto [count, term] = stored(z, 1, 0);
		EXPECT_EQ(count, c.count) << c.n;
		EXPECT_EQ(term, c.term) << c.n;
		EXPECT_EQ(zel_get(z, 1, 0), c.back) << c.n;
	}
	zel_set(z, 0, 1, nan);
	EXPECT_EQ(stored(z, 0, 1).first, 0);
	// NaN equals nothing, itself included, so it cannot be a row of the table above.
	EXPECT_TRUE(std::isnan(stored(z, 0, 1).second));
	EXPECT_TRUE(std::isnan(zel_get(z, 0, 1)));

	/* The last value set wins; neighbours are untouched. */
	zel_set(z, 1, 1, 3.5);
	zel_set(z, 1, 1, 42.125);
	EXPECT_EQ(zel_get(z, 1, 1), 42.125);
	EXPECT_EQ(zel_get(z, 0, 0), 1.0);

	/* Values read back within the rounding of the single-precision term. */
	for (double n = -3; n < 99; n += 0.0137) {
		zel_set(z, 0, 0, n);
		// Rounding a term between 0 and 1 to float is off by at most 2^-25; the bound of 2^-24
		// leaves room for the far smaller errors of the double arithmetic.
		EXPECT_NEAR(zel_get(z, 0, 0), n, 0x1p-24) << n;
		double c = std::floor(n);
		// The exact result, with the term rounded to float once and the rest done in double.
		// Rounding at another step would pass the tolerance above but not this.
		EXPECT_EQ(zel_get(z, 0, 0), c + (1 - static_cast<double>(static_cast<float>(1 - (n - c))))) << n;
	}
	zel_free(z);
}

TEST(Creation, CreateAndSaveRoundTrip)
{
	const colour keys[2] = { { 1, 2, 3 }, { 4, 5, 6 } };
	zel *z = zel_create(3, 2, 50, 4, 2, keys);
	ASSERT_NE(z, nullptr);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 2; j++)
			zel_set(z, i, j, i == 2 && j == 1 ? 50 : 10 * i + j + 0.375);
	tempdir dir;
	ASSERT_EQ(zel_save(z, (dir / "c.zel").c_str()), 1);
	zel *back = zel_load((dir / "c.zel").c_str());
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(testkit::slurp(dir / "c.zel").size(), 23u + 8 * 6 + 6);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 2; j++)
			EXPECT_EQ(zel_get(back, i, j), zel_get(z, i, j));
	EXPECT_EQ(zel_get(back, 2, 1), 50);
	// A field without keys cannot be created, just as the reader refuses one.
	EXPECT_EQ(zel_create(3, 2, 50, 4, 0, keys), nullptr);
	zel_free(back);
	zel_free(z);
	zel_free(nullptr);
}

TEST(Preconditions, AreFatalInEveryBuild)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zel *z = surface();
	ASSERT_NE(z, nullptr);
	// Each death happens in a child process, so z stays usable here for the next check. The
	// indices are the first ones outside a 5 x 4 field.
	EXPECT_DEATH(zel_get(z, -1, 0), "0 <= i && i < zel->width");
	EXPECT_DEATH(zel_get(z, 5, 0), "0 <= i && i < zel->width");
	EXPECT_DEATH(zel_get(z, 0, 4), "0 <= j && j < zel->height");
	EXPECT_DEATH(zel_set(z, 0, -1, 1.0), "0 <= j && j < zel->height");
	EXPECT_DEATH(zel_get(nullptr, 0, 0), "Assertion `zel' failed");
	EXPECT_DEATH(zel_read(nullptr), "Assertion `in' failed");
	// The field has a single key, so 1 is already past the end.
	EXPECT_DEATH(zel_key(z, 1), "0 <= k && k < zel->parts");
	EXPECT_DEATH(zel_key(z, -1), "0 <= k && k < zel->parts");
	/* As the header says: the process ends on SIGABRT, which a shell shows as status 134. */
	EXPECT_EQ(testkit::in_child([&] {
		// The assertion then has nowhere to print its message, and the process must still end by
		// abort: 128 + 6, the number of SIGABRT, is 134.
		fclose(stderr);
		return static_cast<int>(zel_get(z, 5, 0));
	}),
	          134);
	zel_free(z);
}

} // namespace
