/*
 * A pool of threads for the per-point passes of the programs.  Internal:
 * not installed.
 *
 * The number of threads is VARNEL_THREADS when that is a positive whole
 * number written in decimal digits alone (a larger one than pool_most is
 * taken as pool_most); any other value, or none, gives the number of
 * processors the process may run on: its CPU affinity (or where that is
 * unknown the number the standard library reports), further limited by
 * the CPU quota of its cgroups where one is set, and at least 1.  Nothing
 * else counts, whatever other work the machine has: a default that moved
 * with the load of processors the program may not even use could not be
 * predicted, and a batch that runs many programs at once sets
 * VARNEL_THREADS=1 itself.  The variable is read at every call, so a
 * program may change it as it runs.
 *
 * Nothing here throws or fails: where threads cannot be started, the work
 * runs on fewer of them, down to the calling thread alone.
 */
#ifndef VARNEL_POOL_H
#define VARNEL_POOL_H

#include <functional>

/* The most threads a pool uses, whatever VARNEL_THREADS asks for. */
const int pool_most = 1024;

/* The number of threads pool_for uses, as above. */
int pool_threads(void);

/*
 * The thread count that the text of VARNEL_THREADS asks for, from 1 to
 * pool_most, or 0 when the text (which may be null) is no valid count.
 */
int pool_parse_threads(const char *text);

/*
 * The processors that the text of a cgroup's cpu.max allows: its quota
 * over its period ("150000 100000" is 2), rounded up, from 1 to pool_most;
 * 0 for no limit ("max 100000") or a text (which may be null) that is no
 * quota.
 */
int pool_quota_threads(const char *cpu_max);

/*
 * Splits [0, count) into contiguous blocks and runs work(begin, end) for
 * each, on up to pool_threads() threads of which the calling thread is one;
 * returns when every block is done.  With one thread, or a count below 2,
 * work(0, count) runs in the calling thread and no other thread is started
 * (a count below 1 runs nothing).  The blocks differ from call to call and
 * run in any order, at the same time: work must write disjoint memory and
 * give the same results however [0, count) is split.  The threads are
 * started once and kept for later calls; a call from inside work, or from a
 * second thread while a call runs, runs its blocks in its own thread.
 * Within a pool_scope they end with it instead.
 */
void pool_for(int count, const std::function<void(int begin, int end)> &work);

/*
 * While one lives, the threads that pool_for starts belong to it: when the
 * last one ends, they end too, unless the program ran pool_for outside
 * any scope, which keeps them for its later calls.  For the library's
 * calls, which a host program makes without asking for threads: they must
 * leave none running behind them.
 */
class pool_scope {
public:
	pool_scope();
	~pool_scope();
	pool_scope(const pool_scope &) = delete;
	pool_scope &operator=(const pool_scope &) = delete;
};

#endif
