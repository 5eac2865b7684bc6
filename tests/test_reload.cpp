/* Reloads into an old field's memory, the release of a mapped field's pages, and reads in pieces. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "harness.h"
#include "pool.h"
#include "zel.h"
#include "zel_door.h"
#include "zel_record.h"

using testkit::field;
using testkit::tempdir;

namespace {

/* A field whose every point differs, with interior points and a NaN term among them. */
field varied(int w, int h, int maxiter, int keys)
{
	field f(w, h, maxiter);
	f.keys.assign(static_cast<size_t>(3 * keys), 7);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			f.set(i, j, i * 7 + j, static_cast<float>(j) / (h + 1));
	f.interior(0, 0);
	f.set(w - 1, h - 1, 3, std::numeric_limits<float>::quiet_NaN());
	return f;
}

/*
 * The field of bytes read from memory: in blocks of its own, with the
 * arrays placed as those of a file, where a field loaded from a file may
 * sit in the file's mapping.
 */
zel *from_memory(std::string bytes)
{
	FILE *in = fmemopen(bytes.data(), bytes.size(), "r");
	EXPECT_NE(in, nullptr);
	zel *z = in != nullptr ? zel_read(in) : nullptr;
	if (in != nullptr)
		fclose(in);
	return z;
}

/* The bytes zel_write gives for z, or "null". */
std::string written(const zel *z)
{
	if (z == nullptr)
		return "null";
	char *buf = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&buf, &size);
	EXPECT_EQ(zel_write(z, out), 1);
	fclose(out);
	std::string bytes(buf, size);
	free(buf);
	return bytes;
}

} // namespace

TEST(Reload, ReadsWhatLoadReadsWhateverTheFieldReplaced)
{
	tempdir dir;
	varied(6, 5, 100, 2).save(dir / "a.zel");
	varied(6, 5, 900, 4).save(dir / "same-size.zel");
	varied(5, 6, 50, 1).save(dir / "turned.zel");
	varied(9, 4, 100, 3).save(dir / "larger.zel");
	/* Larger by more than the page of room that every point array has to spare. */
	varied(40, 30, 100, 1).save(dir / "pages-larger.zel");
	/* Arrays on both sides of the size from which they are mapped on their own (2 MiB). */
	varied(700, 700, 100, 1).save(dir / "mapped.zel");
	varied(800, 700, 100, 1).save(dir / "mapped-larger.zel");
	std::string cut = varied(6, 5, 100, 2).bytes();
	testkit::spit(dir / "cut.zel", cut.substr(0, cut.size() - 1));
	const std::vector<std::string> files = { "a.zel", "same-size.zel", "turned.zel", "larger.zel",
	                                         "pages-larger.zel", "mapped.zel", "mapped-larger.zel",
	                                         "cut.zel", "missing.zel" };

	const colour keys[1] = { { 1, 2, 3 } };
	for (const std::string &first : files) {
		for (const std::string &next : files) {
			/* From a loaded field, and from created ones of the same size and of none. */
			zel *olds[3] = { zel_load((dir / first).c_str()), zel_create(6, 5, 10, 1, 1, keys), nullptr };
			for (zel *old : olds) {
				zel *z = zel_reload(old, (dir / next).c_str());
				zel *expected = zel_load((dir / next).c_str());
				EXPECT_EQ(written(z), written(expected)) << first << " then " << next;
				zel_free(expected);
				zel_free(z);
			}
		}
	}
}

TEST(Release, ReleasedPointsReadAsTheyWere)
{
	tempdir dir;
	const int w = 700, h = 700;
	varied(w, h, 100, 1).save(dir / "big.zel");
	std::string bytes = testkit::slurp(dir / "big.zel");
	const size_t points = static_cast<size_t>(w) * h;
	const std::pair<size_t, size_t> ranges[] = { { 0, points }, { 1, 2 }, { 1000, 250000 }, { points - 3000, points } };

	/* Mapped from the file and read into memory from a stream, which must keep its points. */
	for (bool mapped : { true, false }) {
		zel *z = mapped ? zel_load((dir / "big.zel").c_str()) : from_memory(bytes);
		ASSERT_NE(z, nullptr);
		for (auto [first, end] : ranges) {
			zel_door::release_points(z, first, end);
			EXPECT_EQ(written(z), bytes) << (mapped ? "mapped " : "read ") << first << " to " << end;
		}
		zel_free(z);
	}

	/* A field with a point stored keeps it, wherever it lies. */
	zel *z = zel_load((dir / "big.zel").c_str());
	ASSERT_NE(z, nullptr);
	zel_set(z, 350, 350, 42.5);
	zel_set(z, w - 1, h - 1, 7.25);
	std::string stored = written(z);
	for (auto [first, end] : ranges)
		zel_door::release_points(z, first, end);
	EXPECT_EQ(zel_get(z, 350, 350), 42.5);
	EXPECT_EQ(written(z), stored);
	zel_free(z);
}

/*
 * Populating a mapped field's points maps the pages of the range in, of
 * both arrays, and the field reads as it did; a field read into memory is
 * left as it is.
 */
TEST(Release, PopulatedPointsComeInAndReadAsTheyWere)
{
	tempdir dir;
	const int w = 700, h = 700;
	varied(w, h, 100, 1).save(dir / "big.zel");
	std::string bytes = testkit::slurp(dir / "big.zel");
	const size_t points = static_cast<size_t>(w) * h;
	zel *z = zel_load((dir / "big.zel").c_str());
	ASSERT_NE(z, nullptr);
	long before = testkit::resident_kib(z->map);
	if (z->map == nullptr || before < 0) {
		zel_free(z);
		GTEST_SKIP() << "the field is not mapped, or the system does not tell what is resident";
	}
	zel_door::release_points(z, 0, points);
	long released = testkit::resident_kib(z->map);
	/* A range of 1 MiB of each array (and whatever the system maps around it), then the rest: 1914 KiB each. */
	zel_door::populate_points(z, 1000, 263144);
	long part = testkit::resident_kib(z->map);
	EXPECT_GE(part - released, 2 * 1024) << released << " KiB resident before";
	zel_door::populate_points(z, 0, points);
	EXPECT_GE(testkit::resident_kib(z->map), 2 * 1914);
	EXPECT_EQ(written(z), bytes);
	zel_free(z);

	z = from_memory(bytes);
	ASSERT_NE(z, nullptr);
	zel_door::populate_points(z, 0, points);
	EXPECT_EQ(written(z), bytes);
	zel_free(z);
}

TEST(Reload, LargeArraysReadInPiecesOnEveryThreadCount)
{
	/*
	 * Arrays of 8 MiB and more are read from a regular file in 4 MiB pieces
	 * on the pool's threads; fields of more and fewer pieces than threads,
	 * from files and from a stream, must give back the bytes of the file.
	 */
	tempdir dir;
	const std::string names[] = { "wide.zel", "tall.zel" };
	const int sizes[2][2] = { { 4097, 513 }, { 1, 2100001 } };
	for (int k = 0; k < 2; k++) {
		varied(sizes[k][0], sizes[k][1], 100, 2).save(dir / names[k]);
		field(sizes[k][0], sizes[k][1], 100).save(dir / ("blank-" + names[k]));
	}
	for (const std::string &name : names) {
		std::string bytes = testkit::slurp(dir / name);
		zel *z = nullptr;
		for (const char *threads : { "1", "2", "3", "7" }) {
			/* Each time into the memory of a blank field of the same size, so that no byte is left from before. */
			z = zel_reload(z, (dir / ("blank-" + name)).c_str());
			setenv("VARNEL_THREADS", threads, 1);
			z = zel_reload(z, (dir / name).c_str());
			EXPECT_TRUE(written(z) == bytes) << name << " on " << threads << " threads";
		}
		zel_free(z);
		/* A stream takes one read. */
		FILE *pipe = popen(("cat '" + (dir / name) + "'").c_str(), "r");
		ASSERT_NE(pipe, nullptr);
		z = zel_read(pipe);
		pclose(pipe);
		EXPECT_TRUE(written(z) == bytes) << name << " from a pipe";
		zel_free(z);
		/* Cut short anywhere in the second array, the file is no field. */
		testkit::spit(dir / "cut.zel", bytes.substr(0, bytes.size() - 5 * 1000 * 1000));
		EXPECT_EQ(zel_load((dir / "cut.zel").c_str()), nullptr) << name;
	}
	unsetenv("VARNEL_THREADS");
}

TEST(Gather, EveryPointReadsAsGetReadsIt)
{
	tempdir dir;
	varied(7, 9, 60, 1).save(dir / "f.zel");
	zel *z = zel_load((dir / "f.zel").c_str());
	ASSERT_NE(z, nullptr);
	std::vector<int32_t> points;
	for (int k = 0; k < 7 * 9 * 3; k++)
		points.push_back((k * 37 + k / 5) % (7 * 9));
	std::vector<double> values(points.size());
	zel_get_points(z, points.data(), static_cast<int>(points.size()), values.data());
	for (size_t k = 0; k < points.size(); k++) {
		double expected = zel_get(z, points[k] / 9, points[k] % 9);
		EXPECT_EQ(std::memcmp(&values[k], &expected, sizeof expected), 0) << points[k];
	}
	zel_get_points(z, nullptr, 0, nullptr);
	zel_free(z);
}

TEST(Disc, ColumnsHoldEveryPointOfTheCentredDisc)
{
	/*
	 * Every point zel_nearest_point reads at |i - width / 2| <= height / 2
	 * lies in the disc's columns, and those are at most a column wider on
	 * each side than the widest such set, for wide, square, tall and thin
	 * fields.
	 */
	const colour keys[1] = { { 0, 0, 0 } };
	for (int w = 1; w <= 24; w++) {
		for (int h = 1; h <= 24; h++) {
			zel *z = zel_create(w, h, 10, 1, 1, keys);
			ASSERT_NE(z, nullptr);
			int64_t first, end;
			zel_disc_columns(w, h, &first, &end);
			int64_t low = w, high = -1;
			for (int t = -1000; t <= 1000; t++) {
				double i = w * 0.5 + (h * 0.5) * t / 1000;
				int32_t p = zel_nearest_point(z, i, h * 0.5);
				low = std::min<int64_t>(low, p / h);
				high = std::max<int64_t>(high, p / h);
			}
			EXPECT_LE(first, low) << w << " x " << h;
			EXPECT_GT(end, high) << w << " x " << h;
			EXPECT_GE(first, low - 2) << w << " x " << h;
			EXPECT_LE(end, high + 3) << w << " x " << h;
			zel_free(z);
		}
	}
}

TEST(Disc, ReadsTheDiscsColumnsOfAFileAndAStreamWhole)
{
	/*
	 * Into the memory of a field of the same size whose points all differ
	 * from the file's (read from memory, so that its points are in blocks
	 * a reload reuses), a disc read brings the file's values in the disc's
	 * columns and leaves the others as they were; a stream, a field of
	 * another size and a cut file behave as zel_reload does.
	 */
	tempdir dir;
	const int sizes[][2] = { { 16, 9 }, { 9, 16 }, { 10, 10 }, { 1280, 720 }, { 3, 1 }, { 41, 4 } };
	for (auto [w, h] : sizes) {
		field f = varied(w, h, 100, 2), other(w, h, 50);
		other.keys.assign(6, 1);
		for (int i = 0; i < w; i++)
			for (int j = 0; j < h; j++)
				other.set(i, j, 1000 + i, 0.25f);
		f.save(dir / "f.zel");
		other.save(dir / "other.zel");
		int64_t first, end;
		zel_disc_columns(w, h, &first, &end);

		zel *z = zel_reload_disc(from_memory(other.bytes()), (dir / "f.zel").c_str());
		zel *whole = zel_load((dir / "f.zel").c_str());
		zel *before = zel_load((dir / "other.zel").c_str());
		ASSERT_NE(z, nullptr) << w << " x " << h;
		EXPECT_EQ(zel_maxiter(z), 100);
		EXPECT_EQ(zel_parts(z), 2);
		int wrong = 0;
		for (int i = 0; i < w; i++) {
			const zel *from = first <= i && i < end ? whole : before;
			for (int j = 0; j < h; j++) {
				double a = zel_get(z, i, j), b = zel_get(from, i, j);
				wrong += std::memcmp(&a, &b, sizeof a) != 0;
			}
		}
		EXPECT_EQ(wrong, 0) << w << " x " << h << ", columns " << first << " to " << end;
		zel_free(before);

		FILE *pipe = popen(("cat '" + (dir / "f.zel") + "'").c_str(), "r");
		ASSERT_NE(pipe, nullptr);
		int in = dup(0);
		dup2(fileno(pipe), 0);
		zel *from_stream = zel_reload_disc(zel_load((dir / "other.zel").c_str()), "-");
		dup2(in, 0);
		close(in);
		pclose(pipe);
		EXPECT_EQ(written(from_stream), written(whole)) << w << " x " << h << " from a stream";
		zel_free(from_stream);

		std::string bytes = f.bytes();
		testkit::spit(dir / "cut.zel", bytes.substr(0, bytes.size() - 1));
		EXPECT_EQ(zel_reload_disc(z, (dir / "cut.zel").c_str()), nullptr) << w << " x " << h;
		z = zel_reload_disc(zel_load((dir / "f.zel").c_str()), (dir / "other.zel").c_str());
		EXPECT_EQ(zel_maxiter(z), 50);
		zel_free(z);
		zel_free(whole);
	}
	const colour keys[1] = { { 0, 0, 0 } };
	zel *larger = zel_reload_disc(zel_create(2, 2, 10, 1, 1, keys), (dir / "f.zel").c_str());
	EXPECT_NE(larger, nullptr);
	zel_free(larger);
}

namespace {

/* The threads of this process. */
int tasks()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/task")) {
		while (struct dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

} // namespace

/*
 * A load that reads its arrays on threads ends them before it returns: a
 * host program that asked for no threads has none afterwards.  A program
 * that runs pool_for itself keeps its threads across loads.
 */
TEST(Reload, LoadsLeaveNoThreadRunning)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "ThreadSanitizer runs threads of its own";
#endif
	tempdir dir;
	/* Arrays of 16 MiB, which a read of the file takes in pieces on threads. */
	std::string path = dir.path() + "/big.zel";
	field(2048, 2048).save(path);
	int status = testkit::in_child([&] {
		if (tasks() != 1)
			return 2;
		for (const char *threads : { "1", "4" }) {
			setenv("VARNEL_THREADS", threads, 1);
			zel *z = zel_reload_disc(nullptr, path.c_str());
			if (z == nullptr)
				return 3;
			zel_free(z);
			z = zel_load(path.c_str());
			if (z == nullptr)
				return 3;
			zel_free(z);
			if (tasks() != 1)
				return threads[0] == '1' ? 4 : 5;
		}
		pool_for(100, [](int, int) {});
		int kept = tasks();
		zel_free(zel_reload_disc(nullptr, path.c_str()));
		return kept == 4 && tasks() == 4 ? 0 : 6;
	});
	/* 4, 5: threads left after loads at 1 and 4 threads; 6: the program's own pool was not kept. */
	EXPECT_EQ(status, 0);
}
