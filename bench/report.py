"""Prints the benchmark's table from the JSON lines of measure.py.

Each row's ratio to the limit is set beside the most it should be at 1, 2
and 4 threads; on the machine's other counts the bound is shown alone.
"""
import json
import os
import sys

# The most each program may take over the limit, by the start of its name.
bounds = [
    ("zel-stretch", 1.5),
    ("zel-pseudo-de", 1.5),
    ("zel-histogram", 2.0),
    ("zel-rainbow", 2.5),
    ("zel-to-mmit", 1.3),
    ("zel-resize", 1.3),
]


def bound_of(name):
    return next((b for prefix, b in bounds if name.startswith(prefix)), None)


rows = [json.loads(line) for line in open(sys.argv[1])]
print(f"{len(os.sched_getaffinity(0))} processors in the affinity of {os.cpu_count()}")
print(f"{'program':<22} {'threads':>7} {'ms':>8} {'limit':>7} {'/limit':>7} {'bound':>6} "
      f"{'peak MiB':>9} {'in+out':>7} {'cpu':>5}")
for r in rows:
    b = bound_of(r["name"])
    if b is None:
        mark = ""
    elif r["threads"] in (1, 2, 4):
        mark = f"{b:.1f}" + (" " if r["ratio"] <= b else "!")
    else:
        mark = f"({b:.1f})"
    print(f"{r['name']:<22} {r['threads']:>7} {r['ms']:8.1f} {r['limit_ms']:7.1f} {r['ratio']:7.2f} {mark:>6} "
          f"{r['peak_kib'] / 1024:9.1f} {(r['input_bytes'] + r['output_bytes']) / 2**20:7.1f} {r['cpu']:5.2f}")
print("! marks a ratio above its bound")
