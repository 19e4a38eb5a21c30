#!/usr/bin/python3
"""tandrel-batch against the manual's xargs line, and its own scaling.

For 64 VGA and 16 full-HD exposures, alternating after one warm-up round:
  xargs -P 2   the xargs line of docs/batch.md (one tandrel process per exposure), raw maps
  batch 2      tandrel-batch --jobs 2 --no-sync over the same frames, raw maps
  batch 1      the same with --jobs 1 (scaling 1 -> 2 jobs)
  batch sync   --jobs 2 with the default --sync (the cost of syncing)
then 200 exposures of 8x8 pixels, one job each way, for the cost of starting
an item: a tandrel process per item against a fork of the batch.
Prints medians and ratios as Markdown tables; the machine may be shared, so
compare within a run.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

SETS = [
    # label, key, size, count
    ("640x480 half RGBA zip", "vga", "640x480", 64),
    ("1920x1080 half RGBA zip", "hd", "1920x1080", 16),
]
TINY = ("8x8 float R", "tiny", "8x8", 200)
SYNTH_OPTIONS = {
    "vga": ["--type", "half", "--channels", "rgba", "--compression", "zip"],
    "hd": ["--type", "half", "--channels", "rgba", "--compression", "zip"],
    "tiny": ["--type", "float", "--channels", "r", "--compression", "none"],
}

# The xargs line of docs/batch.md, with tandrel's path ($4) and the maps' folder ($3) passed in.
XARGS_LINE = """find "$1" -name '*_0.exr' -print0 |
  xargs -0 -P "$2" -n 1 sh -c '
    base=${2%_0.exr}
    exec "$0" "$base"_0.exr "$base"_1.exr "$base"_2.exr "$base"_3.exr \\
         "$1/${base##*/}" 2e7 raw' "$4" "$3"
"""


def make_frames(build, folder, key, size, count):
    stamp = os.path.join(folder, "done")
    wanted = f"{size} {count}"
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f"writing {count} exposures of {size}", file=sys.stderr)
    for k in range(count):
        subprocess.run([os.path.join(build, "synth-frames"), "--size", size, "--seed", str(k + 1),
                        *SYNTH_OPTIONS[key], os.path.join(folder, f"{key}{k:03d}")], check=True)
    with open(stamp, "w") as f:
        f.write(wanted)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, out_dir):
    """Wall seconds and CPU seconds of the whole process tree."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    subprocess.run(["sync"], check=True)
    cpu = cpu_of_children()
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"bench: {command[:3]} failed: {result.stderr}")
    return wall, cpu_of_children() - cpu


def commands_for(build, frames, out_dir, variants):
    tandrel = os.path.join(build, "tandrel")
    batch = os.path.join(build, "tandrel-batch")
    pattern = ["--pattern", os.path.join(frames, "*_0.exr"), "--out", out_dir,
               "--frequency", "2e7", "--format", "raw"]
    every = {
        "xargs 2": ["sh", "-c", XARGS_LINE, "sh", frames, "2", out_dir, tandrel],
        "xargs 1": ["sh", "-c", XARGS_LINE, "sh", frames, "1", out_dir, tandrel],
        "batch 2": [batch, "--jobs", "2", "--no-sync", *pattern],
        "batch 1": [batch, "--jobs", "1", "--no-sync", *pattern],
        "batch 2 sync": [batch, "--jobs", "2", *pattern],
    }
    return {name: every[name] for name in variants}


def measure(build, frame_root, out_dir, key, size, count, variants, reps):
    frames = os.path.join(frame_root, key)
    make_frames(build, frames, key, size, count)
    commands = commands_for(build, frames, out_dir, variants)
    samples = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    for round_number in range(reps + 1):
        for name, command in commands.items():
            wall, seconds = timed(command, out_dir)
            if round_number > 0:  # round 0 warms the page cache
                samples[name].append(wall)
                cpu[name].append(seconds)
    medians = {name: statistics.median(values) for name, values in samples.items()}
    medians.update({name + " cpu": statistics.median(values) for name, values in cpu.items()})
    return medians


STARTS = (("xargs 1", "a tandrel process (exec)"), ("batch 1", "a fork of tandrel-batch"))


def tables(start_only):
    return (Table("batch", ["set", "n", "xargs -P2 s", "batch -j2 s", "vs xargs", "batch -j1 s", "1->2 jobs",
                            "with sync s", "sync cost"],
                  [] if start_only else [(label, str(count)) for label, _, _, count in SETS]),
            Table("start", ["starting an item", "ms wall", "ms CPU"], [(what,) for _, what in STARTS]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=3, help="measured rounds (default 3)")
    parser.add_argument("--start-only", action="store_true",
                        help="only the cost of starting an item")
    add_rows_option(parser)
    args = parser.parse_args()
    batch_table, start_table = tables(args.start_only)
    if args.rows:
        return print_rows([batch_table, start_table])
    frame_root = os.path.join(args.build, "bench-batch-frames")
    out_dir = os.path.join(args.build, "bench-batch-out")

    if not args.start_only:
        batch_table.start(f"tandrel-batch against the xargs line (median of {args.reps}, seconds; throughput "
                          f"ratios, higher is better; {os.cpu_count()} CPUs, load average "
                          f"{os.getloadavg()[0]:.2f} at start):")
        for label, key, size, count in SETS:
            times = measure(args.build, frame_root, out_dir, key, size, count,
                            ["xargs 2", "batch 2", "batch 1", "batch 2 sync"], args.reps)
            batch_table.row(label, count, f"{times['xargs 2']:.3f}", f"{times['batch 2']:.3f}",
                            f"{times['xargs 2'] / times['batch 2']:.2f}x", f"{times['batch 1']:.3f}",
                            f"{times['batch 1'] / times['batch 2']:.2f}x", f"{times['batch 2 sync']:.3f}",
                            f"{(times['batch 2 sync'] / times['batch 2'] - 1) * 100:.0f}%")
        batch_table.end()

    label, key, size, count = TINY
    times = measure(args.build, frame_root, out_dir, key, size, count, ["xargs 1", "batch 1"],
                    args.reps)
    start_table.start(f"Starting an item ({count} exposures of {size}, one job; per item, the tiny "
                      "conversion included):")
    for name, what in STARTS:
        start_table.row(what, f"{times[name] / count * 1000:.2f}", f"{times[name + ' cpu'] / count * 1000:.2f}")
    start_table.end()
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
