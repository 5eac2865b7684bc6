/*
 * The ranking of zel-histogram: the levels that the program ships held
 * against sorting the whole table, and points that change between the
 * ranking's reads of them, in the kernel and in the whole program.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bigmem.h"
#include "harness.h"
#include "model.h"
#include "pgm.h"
#include "ranking.h"
#include "zel.h"
#include "zel_record.h"

int zel_histogram_main(int argc, char **argv);

using testkit::field;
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

/*
 * The levels of every point in the field's order (column after column) by
 * sorting the table and searching it, as the ranking is defined: the model's
 * histogram, which counts the table for each point, takes too long for
 * fields of this size.
 */
std::string ranked_by_sorting(const zel *z, double density)
{
	int w = zel_width(z), h = zel_height(z);
	double maxiter = zel_maxiter(z);
	std::vector<double> table;
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++)
			if (zel_get(z, i, j) < maxiter)
				table.push_back(zel_get(z, i, j));
	std::sort(table.begin(), table.end());
	double n = static_cast<double>(table.size());
	std::string want;
	for (int i = 0; i < w; i++)
		for (int j = 0; j < h; j++) {
			double v = zel_get(z, i, j);
			float g = 0;
			if (v < maxiter) {
				double p = static_cast<double>(std::lower_bound(table.begin(), table.end(), v) - table.begin());
				g = static_cast<float>(1 - std::pow(1 - p / n, 1 / density));
			} else if (v > maxiter) {
				g = 1;
			}
			want += static_cast<char>(pgm_level(g));
		}
	return want;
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
		zel_ptr changed = load(*to);
		ASSERT_NE(changed, nullptr);
		change_to = to;
		for (const char *threads : { "1", "3" }) {
			setenv("VARNEL_THREADS", threads, 1);
			for (change_at = 0; change_at < reads; change_at++) {
				zel_ptr z = load(old_points);
				ASSERT_NE(z, nullptr);
				std::string got = ranked(z.get(), 1);
				std::string want = change_at <= 1 ? ranked_by_sorting(changed.get(), 1) : "null";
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
