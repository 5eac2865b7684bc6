"""Times one program against the limit at several thread counts, in paired runs.

usage: measure.py BIN RESULTS NAME PASSES OUTPUT INPUTS -- COMMAND...

INPUTS is a file naming the program's input fields, one a line; OUTPUT is
the file the command writes.  The limit (bench-limit) maps those inputs,
makes PASSES passes over them and writes as many bytes as the command's
output has, on as many threads as the command.  Both run with
VARNEL_THREADS set to 1, 2, 4 and the processors of the affinity (those
that the affinity has room for).  Each round runs all once, in turn, so
that a change of the machine's load falls on all alike; the medians go to
RESULTS as one JSON line per thread count.
"""
import json
import os
import statistics
import sys
import time


# What the programs print (zel-expmap reports its strip) is not wanted; a
# failure shows in the exit status.
quiet = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]


def spawn(argv, env):
    """Wall seconds, CPU seconds and peak memory (KiB) of one run of argv."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    bin_dir, results, name, passes, output, inputs = sys.argv[1:7]
    if sys.argv[7] != "--":
        sys.exit(__doc__)
    command = sys.argv[8:]
    paths = [line.strip() for line in open(inputs) if line.strip()]
    runs = int(os.environ.get("BENCH_RUNS", "11"))
    warmup = int(os.environ.get("BENCH_WARMUP", "2"))

    processors = len(os.sched_getaffinity(0))
    counts = sorted({t for t in (1, 2, 4) if t <= processors} | {processors})
    env = {k: v for k, v in os.environ.items() if k != "VARNEL_THREADS"}
    spawn(command, env)
    size = str(os.path.getsize(output))
    scratch = output + ".bench"
    limit = [f"{bin_dir}/bench-limit", "-p", passes, paths[0], scratch, size] + paths[1:]
    variants = {}
    for t in counts:
        threads = dict(env, VARNEL_THREADS=str(t))
        variants[("limit", t)] = (limit, threads)
        variants[("program", t)] = (command, threads)
    samples = {key: [] for key in variants}
    order = list(variants)
    for r in range(warmup + runs):
        # A different order each round, so that none always follows another.
        order = order[1:] + order[:1]
        for key in order:
            got = spawn(*variants[key])
            if r >= warmup:
                samples[key].append(got)
    os.unlink(scratch)

    def median(key, k):
        return statistics.median(s[k] for s in samples[key])

    with open(results, "a") as out:
        for t in counts:
            program, limit_key = ("program", t), ("limit", t)
            print(json.dumps({
                "name": name,
                "threads": t,
                "ms": 1000 * median(program, 0),
                "limit_ms": 1000 * median(limit_key, 0),
                # The ratio of each round's pair, then their median.
                "ratio": statistics.median(p[0] / q[0] for p, q in zip(samples[program], samples[limit_key])),
                "peak_kib": max(s[2] for s in samples[program]),
                "cpu": statistics.median(s[1] / s[0] for s in samples[program]),
                "output_bytes": int(size),
                "input_bytes": sum(os.path.getsize(p) for p in paths),
            }), file=out)


main()
