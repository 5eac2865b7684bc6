"""Prints the benchmark table from hyperfine's JSON files and the peak memory."""
import json
import os
import sys

work, results = sys.argv[1], sys.argv[2]
print(f"{'tool':<16} {'time ms':>9} {'floor ms':>9} {'ratio':>6} {'peak MiB':>9} {'B/point':>8} {'ns/point':>9}")
for line in open(results):
    name, peak_kib, points = line.split()
    runs = {r["command"]: r for r in json.load(open(os.path.join(work, name + ".json")))["results"]}
    tool = runs[name]["median"] * 1000
    floor = runs["floor"]["median"] * 1000
    peak = int(peak_kib) * 1024
    print(f"{name:<16} {tool:9.1f} {floor:9.1f} {tool / floor:6.2f} {peak / 2**20:9.1f} {peak / int(points):8.2f} {tool * 1e6 / int(points):9.2f}")
