"""Prints the benchmark's table from the JSON lines of measure.py."""
import json
import os
import sys

rows = [json.loads(line) for line in open(sys.argv[1])]
print(f"{len(os.sched_getaffinity(0))} processors in the affinity of {os.cpu_count()}")
print(f"{'program':<22} {'threads':>7} {'ms':>8} {'limit':>7} {'/limit':>7} "
      f"{'peak MiB':>9} {'in+out':>7} {'cpu':>5}")
for r in rows:
    print(f"{r['name']:<22} {r['threads']:>7} {r['ms']:8.1f} {r['limit_ms']:7.1f} {r['ratio']:7.2f} "
          f"{r['peak_kib'] / 1024:9.1f} {(r['input_bytes'] + r['output_bytes']) / 2**20:7.1f} {r['cpu']:5.2f}")
