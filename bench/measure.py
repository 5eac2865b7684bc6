"""Times one program against the limit and the old floor, in paired runs.

usage: measure.py BIN RESULTS NAME OUTPUT INPUTS -- COMMAND...

INPUTS is a file naming the program's input fields, one a line; OUTPUT is
the file the command writes.  The limit (bench-limit, the faster of
mapping the inputs and reading them into huge-page memory) and the floor
(bench-floor) take those inputs and write as many bytes as the command's
output has.  The command runs with VARNEL_THREADS=1 and with the default
(every processor of the affinity).  Each round runs all once, in turn,
so that a change of the machine's load falls on all alike; the medians go
to RESULTS as one JSON line per thread count.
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
    bin_dir, results, name, output, inputs = sys.argv[1:6]
    if sys.argv[6] != "--":
        sys.exit(__doc__)
    command = sys.argv[7:]
    paths = [line.strip() for line in open(inputs) if line.strip()]
    runs = int(os.environ.get("BENCH_RUNS", "11"))
    warmup = int(os.environ.get("BENCH_WARMUP", "2"))

    env = {k: v for k, v in os.environ.items() if k != "VARNEL_THREADS"}
    one = dict(env, VARNEL_THREADS="1")
    spawn(command, env)
    size = str(os.path.getsize(output))
    scratch = output + ".bench"
    variants = {
        "map": ([f"{bin_dir}/bench-limit", "-m", paths[0], scratch, size] + paths[1:], env),
        "read": ([f"{bin_dir}/bench-limit", paths[0], scratch, size] + paths[1:], env),
        "floor": ([f"{bin_dir}/bench-floor", paths[0], scratch, size] + paths[1:], env),
        "1": (command, one),
        "default": (command, env),
    }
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

    limit = min(median("map", 0), median("read", 0))
    threads = len(os.sched_getaffinity(0))
    with open(results, "a") as out:
        for key, count in (("1", 1), ("default", threads)):
            print(json.dumps({
                "name": name,
                "threads": count,
                "ms": 1000 * median(key, 0),
                "limit_ms": 1000 * limit,
                "limit_by": "map" if limit == median("map", 0) else "read",
                "floor_ms": 1000 * median("floor", 0),
                "peak_kib": max(s[2] for s in samples[key]),
                "cpu": statistics.median(s[1] / s[0] for s in samples[key]),
                "output_bytes": int(size),
                "input_bytes": sum(os.path.getsize(p) for p in paths),
            }), file=out)


main()
