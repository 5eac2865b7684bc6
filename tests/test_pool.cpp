#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "harness.h"
#include "pool.h"

namespace {

/* Sets VARNEL_THREADS for the life of the object, or unsets it for a null text. */
class thread_setting {
public:
	explicit thread_setting(const char *text)
	{
		if (text != nullptr)
			setenv("VARNEL_THREADS", text, 1);
		else
			unsetenv("VARNEL_THREADS");
	}
	~thread_setting() { unsetenv("VARNEL_THREADS"); }
};

/* The processors of this process's CPU affinity. */
int affinity()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 0;
	return CPU_COUNT(&set);
}

/* Runs pool_for over count indices and checks that each ran exactly once, in blocks within bounds. */
void expect_each_once(int count)
{
	std::vector<std::atomic<int>> hits(static_cast<size_t>(count > 0 ? count : 0));
	std::atomic<int> calls{ 0 }, bad_blocks{ 0 };
	pool_for(count, [&](int begin, int end) {
		calls++;
		if (!(0 <= begin && begin < end && end <= count))
			bad_blocks++;
		for (int k = begin; k < end && bad_blocks == 0; k++)
			hits[static_cast<size_t>(k)]++;
	});
	EXPECT_EQ(bad_blocks.load(), 0) << count;
	EXPECT_EQ(calls.load() == 0, count < 1) << count;
	int wrong = 0;
	for (auto &h : hits)
		wrong += h.load() != 1;
	EXPECT_EQ(wrong, 0) << "indices not run exactly once among " << count;
}

TEST(Pool, EveryIndexRunsOnceForEveryThreadCount)
{
	for (const char *threads : { "1", "2", "3", "7" }) {
		thread_setting setting(threads);
		SCOPED_TRACE(std::string("VARNEL_THREADS=") + threads);
		for (int count : { -1, 0, 1, 2, 3, 5, 7, 8, 13, 29, 1000, 100003 })
			expect_each_once(count);
	}
}

TEST(Pool, OneThreadRunsEverythingInTheCaller)
{
	thread_setting setting("1");
	std::vector<std::pair<int, int>> blocks;
	std::thread::id caller = std::this_thread::get_id();
	bool elsewhere = false;
	pool_for(500, [&](int begin, int end) {
		blocks.emplace_back(begin, end);
		elsewhere |= std::this_thread::get_id() != caller;
	});
	EXPECT_EQ(blocks, (std::vector<std::pair<int, int>>{ { 0, 500 } }));
	EXPECT_FALSE(elsewhere);
}

TEST(Pool, ManyThreadsShareTheWorkAndJoinBeforeReturning)
{
	thread_setting setting("7");
	std::mutex lock;
	std::set<std::thread::id> ids;
	std::atomic<int> running{ 0 };
	int unfinished = 0;
	for (int round = 0; round < 50; round++) {
		pool_for(64, [&](int, int) {
			running++;
			{
				std::lock_guard<std::mutex> held(lock);
				ids.insert(std::this_thread::get_id());
			}
			std::this_thread::sleep_for(std::chrono::microseconds(200));
			running--;
		});
		unfinished += running.load() != 0;
	}
	EXPECT_EQ(unfinished, 0);
	/* Blocks that sleep leave the caller no chance to take them all. */
	EXPECT_GT(ids.size(), 1u);
	EXPECT_LE(ids.size(), 7u);
}

TEST(Pool, CallsInsideWorkAndFromOtherThreadsRunThrough)
{
	thread_setting setting("3");
	std::atomic<long> sum{ 0 };
	pool_for(10, [&](int begin, int end) {
		for (int k = begin; k < end; k++)
			pool_for(100, [&](int b, int e) {
				for (int m = b; m < e; m++)
					sum += m;
			});
	});
	EXPECT_EQ(sum.load(), 10L * 4950);

	sum = 0;
	std::vector<std::thread> callers;
	for (int t = 0; t < 4; t++)
		callers.emplace_back([&] {
			for (int round = 0; round < 20; round++)
				pool_for(1000, [&](int b, int e) { sum += e - b; });
		});
	for (auto &c : callers)
		c.join();
	EXPECT_EQ(sum.load(), 4L * 20 * 1000);
}

/*
 * The threads of the parent's pool do not live on in a child of fork, nor
 * does the state of their waiting: the child must not wait for them, and
 * runs its work on threads of its own (or alone where it cannot start any).
 */
TEST(Pool, ChildOfForkRunsItsWork)
{
	thread_setting setting("4");
	expect_each_once(1000); /* the pool's threads now wait in this process */
	int status = testkit::in_child([] {
		/* A child that took over the parent's pool would hang. */
		alarm(20);
		std::vector<std::atomic<int>> hits(1000);
		pool_for(1000, [&](int b, int e) {
			for (int k = b; k < e; k++)
				hits[static_cast<size_t>(k)]++;
		});
		for (auto &h : hits)
			if (h.load() != 1)
				return 1;
		return 0;
	});
	EXPECT_EQ(status, 0);
}

TEST(Pool, ThreadCountFromTheEnvironment)
{
	int fallback = affinity();
	ASSERT_GT(fallback, 0);
	struct setting_case {
		const char *text; /* null: unset */
		int threads;      /* 0: the processors of the affinity */
	};
	for (const setting_case &c : std::initializer_list<setting_case>{
		     { "1", 1 }, { "4", 4 }, { "07", 7 }, { "1024", 1024 }, { "1025", 1024 },
		     { "99999999999999999999999", 1024 }, { "0", 0 }, { "000", 0 }, { "-2", 0 }, { "x", 0 },
		     { "", 0 }, { "4x", 0 }, { " 4", 0 }, { "4 ", 0 }, { "+4", 0 }, { "2.5", 0 }, { nullptr, 0 } }) {
		SCOPED_TRACE(c.text != nullptr ? std::string("\"") + c.text + "\"" : std::string("unset"));
		EXPECT_EQ(pool_parse_threads(c.text), c.threads);
		thread_setting setting(c.text);
		if (c.threads != 0) {
			EXPECT_EQ(pool_threads(), c.threads);
		} else {
			/* The default leaves out processors that other work keeps busy. */
			EXPECT_GE(pool_threads(), 1);
			EXPECT_LE(pool_threads(), fallback);
		}
	}
}

TEST(Pool, TheDefaultLeavesBusyProcessorsOut)
{
	struct load_case {
		int processors, online;
		const char *loadavg;
		int threads;
	};
	for (const load_case &c : std::initializer_list<load_case>{
		     { 8, 8, "0.00 0.01 0.05 1/120 999", 8 },         /* only the caller runs */
		     { 8, 8, "3.10 2.00 1.00 5/120 999", 4 },         /* four others */
		     { 8, 8, "8.00 8.00 8.00 8/120 999", 1 },         /* every other processor busy */
		     { 8, 8, "30.0 30.0 30.0 31/400 999", 1 },        /* more than busy */
		     { 2, 16, "1.00 1.00 1.00 3/120 999", 2 },        /* room for more than the affinity */
		     { 8, 8, "0.00 0.00 0.00 0/120 999", 8 },         /* never above the processors */
		     { 8, 8, "1 2 3 99999999999999999999999/5 6", 1 }, /* a count past every int */
		     { 8, 0, "1.00 1.00 1.00 5/120 999", 8 },         /* online processors unknown */
		     { 8, 8, nullptr, 8 }, { 8, 8, "", 8 }, { 8, 8, "garbage", 8 }, { 8, 8, "1 2 3 x/4", 8 },
		     { 8, 8, "1 2 3 4", 8 }, { 8, 8, "1 2 3 4x/5", 8 }, { 1, 8, "0 0 0 1/9 9", 1 } }) {
		SCOPED_TRACE(c.loadavg != nullptr ? c.loadavg : "null");
		EXPECT_EQ(pool_spare_threads(c.processors, c.online, c.loadavg), c.threads);
	}
}

TEST(Pool, TheDefaultFollowsTheAffinity)
{
	thread_setting setting(nullptr);
	cpu_set_t old, one;
	ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
	int status = testkit::in_child([&] {
		CPU_ZERO(&one);
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &old)) {
				CPU_SET(c, &one);
				break;
			}
		if (sched_setaffinity(0, sizeof one, &one) != 0)
			return 2;
		return pool_threads() == 1 ? 0 : 1;
	});
	EXPECT_EQ(status, 0);
}

} // namespace
