/* The pool of threads: every index once, the calling thread, nested calls and the default count. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
			/* The processors of the affinity, or fewer under a cgroup's quota. */
			EXPECT_GE(pool_threads(), 1);
			EXPECT_LE(pool_threads(), fallback);
		}
	}
}

TEST(Pool, QuotaOfACgroup)
{
	struct quota_case {
		const char *cpu_max;
		int threads;
	};
	for (const quota_case &c : std::initializer_list<quota_case>{
		     { "max 100000\n", 0 }, { "max 100000", 0 }, { "200000 100000\n", 2 }, { "150000 100000\n", 2 },
		     { "100001 100000", 2 }, { "100000 100000", 1 }, { "1000 100000\n", 1 }, { "1 1000000", 1 },
		     { "99999999999999999999999 1", 1024 }, { "5000000 1000", 1024 }, { "0 100000", 0 },
		     { "100000 0", 0 }, { "100000", 0 }, { "100000 ", 0 }, { " 100000 100000", 0 },
		     { "100000 100000 x", 0 }, { "-5 100000", 0 }, { "", 0 }, { nullptr, 0 } }) {
		SCOPED_TRACE(c.cpu_max != nullptr ? c.cpu_max : "null");
		EXPECT_EQ(pool_quota_threads(c.cpu_max), c.threads);
	}
}

/* The time processor cpu spent on any work since it started, in seconds, from /proc/stat. */
double busy_seconds(int cpu)
{
	std::string stat = testkit::slurp("/proc/stat");
	std::string tag = "cpu" + std::to_string(cpu) + " ";
	std::string::size_type at = stat.find("\n" + tag);
	if (at == std::string::npos)
		return -1;
	std::istringstream line(stat.substr(at + 1 + tag.size(), stat.find('\n', at + 1) - at - 1 - tag.size()));
	double ticks = 0, field;
	/* user nice system idle iowait irq softirq steal: all but idle and iowait. */
	for (int k = 0; k < 8 && line >> field; k++)
		if (k != 3 && k != 4)
			ticks += field;
	return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double seconds(const struct timespec &a, const struct timespec &b)
{
	return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
}

/*
 * Processor time over wall-clock time of pool_for running busy blocks in
 * this process, which may run on processors a and b only, the best of a
 * few tries; -1 when other work took a tenth of their time or more in
 * every try, so that they were not the idle processors the figure is
 * about.
 */
double busy_ratio(int a, int b)
{
	double best = -1;
	for (int round = 0; round < 5; round++) {
		struct timespec c0, c1, w0, w1;
		double busy0 = busy_seconds(a) + busy_seconds(b);
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
		clock_gettime(CLOCK_MONOTONIC, &w0);
		pool_for(64, [](int begin, int end) {
			volatile double x = 1;
			for (long k = 0; k < (end - begin) * 3000000L; k++)
				x = x * 1.0000001 + 1e-9;
		});
		clock_gettime(CLOCK_MONOTONIC, &w1);
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
		double others = busy_seconds(a) + busy_seconds(b) - busy0 - seconds(c0, c1);
		double wall = seconds(w0, w1);
		/* The best of the tries: a thread the system wakes late leaves the last block to the other. */
		if (others < 0.1 * 2 * wall)
			best = std::max(best, seconds(c0, c1) / wall);
		if (best >= 1.8)
			break;
	}
	return best;
}

/*
 * Busy work on every other processor of the machine does not take threads
 * from a program given two idle processors of its own: the default uses both.
 */
TEST(Pool, TheDefaultUsesEveryProcessorOfTheAffinityWhateverRunsElsewhere)
{
	thread_setting setting(nullptr);
	cpu_set_t all;
	ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &all))
			cpus.push_back(c);
	if (cpus.size() < 3)
		GTEST_SKIP() << "needs three processors, has " << cpus.size();
	/* The two that other work leaves most idle first, on a machine that others share. */
	std::vector<double> before;
	for (int c : cpus)
		before.push_back(busy_seconds(c));
	usleep(300000);
	std::vector<std::pair<double, int>> load;
	for (size_t k = 0; k < cpus.size(); k++)
		load.emplace_back(busy_seconds(cpus[k]) - before[k], cpus[k]);
	std::sort(load.begin(), load.end());
	for (size_t k = 0; k < cpus.size(); k++)
		cpus[k] = load[k].second;
	/* One spinning process on each other processor, up to twelve. */
	std::vector<pid_t> spinners;
	for (size_t k = 2; k < cpus.size() && k < 14; k++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(cpus[k], &one);
			sched_setaffinity(0, sizeof one, &one);
			/* The least of weights, so that the machine's other work goes to them rather than to the two. */
			setpriority(PRIO_PROCESS, 0, 19);
			alarm(30);
			volatile unsigned long spin = 0;
			for (;;)
				spin = spin + 1;
		}
		spinners.push_back(pid);
	}
	usleep(100000);
	int status = testkit::in_child([&] {
		cpu_set_t two;
		CPU_ZERO(&two);
		CPU_SET(cpus[0], &two);
		CPU_SET(cpus[1], &two);
		if (sched_setaffinity(0, sizeof two, &two) != 0)
			return 2;
		/* Where allowed, ahead of other work that lands on the two all the same. */
		setpriority(PRIO_PROCESS, 0, -20);
		if (pool_threads() != 2)
			return 3;
		double ratio = busy_ratio(cpus[0], cpus[1]);
		return ratio < 0 ? 5 : ratio >= 1.8 ? 0 : 4;
	});
	for (pid_t pid : spinners) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	if (status == 5)
		GTEST_SKIP() << "other work kept processors " << cpus[0] << " and " << cpus[1] << " busy";
	/* 3: the default was not both processors; 4: it did not keep both busy. */
	EXPECT_EQ(status, 0);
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
