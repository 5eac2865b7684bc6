/* The pool of threads: its size, its workers, and the blocks of pool_for. */
#include "pool.h"
#include "out.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

int pool_parse_threads(const char *text)
{
	if (text == nullptr || *text == '\0')
		return 0;
	long n = 0;
	for (const char *c = text; *c != '\0'; c++) {
		if (*c < '0' || *c > '9')
			return 0;
		n = n * 10 + (*c - '0');
		/* Past the cap every further digit keeps it there. */
		n = n > pool_most ? pool_most + 1 : n;
	}
	if (n < 1)
		return 0;
	return n > pool_most ? pool_most : static_cast<int>(n);
}

#ifdef CPU_COUNT_S
/*
 * The CPU affinity of the calling thread, in a set of *bytes bytes to be
 * released with CPU_FREE, or null when it is unknown.  The set may have to
 * be larger than the default one on a machine with many processors.
 */
static cpu_set_t *affinity_set(size_t *bytes)
{
	for (size_t n = CPU_SETSIZE; n <= (size_t{ 1 } << 20); n *= 2) {
		cpu_set_t *set = CPU_ALLOC(n);
		if (set == nullptr)
			return nullptr;
		*bytes = CPU_ALLOC_SIZE(n);
		if (sched_getaffinity(0, *bytes, set) == 0)
			return set;
		int error = errno;
		CPU_FREE(set);
		if (error != EINVAL)
			return nullptr;
	}
	return nullptr;
}
#endif

/* The processors the process may run on, or 0 when that is unknown. */
static int affinity_processors()
{
#ifdef CPU_COUNT_S
	size_t bytes;
	cpu_set_t *set = affinity_set(&bytes);
	if (set == nullptr)
		return 0;
	int count = CPU_COUNT_S(bytes, set);
	CPU_FREE(set);
	return count;
#else
	return 0;
#endif
}

int pool_quota_threads(const char *cpu_max)
{
	/* "max PERIOD" is no limit; "QUOTA PERIOD" allows QUOTA microseconds of processor time a PERIOD. */
	if (cpu_max == nullptr || *cpu_max < '0' || *cpu_max > '9')
		return 0;
	const long long cap = 1LL << 40;
	long long quota = 0, period = 0;
	const char *c = cpu_max;
	for (; *c >= '0' && *c <= '9'; c++)
		quota = quota * 10 + (*c - '0') > cap ? cap : quota * 10 + (*c - '0');
	if (*c++ != ' ' || *c < '0' || *c > '9')
		return 0;
	for (; *c >= '0' && *c <= '9'; c++)
		period = period * 10 + (*c - '0') > cap ? cap : period * 10 + (*c - '0');
	if ((*c != '\0' && *c != '\n') || period < 1 || quota < 1)
		return 0;
	long long n = (quota + period - 1) / period;
	return n > pool_most ? pool_most : static_cast<int>(n);
}

/* The text of a small file, or an empty string. */
static std::string small_file(const std::string &path)
{
	std::string text;
	if (FILE *f = fopen(path.c_str(), "re")) {
		char buf[4096];
		size_t got = fread(buf, 1, sizeof buf, f);
		text.assign(buf, got);
		fclose(f);
	}
	return text;
}

/*
 * The processors that the cgroup quotas of the process allow, or 0 where
 * none is set: the smallest over its cgroup and the cgroups above it, each
 * of which limits it.  Read once, as the processor count is.
 */
static int quota_processors()
{
	static std::atomic<int> known{ -1 };
	int n = known.load();
	if (n >= 0)
		return n;
	n = 0;
	std::string cgroups = small_file("/proc/self/cgroup"), path;
	/* The unified hierarchy's line is "0::/path". */
	for (std::string::size_type at = 0; at < cgroups.size();) {
		std::string::size_type end = cgroups.find('\n', at);
		end = end == std::string::npos ? cgroups.size() : end;
		if (cgroups.compare(at, 3, "0::") == 0)
			path = cgroups.substr(at + 3, end - at - 3);
		at = end + 1;
	}
	if (!path.empty() && path[0] == '/' && path.find("/..") == std::string::npos) {
		for (const char *root : { "/sys/fs/cgroup", "/sys/fs/cgroup/unified" }) {
			/* Only a mount of the unified hierarchy has this file. */
			if (small_file(std::string(root) + "/cgroup.controllers").empty())
				continue;
			for (std::string dir = path;; dir = dir.substr(0, dir.rfind('/'))) {
				int q = pool_quota_threads(small_file(std::string(root) + dir + "/cpu.max").c_str());
				if (q > 0 && (n == 0 || q < n))
					n = q;
				if (dir.empty() || dir == "/")
					break;
			}
			break;
		}
	}
	known.store(n);
	return n;
}

int pool_threads(void)
{
	int n = pool_parse_threads(getenv("VARNEL_THREADS"));
	if (n != 0)
		return n;
	n = affinity_processors();
	if (n == 0) {
		unsigned reported = std::thread::hardware_concurrency();
		n = reported > static_cast<unsigned>(pool_most) ? pool_most : static_cast<int>(reported);
	}
	int quota = quota_processors();
	if (quota > 0 && quota < n)
		n = quota;
	return n > 1 ? n : 1;
}

namespace {

/*
 * The threads of the pool wait for a job; each job is a number of blocks,
 * which the threads and the caller take one after another until none is
 * left.  A job's generation tells a waiting thread that a new one came.  A
 * thread counts itself active from the moment it wakes for a job until it
 * finds no block left, and the next job is set only when none is active, so
 * that no thread ever sees a job change under it.  The pool is never
 * destroyed: its threads wait until the process ends, or until the last
 * pool_scope ends where only scopes used them.
 */
struct pool {
	std::mutex lock;
	std::condition_variable start, finish;
	int workers = 0; /* threads started */
	std::vector<std::thread> threads;
	bool quit = false;   /* the threads are to end */
	long generation = 0; /* of the current job */
	int wanted = 0;      /* threads asked to take part in it */
	int active = 0;      /* threads working on it */
	/* The current job, set under lock while no thread is active. */
	const std::function<void(int, int)> *work = nullptr;
	int count = 0, blocks = 0;
	std::atomic<int> next{ 0 }; /* the next block to take */
	int caller_cpu = -1;        /* the processor the caller ran on when it set the job, or -1 */

	/* Ends the threads, once no job runs, and waits for them. */
	void stop()
	{
		{
			std::unique_lock<std::mutex> held(lock);
			finish.wait(held, [&] { return active == 0; });
			quit = true;
		}
		start.notify_all();
		for (std::thread &t : threads)
			t.join();
		std::lock_guard<std::mutex> held(lock);
		threads.clear();
		workers = 0;
		quit = false;
	}

	/*
	 * Moves the calling thread off processor cpu when it runs there.  The
	 * system often wakes a thread on the processor of the thread that woke
	 * it and then keeps both there, as neither is idle long enough to be
	 * moved, so that two threads share one processor while another idles
	 * (half of the runs on two processors).  Narrowing the thread's
	 * affinity for a moment moves it to another processor; the system may
	 * move it again afterwards as it pleases.
	 */
	static void step_aside(int cpu)
	{
#if defined(CPU_COUNT_S) && defined(__GLIBC__)
		if (cpu < 0 || sched_getcpu() != cpu)
			return;
		size_t bytes;
		cpu_set_t *all = affinity_set(&bytes);
		if (all == nullptr)
			return;
		cpu_set_t *others =
			static_cast<size_t>(cpu) < 8 * bytes ? static_cast<cpu_set_t *>(malloc(bytes)) : nullptr;
		if (others != nullptr) {
			memcpy(others, all, bytes);
			CPU_CLR_S(static_cast<size_t>(cpu), bytes, others);
			if (CPU_COUNT_S(bytes, others) > 0 && sched_setaffinity(0, bytes, others) == 0)
				sched_setaffinity(0, bytes, all);
		}
		free(others);
		CPU_FREE(all);
#else
		(void)cpu;
#endif
	}

	/* Takes and runs blocks of the current job until none is left. */
	void run_blocks()
	{
		for (int b = next.fetch_add(1); b < blocks; b = next.fetch_add(1)) {
			long long c = count, n = blocks;
			(*work)(static_cast<int>(c * b / n), static_cast<int>(c * (b + 1) / n));
		}
	}

	void serve(int index)
	{
		long seen = 0;
		std::unique_lock<std::mutex> held(lock);
		for (;;) {
			start.wait(held, [&] { return quit || (generation != seen && index < wanted); });
			if (quit)
				return;
			seen = generation;
			active++;
			int cpu = caller_cpu;
			held.unlock();
			step_aside(cpu);
			run_blocks();
			held.lock();
			if (--active == 0)
				finish.notify_all();
		}
	}

	/*
	 * Starts threads until there are n; fewer where the system refuses;
	 * whether it started any.
	 * They start with the signals that end a program blocked, so that only
	 * the program's own threads take them: a signal taken here while the
	 * caller holds them back to publish an output would end the program
	 * with the output's temporary named beside it.
	 */
	bool grow(int n)
	{
		if (workers >= n)
			return false;
		int had = workers;
		sigset_t block, old;
		sigemptyset(&block);
		out_caught_signals(&block);
		pthread_sigmask(SIG_BLOCK, &block, &old);
		while (workers < n) {
			try {
				threads.emplace_back([this, index = workers] { serve(index); });
			} catch (const std::system_error &) {
				break;
			} catch (const std::bad_alloc &) {
				break;
			}
			workers++;
		}
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		return workers > had;
	}
};

std::atomic<pool *> the_pool{ nullptr };
std::atomic_flag busy = ATOMIC_FLAG_INIT;

/*
 * The scopes open (pool_scope), and whether a call outside any scope ran
 * on threads: the program then uses the pool itself and keeps it.
 */
std::mutex scope_lock;
int scopes = 0;
std::atomic<bool> kept{ false };
thread_local int scope_depth = 0;
std::once_flag fork_handler;

/* A child of fork has none of the pool's threads: it starts a pool of its own when it needs one. */
void forget_pool()
{
	the_pool.store(nullptr);
	busy.clear();
}

/* The pool, made on first use; null when memory runs out. */
pool *get_pool()
{
	std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_pool); });
	pool *p = the_pool.load();
	if (p == nullptr) {
		p = new (std::nothrow) pool;
		the_pool.store(p);
	}
	return p;
}

} // namespace

std::thread pool_thread(std::function<void()> work)
{
	sigset_t block, old;
	sigemptyset(&block);
	out_caught_signals(&block);
	pthread_sigmask(SIG_BLOCK, &block, &old);
	/* The new thread takes the mask it is started with; the caller gets its own back, whatever happens. */
	struct restore {
		sigset_t *old;
		~restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
	} back{ &old };
	return std::thread(std::move(work));
}

void pool_for(int count, const std::function<void(int begin, int end)> &work)
{
	if (count < 1)
		return;
	int threads = pool_threads();
	threads = threads < count ? threads : count;
	/* One job at a time; any other call meanwhile runs alone. */
	if (threads < 2 || busy.test_and_set()) {
		work(0, count);
		return;
	}
	if (scope_depth == 0)
		kept.store(true);
	pool *p = get_pool();
	if (p == nullptr) {
		busy.clear();
		work(0, count);
		return;
	}
	/*
	 * A few blocks per thread, so that a thread that the system holds back
	 * leaves its share to the others.
	 */
	int blocks = threads * 4 < count ? threads * 4 : count;
	bool grew;
	{
		std::unique_lock<std::mutex> held(p->lock);
		p->finish.wait(held, [&] { return p->active == 0; });
		grew = p->grow(threads - 1);
		p->work = &work;
		p->count = count;
		p->blocks = blocks;
		p->next.store(0);
#ifdef __GLIBC__
		p->caller_cpu = sched_getcpu();
#endif
		p->wanted = threads - 1;
		p->generation++;
	}
	p->start.notify_all();
	/*
	 * A thread just started often waits on the caller's processor, and a
	 * caller that works on without a pause (a long call into the system)
	 * keeps it there until its time runs out, a few milliseconds: the
	 * first job ran on the caller alone in half of the runs on two
	 * processors.  Given the processor once, the thread steps aside.
	 */
	if (grew)
		sched_yield();
	p->run_blocks();
	{
		std::unique_lock<std::mutex> held(p->lock);
		p->finish.wait(held, [&] { return p->active == 0; });
	}
	busy.clear();
}

pool_scope::pool_scope()
{
	std::lock_guard<std::mutex> hold(scope_lock);
	scopes++;
	scope_depth++;
}

pool_scope::~pool_scope()
{
	{
		std::lock_guard<std::mutex> hold(scope_lock);
		scope_depth--;
		if (--scopes > 0 || kept.load())
			return;
	}
	pool *p = the_pool.load();
	if (p == nullptr)
		return;
	/*
	 * Holds the pool, so that no job starts while its threads end.  A job
	 * running now is one outside any scope, or of a scope opened since,
	 * which ends the threads itself: they are left to it.
	 */
	if (busy.test_and_set())
		return;
	if (!kept.load())
		p->stop();
	busy.clear();
}
