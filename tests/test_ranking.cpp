/*
 * The ranking of zel-histogram: the levels that the program ships held
 * against sorting the whole table, and points that change between the
 * ranking's reads of them, in the kernel and in the whole program.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bigmem.h"
#include "harness.h"
#include "model.h"
#include "pgm.h"
#include "ranking.h"
#include "wide.h"
#include "zel.h"
#include "zel_record.h"

int zel_histogram_main(int argc, char **argv);

using testkit::field;
using testkit::resident_kib;
using testkit::tempdir;

namespace {

struct zel_free_t {
	void operator()(zel *z) const { zel_free(z); }
};
using zel_ptr = std::unique_ptr<zel, zel_free_t>;

/* A field of raw counts and terms, read through the library. */
zel_ptr load(const field &f)
{
	tempdir dir;
	f.save(dir / "f.zel");
	zel_ptr z(zel_load((dir / "f.zel").c_str()));
	EXPECT_NE(z, nullptr);
	return z;
}

/* The model's levels of every point, in the field's order (column after column). */
std::string model_levels(const field &f, double density)
{
	std::vector<unsigned char> image = model::histogram(model::values_of(f), density);
	std::string levels;
	for (int i = 0; i < f.width; i++)
		for (int j = 0; j < f.height; j++)
			levels += static_cast<char>(image[static_cast<size_t>(j) * static_cast<size_t>(f.width) + static_cast<size_t>(i)]);
	return levels;
}

/* The levels of ranking_levels as a string, or "null" when it failed. */
std::string ranked(const zel *z, double density)
{
	unsigned char *levels = ranking_levels(z, density);
	if (levels == nullptr)
		return "null";
	size_t bytes = static_cast<size_t>(zel_width(z)) * static_cast<size_t>(zel_height(z));
	std::string got(reinterpret_cast<char *>(levels), bytes);
	big_free(levels, bytes);
	return got;
}

/*
 * Fields for the ranking: ties, NaNs, infinities, values above maxiter and
 * interior points; a narrow range of values, whose keys each get a bucket
 * of their own; a few values each many times over; nothing escaped at all;
 * one point.
 */
std::vector<field> ranking_fields()
{
	std::vector<field> fields = { model::random_field(300, 200, 11), model::random_field(1, 700, 12), model::random_field(33, 1, 13) };
	field narrow(64, 40, 100);
	std::mt19937 rng(14);
	for (int i = 0; i < narrow.width; i++)
		for (int j = 0; j < narrow.height; j++) {
			float t = 0.5f;
			for (uint32_t u = rng() % 3000; u > 0; u--)
				t = std::nextafter(t, 1.0f);
			narrow.set(i, j, 20, t);
		}
	fields.push_back(narrow);
	field ties(5, 4, 100);
	for (int i = 0; i < 5; i++)
		for (int j = 0; j < 4; j++)
			ties.value(i, j, (i + j) % 3 - 1);
	fields.push_back(ties);
	field interior(3, 3, 100);
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			interior.interior(i, j);
	fields.push_back(interior);
	field one(1, 1, 100);
	one.value(0, 0, 3.5);
	fields.push_back(one);
	return fields;
}

/*
 * Fields of 2^18 points, big enough for the buckets that hold thresholds to
 * be split and counted again: a realistic spread of values with one far
 * below all others; two narrow clusters far apart; few distinct values, each
 * many times over; a third of the points infinite and many above maxiter;
 * neighbouring doubles; a cluster that the sample does not see; one value
 * everywhere.
 */
std::vector<field> big_ranking_fields()
{
	const int w = 512, h = 512;
	std::vector<field> fields;
	field far = model::random_field(w, h, 21);
	far.set(w / 2, h / 3, INT32_MIN, 3e38f);
	fields.push_back(far);

	std::mt19937 rng(22);
	field clusters(w, h, 100);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			float t = 0.5f;
			for (uint32_t u = rng() % 2000; u > 0; u--)
				t = std::nextafter(t, 1.0f);
			if ((i / 64 + j) % 2 == 0)
				clusters.set(i, j, 20, t);
			else
				clusters.set(i, j, -2000000000, t * 1e6f);
		}
	fields.push_back(clusters);

	field atoms(w, h, 100);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			atoms.set(i, j, static_cast<int32_t>(rng() % 50), 0.5f);
	fields.push_back(atoms);

	field infinite = model::random_field(w, h, 23);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			uint32_t u = rng() % 6;
			if (u < 2)
				infinite.set(i, j, 3, u == 0 ? -INFINITY : INFINITY);
			else if (u == 2)
				infinite.set(i, j, 1000 + static_cast<int32_t>(rng() % 100), 0.25f);
		}
	fields.push_back(infinite);

	/* Values a double's step apart, each a few times over, so that buckets hold neighbouring keys. */
	field dense(w, h, 100);
	std::uniform_real_distribution<float> quarter(0.25f, 0.5f);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			dense.set(i, j, INT32_MIN, quarter(rng));
	fields.push_back(dense);

	/*
	 * Spread values where the sample looks (every 16th point of a field of
	 * this size) and a narrow cluster everywhere else, which only a second
	 * count can split.
	 */
	field hidden(w, h, 1000);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			int p = j + i * h;
			float t = 0.5f;
			for (uint32_t u = rng() % 2000; u > 0; u--)
				t = std::nextafter(t, 1.0f);
			if (p % 16 == 0)
				hidden.value(i, j, 100 + 100 * static_cast<double>(rng() % 100000) / 100000);
			else
				hidden.set(i, j, 150, t);
		}
	fields.push_back(hidden);

	field equal(w, h, 100);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			equal.value(i, j, 42.25);
	fields.push_back(equal);
	return fields;
}

/*
 * The levels of ranking_levels against the model's on every field, at
 * several densities and on 1, 3 and 16 threads, and on 3 threads on every
 * vector path the keys are computed on (forced by the ceiling of wide.h),
 * each call after the others in one process, so that nothing of one
 * ranking may leak into the next.
 */
TEST(RankingKernel, LevelsMatchTheModel)
{
	std::vector<field> small = ranking_fields(), big = big_ranking_fields();
	const struct {
		const std::vector<field> &fields;
		std::vector<double> densities;
	} sets[] = { { small, { 1.0, 2.0, 7.5 } }, { big, { 1.0, 3.0 } } };
	for (const auto &set : sets) {
		int index = 0;
		for (const field &f : set.fields) {
			zel_ptr z = load(f);
			ASSERT_NE(z, nullptr);
			for (double density : set.densities) {
				std::string want = model_levels(f, density);
				const struct {
					const char *threads;
					int ceiling;
				} runs[] = { { "1", 2 }, { "3", 2 }, { "16", 2 }, { "3", 1 }, { "3", 0 } };
				for (const auto &run : runs) {
					setenv("VARNEL_THREADS", run.threads, 1);
					wide_ceiling = run.ceiling;
					std::string got = ranked(z.get(), density);
					wide_ceiling = 2;
					ASSERT_EQ(got.size(), want.size()) << got;
					int wrong = 0;
					for (size_t p = 0; p < want.size(); p++)
						wrong += got[p] != want[p];
					EXPECT_EQ(wrong, 0) << f.width << " x " << f.height << " field " << index << ", density " << density
							    << ", threads " << run.threads << ", vector ceiling " << run.ceiling;
				}
			}
			index++;
		}
	}
	unsetenv("VARNEL_THREADS");
}

/* The levels take the room of a mapped field's pages, which are handed back as they are shaded. */
TEST(RankingKernel, LevelsTakeTheRoomOfTheFieldsPages)
{
	const int w = 1024, h = 2048;
	field f(w, h, 5000);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			f.set(i, j, (i * 31 + j * 17) % 4000, static_cast<float>(j % 7) / 8);
	for (const char *threads : { "1", "3" }) {
		setenv("VARNEL_THREADS", threads, 1);
		zel_ptr z = load(f);
		ASSERT_NE(z, nullptr);
		const void *map = z->map;
		long before = resident_kib(map);
		if (map == nullptr || before < 0)
			GTEST_SKIP() << "the field is not mapped, or the system does not tell what is resident";
		unsigned char *shaded = ranking_levels(z.get(), 1);
		ASSERT_NE(shaded, nullptr);
		big_free(shaded, static_cast<size_t>(w) * h);
		long after = resident_kib(map);
		/* Of 16 MiB of points only the pages that also hold the header and what follows the points may stay. */
		EXPECT_LT(after, 64) << threads << " threads; " << before << " KiB before";
	}
	unsetenv("VARNEL_THREADS");
}

/*
 * A field of 2^18 points whose thresholds the first count cannot all find:
 * spread values where the sample looks (every 16th point) and a narrow
 * cluster everywhere else, which a second count splits and whose buckets
 * are deferred to the shading.
 */
field hidden_cluster(unsigned seed)
{
	const int w = 512, h = 512;
	std::mt19937 rng(seed);
	field f(w, h, 1000);
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			float t = 0.5f;
			for (uint32_t u = rng() % 2000; u > 0; u--)
				t = std::nextafter(t, 1.0f);
			if ((j + i * h) % 16 == 0)
				f.value(i, j, 100 + 100 * static_cast<double>(rng() % 100000) / 100000);
			else
				f.set(i, j, 150, t);
		}
	return f;
}

/* The test's hook: at read number change_at, the points become those of the field change_to. */
int reads_seen;
int change_at;
void (*change)(const zel *field);

void on_read(const zel *field, int read)
{
	reads_seen = read + 1;
	if (read == change_at)
		change(field);
}

/* What change stores into the record's points: the field it names. */
const field *change_to;

void store_points(const zel *z)
{
	size_t points = change_to->counts.size();
	std::copy(change_to->counts.begin(), change_to->counts.end(), z->counts);
	std::copy(change_to->trans.begin(), change_to->trans.end(), z->trans);
	ASSERT_EQ(points, static_cast<size_t>(z->width) * static_cast<size_t>(z->height));
}

/*
 * Points that change between two reads of the ranking, at every read from
 * the first count on, into other values everywhere or in a few points only,
 * make ranking_levels fail, whatever the threads; changed before the first
 * count, where only the sample saw the old points, the levels are those of
 * the new points.
 */
TEST(RankingKernel, PointsChangedBetweenReadsFail)
{
	const field old_points = hidden_cluster(22);
	/*
	 * Other values everywhere; 256 points of the cluster moved below it; or
	 * of the spread values from 128 to 255, some a count up and as many a
	 * count down, which keeps the sum of the keys (a count is 2^45 keys
	 * there).
	 */
	field other = hidden_cluster(23), nudged = old_points, balanced = old_points;
	for (int i = 0; i < 512; i += 2)
		nudged.set(i, 1, 150, 0.9f);
	std::vector<size_t> up, down;
	for (size_t p = 0; p < balanced.counts.size(); p += 16) {
		int32_t count = balanced.counts[p];
		if (p % 32 == 0 && count >= 128 && count < 254)
			up.push_back(p);
		else if (p % 32 == 16 && count >= 129 && count < 255)
			down.push_back(p);
	}
	for (size_t k = 0; k < std::min(up.size(), down.size()); k++) {
		balanced.counts[up[k]]++;
		balanced.counts[down[k]]--;
	}
	const field *changes[] = { &other, &nudged, &balanced };

	zel_ptr fresh = load(old_points);
	ASSERT_NE(fresh, nullptr);
	change = [](const zel *) {};
	change_at = -1;
	ranking_before_read = on_read;
	ASSERT_NE(ranked(fresh.get(), 1), "null");
	int reads = reads_seen;
	/* A sample, two counts at least and the shading, which finds the deferred points. */
	ASSERT_GE(reads, 4);

	change = store_points;
	for (const field *to : changes) {
		change_to = to;
		for (const char *threads : { "1", "3" }) {
			setenv("VARNEL_THREADS", threads, 1);
			for (change_at = 0; change_at < reads; change_at++) {
				zel_ptr z = load(old_points);
				ASSERT_NE(z, nullptr);
				std::string got = ranked(z.get(), 1);
				std::string want = change_at <= 1 ? model_levels(*to, 1) : "null";
				EXPECT_TRUE(got == want) << "changed at read " << change_at << " of " << reads << ", threads " << threads
							 << ": " << (got == "null" ? "failed" : "levels");
			}
		}
	}
	unsetenv("VARNEL_THREADS");
	ranking_before_read = nullptr;
}

/*
 * The whole program, in a forked child, with its input file rewritten in
 * place (the same size, other points) or cut at a chosen read of the
 * ranking: it exits 1 and the target keeps what it held.
 */
const char *input_path;
const std::string *rewrite_with;

void rewrite_file(const zel *)
{
	int fd = open(input_path, O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, rewrite_with->data(), rewrite_with->size(), 0), static_cast<ssize_t>(rewrite_with->size()));
	close(fd);
}

void cut_file(const zel *)
{
	ASSERT_EQ(truncate(input_path, 4096), 0);
}

/*
 * The ranking's memory does not follow the thread count: on a field of 36
 * million points, most of them in three clusters of distinct values, the
 * program at 64 threads needs little more than at one (the pool's threads'
 * own few pages).  When every thread counted into counters of its own, 64
 * threads took 29 MiB more here.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RANKING_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RANKING_SANITIZED
#endif
#endif
TEST(RankingProgram, MemoryDoesNotFollowTheThreadCount)
{
#ifdef RANKING_SANITIZED
	GTEST_SKIP() << "a sanitizer's own memory hides the program's";
#endif
	const int w = 6000, h = 6000;
	tempdir dir;
	{
		field f(w, h, 1000);
		std::mt19937 rng(5);
		for (size_t k = 0; k < f.counts.size(); k++) {
			uint32_t kind = rng() % 256;
			if (kind < 200) {
				/* A term some thousands of floats above a half: neighbouring keys. */
				uint32_t bits = 0x3f000000u + rng() % 4096;
				float term;
				memcpy(&term, &bits, 4);
				f.counts[k] = static_cast<int32_t>(150 + kind % 3);
				f.trans[k] = term;
			} else {
				f.counts[k] = static_cast<int32_t>(rng() % 999);
				f.trans[k] = static_cast<float>(rng() % 1000000) / 1000000.0f;
			}
		}
		f.save(dir / "in.zel");
	}
	auto peak_mib = [&](const char *threads) {
		/* The peak of the program alone, in units of 4 MiB, as the exit status of a child that runs nothing else. */
		int units = testkit::in_child([&] {
			setenv("VARNEL_THREADS", threads, 1);
			testkit::result r = testkit::run({ testkit::program("zel-histogram"), dir / "in.zel", dir / "out.pgm" });
			if (r.status != 0)
				return 255;
			struct rusage use;
			getrusage(RUSAGE_CHILDREN, &use);
			return static_cast<int>(std::min(use.ru_maxrss / 4096, 254L));
		});
		return units < 254 ? 4 * units : -1;
	};
	int one = peak_mib("1"), many = peak_mib("64");
	ASSERT_GT(one, 0);
	ASSERT_GT(many, 0);
	EXPECT_LE(many - one, 12) << one << " MiB at one thread, " << many << " at 64";
}

TEST(RankingProgram, InputChangedWhileReadExitsOneAndKeepsTheTarget)
{
	const field old_points = hidden_cluster(22);
	const std::string other = hidden_cluster(23).bytes();
	rewrite_with = &other;
	const struct {
		const char *what;
		void (*change)(const zel *);
	} ways[] = { { "rewritten", rewrite_file }, { "cut", cut_file } };
	for (const auto &way : ways)
		for (int at : { 2, 3 }) {
			tempdir dir;
			std::string in = dir / "in.zel", out = dir / "out.pgm";
			old_points.save(in);
			testkit::spit(out, "kept");
			input_path = in.c_str();
			change = way.change;
			change_at = at;
			int status = testkit::in_child([&] {
				ranking_before_read = on_read;
				std::string name = "zel-histogram";
				char *argv[] = { name.data(), in.data(), out.data(), nullptr };
				return zel_histogram_main(3, argv);
			});
			EXPECT_EQ(status, 1) << way.what << " at read " << at;
			EXPECT_EQ(testkit::slurp(out), "kept") << way.what << " at read " << at;
			EXPECT_EQ(dir.list(), (std::vector<std::string>{ "in.zel", "out.pgm" })) << way.what << " at read " << at;
		}
}

} // namespace
