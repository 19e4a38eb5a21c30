#!/usr/bin/python3
"""tandrel --threads 2 against one thread, whole processes, in one run.

Writes the frame sets with synth-frames into a temporary folder, then
alternates `tandrel --threads 1` and `--threads 2` (raw maps), and prints
the median wall time of each, their ratio, the peak resident memory against
32 bytes per pixel + 16 MiB, and the load average before and after. The
maps of both runs are compared byte for byte. Prints a Markdown table.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

SETS = [("4096x4096", "float", "4096x4096 float R zip"),
        ("1920x1080", "half", "1920x1080 half R zip")]
TABLE = Table("threads", ["frames", "1 thread s", "2 threads s", "ratio", "peak RSS MiB", "budget MiB"],
              [(label,) for _, _, label in SETS])


def run(command):
    """Wall seconds and peak resident bytes of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(command)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("%s ended with status %d" % (command[0], process.returncode))
    return wall, usage.ru_maxrss * 1024


def measure(build, reps, sets=SETS):
    """For each frame set: label, median one-thread and two-thread wall
    seconds, peak resident bytes and the budget in bytes."""
    tandrel = os.path.join(build, "tandrel")
    synth = os.path.join(build, "synth-frames")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for size, kind, label in sets:
            prefix = os.path.join(folder, size)
            subprocess.run([synth, "--size", size, "--type", kind, "--channels", "r", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            frames = [prefix + "_%d.exr" % k for k in range(4)]
            times = {1: [], 2: []}
            peak = 0
            for rep in range(reps + 1):
                for threads in (1, 2):
                    out = os.path.join(folder, "out%d" % threads)
                    wall, rss = run([tandrel, "--threads", str(threads)] + frames +
                                    [out, "2e7", "raw"])
                    if rep > 0:  # the first round warms the page cache
                        times[threads].append(wall)
                    peak = max(peak, rss)
            for suffix in ("int", "amp", "phase", "depth"):
                # In small pieces: a child forked from a large Python would
                # count its parent's pages in its own peak.
                if not filecmp.cmp(os.path.join(folder, "out1_%s.raw" % suffix),
                                   os.path.join(folder, "out2_%s.raw" % suffix), shallow=False):
                    sys.exit("the %s maps differ between 1 and 2 threads" % suffix)
            width, height = map(int, size.split("x"))
            rows.append((label, statistics.median(times[1]), statistics.median(times[2]), peak,
                         32 * width * height + 2**24))
            for threads in (1, 2):
                for suffix in ("int", "amp", "phase", "depth"):
                    os.remove(os.path.join(folder, "out%d_%s.raw" % (threads, suffix)))
            for k in range(4):
                os.remove(frames[k])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=5)
    add_rows_option(parser)
    args = parser.parse_args()
    if args.rows:
        return print_rows([TABLE])
    before = os.getloadavg()[0]
    rows = measure(args.build, args.reps)
    TABLE.start("tandrel --threads 1 and --threads 2, raw maps, median wall time of %d runs each, alternating; "
                "%d CPUs, load average %.2f before, %.2f after:" % (args.reps, os.cpu_count(), before,
                                                                      os.getloadavg()[0]))
    for label, one, two, peak, budget in rows:
        TABLE.row(label, "%.3f" % one, "%.3f" % two, "%.2fx" % (two / one), "%.1f" % (peak / 2**20),
                  "%.1f" % (budget / 2**20))
    TABLE.end()


if __name__ == "__main__":
    main()
