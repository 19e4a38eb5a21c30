#!/usr/bin/python3
"""The cost of every map and stage per pixel, and each program against its
floor, in one table from one run.

Stages come from the microbenchmarks (bench/micro_bench, bench/cloud_bench:
their Google Benchmark JSON, the fastest of the repetitions, processor time
per pixel of a full-HD map). Programs are whole processes on full-HD half
RGBA ZIP frames (bench/run_bench.py's sets and its floor), median wall time
after a warm-up round, and tandrel --threads 2 against one thread
(bench/threads_bench.py). The machine may be shared: the load average is
printed before and after, and ratios compare runs of this one run only.
Prints two Markdown tables: the stages and programs, and the writers.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import run_bench  # noqa: E402
import threads_bench  # noqa: E402
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

FULL_HD = 1920 * 1080

# label, benchmark run name, the row it is compared with (or None)
STAGES = [
    ("four maps (demodulation, in place)", "BM_DemodulateInPlace/edge:0", None),
    ("the arctangent alone (one atan2 per pixel)", "BM_Atan2Only/edge:0", None),
    ("four maps of three phases (0,120,240; in place)", "BM_DemodulateShifts/phases:3", "four maps"),
    ("four maps of eight phases (45 degrees apart; in place)", "BM_DemodulateShifts/phases:8", "four maps"),
    ("sigma and invalid-sample flags, noise from the data", "BM_Sigma/model:0", "four maps"),
    ("sigma and invalid-sample flags, --noise-model", "BM_Sigma/model:1", "four maps"),
    ("flags (invalid samples, four frames)", "BM_Flags", "four maps"),
    ("flying pixels, noise-free", "BM_Flying/noise:0", "four maps"),
    ("flying pixels, read noise", "BM_Flying/noise:1", "four maps"),
    ("denoising, radius 2 (I and Q)", "BM_Denoise", "four maps"),
    ("calibration (phase correction)", "BM_Calibration", "four maps"),
    ("unwrap, 2 frequencies", "BM_Unwrap/frequencies:2", None),
    ("unwrap, 3 frequencies", "BM_Unwrap/frequencies:3", "unwrap, 2"),
    ("confidence, 2 frequencies", "BM_Confidence/frequencies:2", "unwrap, 2"),
    ("confidence, 3 frequencies", "BM_Confidence/frequencies:3", "unwrap, 3"),
    ("cloud: rays (once per camera)", "BM_BuildRayTable", None),
    ("cloud: depth to points", "BM_ProjectRadialDepth/validity:0", None),
    ("cloud: binary PLY writer", "BM_WriteBinaryPly", "one write"),
]
# The short names of the rows compared with: their benchmarks.
AGAINST = {"four maps": "BM_DemodulateInPlace/edge:0", "unwrap, 2": "BM_Unwrap/frequencies:2",
           "unwrap, 3": "BM_Unwrap/frequencies:3", "one write": "BM_WriteSameBytesOnce"}


STEP_FREQUENCIES = "16000000,80000000,120000000"
STEPS_LABEL = "unwrap, 3 frequencies, step scene"
PROGRAMS = ["tandrel, raw maps (wall)", "tandrel --sync, cimg (wall)",
            "tandrel-unwrap, 2 frequencies (wall)", "tandrel-unwrap, 3 frequencies (wall)"]


def thread_sets(large_reps):
    """threads_bench's frame sets measured, with their runs."""
    return [(size_set, large_reps if size_set[0].startswith("4096") else None)
            for size_set in threads_bench.SETS[::-1]
            if large_reps > 0 or not size_set[0].startswith("4096")]


def tables(large_reps):
    labels = []
    for label, name, _ in STAGES:
        labels.append(label)
        if name == "BM_Unwrap/frequencies:3":
            labels.append(STEPS_LABEL)
    labels += PROGRAMS
    labels += ["tandrel --threads 2, %s (wall)" % size_set[2] for size_set, _ in thread_sets(large_reps)]
    return (Table("cost", ["map, stage or program", "ns/pixel", "against", "ratio", "note"],
                  [(label,) for label in labels]),
            # One row per writer, named by the format words that select it.
            Table("writers", ["writer", "ns/pixel"], None))


def make_step_frames(build, frame_dir):
    """The step scene at three frequencies, noise 2 frame units, once."""
    prefix = os.path.join(frame_dir, "steps3")
    stamp = prefix + ".done"
    if not os.path.exists(stamp):
        os.makedirs(frame_dir, exist_ok=True)
        subprocess.run([os.path.join(build, "synth-frames"), "--scene", "steps", "--size", "640x480",
                        "--type", "float", "--noise", "2", "--frequencies", STEP_FREQUENCIES, prefix],
                       check=True, stdout=subprocess.DEVNULL)
        open(stamp, "w").close()
    return prefix


def run_benchmarks(binary, reps, min_time, counters, environment=None):
    """{run name: fastest processor seconds per pixel} of one benchmark
    binary; `counters` gets each run's "swept" share."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([binary, "--benchmark_min_time=%g" % min_time,
                              "--benchmark_repetitions=%d" % reps, "--benchmark_out=" + out.name,
                              "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=environment)
        if run.returncode != 0:
            sys.exit("cost_table: %s failed:\n%s" % (binary, run.stderr))
        report = json.load(open(out.name))
    costs = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        if "swept" in entry:
            counters[entry["run_name"]] = entry["swept"]
        # Seconds per iteration over the pixels of a full-HD map; the
        # benchmarks without a pixel counter are all of that size.
        seconds = entry["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
        cost = entry.get("per_pixel", seconds / FULL_HD)
        # The fastest repetition: the one least disturbed on a shared machine.
        costs[entry["run_name"]] = min(cost, costs.get(entry["run_name"], cost))
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=5, help="repetitions and program runs (default 5)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per benchmark repetition")
    parser.add_argument("--large-reps", type=int, default=2,
                        help="runs at 4096x4096 for --threads (default 2; 0 skips it)")
    add_rows_option(parser)
    args = parser.parse_args()
    cost, writers = tables(args.large_reps)
    if args.rows:
        return print_rows([cost, writers])
    build = os.path.abspath(args.build)
    load_before = os.getloadavg()

    frame_dir = os.path.join(build, "bench", "frames")
    environment = dict(os.environ, TANDREL_STEP_FRAMES=make_step_frames(build, frame_dir))
    swept = {}
    costs = run_benchmarks(os.path.join(build, "bench", "micro_bench"), args.reps, args.min_time,
                           swept, environment)
    costs.update(run_benchmarks(os.path.join(build, "bench", "cloud_bench"), args.reps,
                                args.min_time, swept))

    rows = []  # what, ns per pixel, against what, ratio, note
    for label, name, against in STAGES:
        if name not in costs:
            sys.exit("cost_table: no benchmark %s" % name)
        ratio = costs[name] / costs[AGAINST[against]] if against else None
        note = "the sweep ran for %.3f %% of the pixels" % (100 * swept[name]) \
            if name == "BM_Unwrap/frequencies:3" else ""
        rows.append((label, costs[name] * 1e9, against, ratio, note))
        if name == "BM_Unwrap/frequencies:3":
            rows.append((STEPS_LABEL, costs["BM_UnwrapSteps"] * 1e9, "unwrap, 2",
                         costs["BM_UnwrapSteps"] / costs[AGAINST["unwrap, 2"]],
                         "the sweep ran for %.3f %% of the pixels" % (100 * swept["BM_UnwrapSteps"])))

    out_dir = os.path.join(build, "bench", "out")
    run_bench.make_frames(build, frame_dir)
    os.makedirs(out_dir, exist_ok=True)
    samples = run_bench.bench_set(build, frame_dir, out_dir, "hd-half", args.reps)
    floor = statistics.median(w for w, _, _ in samples["floor"])
    raw = statistics.median(w for w, _, _ in samples["tandrel raw"])
    rows.append((PROGRAMS[0], raw / FULL_HD * 1e9, "floor", raw / floor, ""))
    sync = statistics.median(w for w, _, _ in samples["tandrel sync"])
    cimg = statistics.median(w for w, _, _ in samples["tandrel cimg"])
    rows.append((PROGRAMS[1], sync / FULL_HD * 1e9, "no --sync", sync / cimg, ""))
    for label, count, wall, _, floor_wall, _ in run_bench.bench_unwrap(build, frame_dir, out_dir,
                                                                         args.reps):
        rows.append(("tandrel-unwrap, %d frequencies (wall)" % count, wall / FULL_HD * 1e9,
                     "%d x floor" % count, wall / floor_wall, ""))
    for size_set, large in thread_sets(args.large_reps):
        for label, one, two, peak, budget in threads_bench.measure(build, large or args.reps, [size_set]):
            width, height = map(int, label.split()[0].split("x"))
            rows.append(("tandrel --threads 2, %s (wall)" % label, two / (width * height) * 1e9,
                         "--threads 1", two / one,
                         "peak %.0f MiB, budget %.0f MiB" % (peak / 2**20, budget / 2**20)))

    load_after = os.getloadavg()
    cost.start("Cost per pixel, full-HD maps unless named; stages: processor time, fastest of %d "
               "repetitions; programs: median wall time of %d runs. %d CPUs, load average %.2f before, "
               "%.2f after." % (args.reps, args.reps, os.cpu_count(), load_before[0], load_after[0]))
    for label, value, against, ratio, note in rows:
        cost.row(label, "%.2f" % value, against or "", "%.2fx" % ratio if ratio is not None else "", note)
    cost.end()
    writers.start()
    for name in sorted(n for n in costs if n.startswith("BM_Writer/")):
        writers.row(name.split("/")[1].replace(",", ", "), "%.2f" % (costs[name] * 1e9))
    writers.end()


if __name__ == "__main__":
    main()
