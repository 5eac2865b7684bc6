"""Timings for the optional parts of bench/run.sh; each prints a median in ms.

  peers.py zel|vips OUTPUT COMMAND...   a whole program, OUTPUT removed after each run
                                        (outside the time)
  peers.py opencv MMIT W H OUTPUT       cv2.resize to twice the size, from reading
                                        the values to writing the result
  peers.py batch LIST P THREADS PROGRAM [ARG...]
                                        every field F of LIST through PROGRAM F F.pgm ARG...,
                                        P at a time with xargs; THREADS 'default' or a count
  peers.py fixed COUNT COMMAND...       one run of COMMAND, the median of COUNT
  peers.py png STEM COMMAND...          COMMAND (OUT stands for its output) writing
                                        Netpbm to STEM.pnm, PNG to STEM.png and Netpbm
                                        through pnmtopng to STEM-pnmtopng.png, in turn
                                        in each round; prints the three medians and the
                                        sizes of the two PNG files
"""
import os
import statistics
import subprocess
import sys
import time

runs = int(os.environ.get("BENCH_PEER_RUNS", "5"))


def median_ms(once, count=runs, after=lambda: None):
    once()
    after()
    times = []
    for _ in range(count):
        start = time.perf_counter()
        once()
        times.append(time.perf_counter() - start)
        after()
    return 1000 * statistics.median(times)


def whole(output, command):
    """The program alone: its output is removed after each run, untimed, as
    OpenCV's is written over."""
    def once():
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return median_ms(once, after=lambda: os.unlink(output))


def opencv(mmit, w, h, output):
    import cv2
    import numpy

    def once():
        values = numpy.fromfile(mmit, dtype="<f8", offset=8).reshape(h, w)
        cv2.resize(values, (2 * w, 2 * h), interpolation=cv2.INTER_CUBIC).tofile(output)
    return median_ms(once)


def batch(frames, parallel, threads, program, *args):
    env = dict(os.environ)
    env.pop("VARNEL_THREADS", None)
    if threads != "default":
        env["VARNEL_THREADS"] = threads
    # xargs puts the frame before the fixed arguments; the program takes it first.
    script = 'f=$1; shift; "$0" "$f" "$f.pgm" "$@"'

    def once():
        with open(frames) as listing:
            subprocess.run(["xargs", "-P", parallel, "-I", "{}", "sh", "-c", script, program, "{}", *args],
                           stdin=listing, env=env, check=True)
    return median_ms(once, 3)


def fixed(count, command):
    def once():
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return median_ms(once, int(count))


def png(stem, command):
    def line(out):
        return " ".join("'" + (out if a == "OUT" else a) + "'" for a in command)
    shapes = {
        "pnm": line(stem + ".pnm"),
        "png": line(stem + ".png"),
        "pnmtopng": line("-") + " | pnmtopng > '" + stem + "-pnmtopng.png'",
    }
    times = {key: [] for key in shapes}
    for r in range(runs + 1):
        for key, script in shapes.items():
            start = time.perf_counter()
            subprocess.run(["sh", "-c", "set -e; " + script], check=True, stderr=subprocess.DEVNULL)
            if r > 0:
                times[key].append(time.perf_counter() - start)
    ms = {key: 1000 * statistics.median(t) for key, t in times.items()}
    sizes = [os.path.getsize(stem + f) for f in (".png", "-pnmtopng.png")]
    for f in (".pnm", ".png", "-pnmtopng.png"):
        os.unlink(stem + f)
    return " ".join(f"{ms[k]:.0f}" for k in shapes) + f" {sizes[0]} {sizes[1]}"


mode = sys.argv[1]
if mode == "png":
    print(png(sys.argv[2], sys.argv[3:]))
    sys.exit(0)
if mode in ("zel", "vips"):
    ms = whole(sys.argv[2], sys.argv[3:])
elif mode == "opencv":
    ms = opencv(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
elif mode == "batch":
    ms = batch(*sys.argv[2:])
elif mode == "fixed":
    ms = fixed(sys.argv[2], sys.argv[3:])
    print(f"{ms:.2f}")
    sys.exit(0)
else:
    sys.exit(__doc__)
print(f"{ms:.0f}")
