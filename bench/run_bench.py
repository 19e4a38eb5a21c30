#!/usr/bin/python3
"""Whole-process benchmark of tandrel against the floor (bench/floor).

Writes the frame sets once into the build tree with synth-frames, then for
each set runs, alternating and after one warm-up round: tandrel writing cimg,
tandrel writing raw, and the floor. Prints median wall and CPU seconds, peak
resident memory, the ratio to the floor's median wall time and nanoseconds
per pixel; then the throughput of a batch of full-HD exposures converted one
after another and two at a time (xargs -P).

The machine may be shared: compare ratios within one run, not absolute times.
Prints Markdown tables.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

# name, size, synth-frames options
FRAME_SETS = [
    ("640x480 half RGBA zip", "vga", 640, 480, ["--type", "half", "--channels", "rgba", "--compression", "zip"]),
    ("1920x1080 half RGBA zip", "hd-half", 1920, 1080, ["--type", "half", "--channels", "rgba", "--compression", "zip"]),
    ("1920x1080 float R none", "hd-float", 1920, 1080, ["--type", "float", "--channels", "r", "--compression", "none"]),
    ("4096x4096 float RGBA zip", "4k-float", 4096, 4096, ["--type", "float", "--channels", "rgba", "--compression", "zip"]),
]
LARGE_PIXELS = 4096 * 4096
MIB = 1024 * 1024
PROGRAMS = ["tandrel cimg", "tandrel raw", "tandrel sync", "floor"]
THROUGHPUT = ["one after another", "two at a time"]


def frames_of(frame_dir, key):
    return [os.path.join(frame_dir, f"{key}_{k}.exr") for k in range(4)]


def make_frames(build, frame_dir):
    os.makedirs(frame_dir, exist_ok=True)
    for label, key, width, height, options in FRAME_SETS:
        stamp = os.path.join(frame_dir, key + ".done")
        wanted = " ".join([f"{width}x{height}"] + options)
        if os.path.exists(stamp) and open(stamp).read() == wanted:
            continue
        print(f"writing frames: {label}", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-frames"), "--size", f"{width}x{height}", *options,
                        os.path.join(frame_dir, key)], check=True)
        with open(stamp, "w") as f:
            f.write(wanted)


def run_once(command):
    """Wall seconds, CPU seconds (user + system, all threads) and peak RSS in bytes."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"bench: {' '.join(command)} failed with status {process.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def bench_set(build, frame_dir, out_dir, key, reps):
    frames = frames_of(frame_dir, key)
    tandrel = os.path.join(build, "tandrel")
    floor = os.path.join(build, "bench", "floor")
    commands = {
        "tandrel cimg": [tandrel, *frames, os.path.join(out_dir, key + "-tandrel"), "2e7", "cimg"],
        "tandrel raw": [tandrel, *frames, os.path.join(out_dir, key + "-tandrel"), "2e7", "raw"],
        # The same maps, each flushed to disk before its rename: what --sync costs.
        "tandrel sync": [tandrel, "--sync", *frames, os.path.join(out_dir, key + "-tandrel"), "2e7", "cimg"],
        "floor": [floor, *frames, os.path.join(out_dir, key + "-floor")],
    }
    samples = {name: [] for name in commands}
    for round_number in range(reps + 1):
        for name, command in commands.items():
            result = run_once(command)
            if round_number > 0:  # round 0 warms the page cache
                samples[name].append(result)
    for name in samples:
        for suffix in ("_int", "_amp", "_phase", "_depth"):
            for ext in (".cimg", ".raw"):
                for who in ("-tandrel", "-floor"):
                    path = os.path.join(out_dir, key + who + suffix + ext)
                    if os.path.exists(path):
                        os.remove(path)
    return samples


# tandrel-unwrap against K x the floor: the frames of one full-HD scene at
# each frequency of a set; label, key, frequencies.
UNWRAP_SETS = [
    ("1920x1080 half RGBA zip, 80+100 MHz", "unwrap2", [80000000, 100000000]),
    ("1920x1080 half RGBA zip, 16+80+120 MHz", "unwrap3", [16000000, 80000000, 120000000]),
]


def make_unwrap_frames(build, frame_dir):
    for label, key, frequencies in UNWRAP_SETS:
        stamp = os.path.join(frame_dir, key + ".done")
        wanted = ",".join(map(str, frequencies))
        if os.path.exists(stamp) and open(stamp).read() == wanted:
            continue
        print(f"writing frames: {label}", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-frames"), "--size", "1920x1080", "--type", "half",
                        "--channels", "rgba", "--compression", "zip", "--frequencies", wanted,
                        "--noise", "0.002", os.path.join(frame_dir, key)], check=True)
        with open(stamp, "w") as f:
            f.write(wanted)


def bench_unwrap(build, frame_dir, out_dir, reps):
    """Median wall seconds of tandrel-unwrap and of the floor on each
    frequency's frames, alternating, after one warm-up round."""
    make_unwrap_frames(build, frame_dir)
    results = []
    for label, key, frequencies in UNWRAP_SETS:
        frames = {f: [os.path.join(frame_dir, f"{key}_f{f}_{k}.exr") for k in range(4)] for f in frequencies}
        unwrap = [os.path.join(build, "tandrel-unwrap")]
        for f in frequencies:
            unwrap += [str(f), *frames[f]]
        unwrap.append(os.path.join(out_dir, key + "-unwrap"))
        floors = [[os.path.join(build, "bench", "floor"), *frames[f], os.path.join(out_dir, key + "-floor")]
                  for f in frequencies]
        unwrap_runs, floor_runs = [], []
        for round_number in range(reps + 1):
            wall, cpu, _ = run_once(unwrap)
            floor_results = [run_once(command) for command in floors]
            if round_number > 0:
                unwrap_runs.append((wall, cpu))
                floor_runs.append((sum(r[0] for r in floor_results), sum(r[1] for r in floor_results)))
        for name in os.listdir(out_dir):
            if name.startswith(key + "-"):
                os.remove(os.path.join(out_dir, name))
        results.append((label, len(frequencies),
                        statistics.median(w for w, _ in unwrap_runs), statistics.median(c for _, c in unwrap_runs),
                        statistics.median(w for w, _ in floor_runs), statistics.median(c for _, c in floor_runs)))
    return results


# What the quality maps, denoising and a calibration cost: full-HD float frames, raw output, each program
# with and without them, alternating in one run; label, program, options of
# the cheaper run, options of the dearer one.
QUALITY_FRAMES = ["--size", "1920x1080", "--type", "float", "--channels", "r", "--compression", "none"]
QUALITY_RUNS = ["tandrel --maps int,amp,phase,depth,sigma,flags / its four maps",
                "tandrel --denoise 2 / without (its four maps)",
                "tandrel --calibration / without (full-HD half zip)",
                "tandrel-unwrap default maps / --maps depth,amp,int",
                "tandrel --maps int,amp,phase,depth,sigma,valid: motion judged / not",
                "tandrel-unwrap, its maps but flags: motion judged / not",
                "tandrel-unwrap, 640x480 corner, 16+80+120 MHz: --multipath flag / off",
                "tandrel-unwrap, 640x480 corner, 16+80+120 MHz: --multipath correct / off",
                "the same on 4 threads: --multipath correct / off"]
# The rendered room corner for the multipath rows (synth-frames --scene corner).
CORNER_FREQUENCIES = (16000000, 80000000, 120000000)
CORNER_FRAMES = ["--scene", "corner", "--size", "640x480", "--type", "float", "--channels", "r",
                 "--noise", "2", "--frequencies", ",".join(map(str, CORNER_FREQUENCIES))]

# tandrel-unwrap's default maps but flags (which would judge motion), and
# every flag word but motion: --invalid-if that leaves motion unjudged.
UNWRAP_MAPS_BUT_FLAGS = "int,amp,depth,residual,valid,confidence,sigma"
NOT_MOTION = "invalid-sample,saturated,low-amplitude,wrap,residual,flying,no-ray,multipath"


def tables(large_reps, batch):
    measured = [label for label, _, width, height, _ in FRAME_SETS
                if large_reps > 0 or width * height < LARGE_PIXELS]
    return {
        "whole runs": Table("whole runs", ["frames", "program", "wall s", "CPU s", "peak RSS MiB",
                                           "RSS budget MiB", "vs floor", "ns/pixel"],
                            [(label, name) for label in measured for name in PROGRAMS]),
        "unwrap": Table("unwrap", ["frames", "K", "wall s", "K × floor wall s", "ratio", "CPU s",
                                   "K × floor CPU s", "ratio"],
                        [(label, str(len(frequencies))) for label, _, frequencies in UNWRAP_SETS]),
        "quality": Table("quality", ["run", "wall s", "ratio", "CPU s", "ratio"],
                         [(label,) for label in QUALITY_RUNS]),
        "throughput": Table("throughput", [f"{batch} exposures of 1920x1080 half RGBA zip, cimg",
                                           "exposures/s", "against one after another"],
                            [(label,) for label in THROUGHPUT]),
    }


def bench_quality(build, frame_dir, out_dir, reps):
    os.makedirs(frame_dir, exist_ok=True)
    stamp = os.path.join(frame_dir, "quality.done")
    wanted = " ".join(QUALITY_FRAMES)
    if not (os.path.exists(stamp) and open(stamp).read() == wanted):
        print("writing frames: 1920x1080 float R none, 20 MHz and 80+100 MHz", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-frames"), *QUALITY_FRAMES, "--noise", "0.002",
                        os.path.join(frame_dir, "quality1")], check=True)
        subprocess.run([os.path.join(build, "synth-frames"), *QUALITY_FRAMES, "--noise", "0.002",
                        "--frequencies", "80000000,100000000", os.path.join(frame_dir, "quality2")],
                       check=True)
        with open(stamp, "w") as f:
            f.write(wanted)
    # A calibration of the full-HD camera (its offset image float, ZIP, as
    # tandrel-calibrate writes it) and half ZIP frames to apply it to.
    calibration = os.path.join(frame_dir, "calibration", "truth.exr")
    if not os.path.exists(calibration):
        print("writing a 1920x1080 calibration and half zip frames", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-walls"), "--size", "1920x1080", "--walls", "1",
                        os.path.join(frame_dir, "calibration")], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(build, "synth-frames"), "--size", "1920x1080", "--type", "half",
                        "--channels", "rgba", "--compression", "zip",
                        os.path.join(frame_dir, "calibrated")], check=True)
    corner_stamp = os.path.join(frame_dir, "corner.done")
    if not (os.path.exists(corner_stamp) and open(corner_stamp).read() == " ".join(CORNER_FRAMES)):
        print("writing frames: the 640x480 corner at 16+80+120 MHz", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-frames"), *CORNER_FRAMES,
                        os.path.join(frame_dir, "corner")], check=True)
        with open(corner_stamp, "w") as f:
            f.write(" ".join(CORNER_FRAMES))
    corner = []
    for f in CORNER_FREQUENCIES:
        corner += [str(f)] + [os.path.join(frame_dir, f"corner_f{f}_{k}.exr") for k in range(4)]
    corner_unwrap = [os.path.join(build, "tandrel-unwrap"), "--format", "raw"]
    calibrated = [os.path.join(build, "tandrel"), *frames_of(frame_dir, "calibrated")]
    tandrel = [os.path.join(build, "tandrel"), *frames_of(frame_dir, "quality1")]
    out = os.path.join(out_dir, "quality")
    unwrap = [os.path.join(build, "tandrel-unwrap"), "--format", "raw"]
    for f in (80000000, 100000000):
        unwrap += [str(f)] + [os.path.join(frame_dir, f"quality2_f{f}_{k}.exr") for k in range(4)]
    pairs = [
        (QUALITY_RUNS[0],
         [*tandrel, out, "2e7", "raw"],
         [tandrel[0], "--maps", "int,amp,phase,depth,sigma,flags", *tandrel[1:], out, "2e7", "raw"]),
        (QUALITY_RUNS[1],
         [*tandrel, out, "2e7", "raw"],
         [tandrel[0], "--denoise", "2", *tandrel[1:], out, "2e7", "raw"]),
        (QUALITY_RUNS[2],
         [*calibrated, out, "2e7", "raw"],
         [calibrated[0], "--calibration", calibration, *calibrated[1:], out, "2e7", "raw"]),
        (QUALITY_RUNS[3],
         [unwrap[0], "--maps", "depth,amp,int", *unwrap[1:], out],
         [*unwrap, out]),
        # The same maps; the valid map judges every reason, or all but motion.
        (QUALITY_RUNS[4],
         [tandrel[0], "--maps", "int,amp,phase,depth,sigma,valid", "--invalid-if", NOT_MOTION,
          *tandrel[1:], out, "2e7", "raw"],
         [tandrel[0], "--maps", "int,amp,phase,depth,sigma,valid", *tandrel[1:], out, "2e7", "raw"]),
        (QUALITY_RUNS[5],
         [unwrap[0], "--maps", UNWRAP_MAPS_BUT_FLAGS, "--invalid-if", NOT_MOTION, *unwrap[1:], out],
         [unwrap[0], "--maps", UNWRAP_MAPS_BUT_FLAGS, *unwrap[1:], out]),
        (QUALITY_RUNS[6],
         [*corner_unwrap, "--multipath", "off", *corner, out],
         [*corner_unwrap, "--multipath", "flag", *corner, out]),
        (QUALITY_RUNS[7],
         [*corner_unwrap, "--multipath", "off", *corner, out],
         [*corner_unwrap, "--multipath", "correct", *corner, out]),
        (QUALITY_RUNS[8],
         [*corner_unwrap, "--threads", "4", "--multipath", "off", *corner, out],
         [*corner_unwrap, "--threads", "4", "--multipath", "correct", *corner, out]),
    ]
    def remove_maps():
        for name in os.listdir(out_dir):
            if name.startswith("quality"):
                os.remove(os.path.join(out_dir, name))

    results = []
    for label, cheaper, dearer in pairs:
        runs = {"cheaper": [], "dearer": []}
        for round_number in range(reps + 1):
            for name, command in (("cheaper", cheaper), ("dearer", dearer)):
                # Each run writes new files: replacing the last run's maps
                # would add the freeing of their pages, which swings by
                # tens of milliseconds from run to run, to one side or the other.
                remove_maps()
                wall, cpu, _ = run_once(command)
                if round_number > 0:
                    runs[name].append((wall, cpu))
        median = {name: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r))
                  for name, r in runs.items()}
        results.append((label, median["cheaper"], median["dearer"]))
    remove_maps()
    return results


def print_quality(table, build, frame_dir, out_dir, reps):
    table.start(f"Quality maps, denoising and calibration, 1920x1080 frames, raw output (median of {reps}, "
                f"alternating; the dearer run / the cheaper; load average {os.getloadavg()[0]:.2f} at start):")
    for label, cheaper, dearer in bench_quality(build, frame_dir, out_dir, reps):
        table.row(label, f"{dearer[0]:.3f} / {cheaper[0]:.3f}", f"{dearer[0] / cheaper[0]:.2f}x",
                  f"{dearer[1]:.3f} / {cheaper[1]:.3f}", f"{dearer[1] / cheaper[1]:.2f}x")
    table.end()


def print_unwrap(table, build, frame_dir, out_dir, reps):
    table.start(f"tandrel-unwrap against K runs of the floor, one per frequency (median of {reps}):")
    for label, count, wall, cpu, floor_wall, floor_cpu in bench_unwrap(build, frame_dir, out_dir, reps):
        table.row(label, count, f"{wall:.3f}", f"{floor_wall:.3f}", f"{wall / floor_wall:.2f}x",
                  f"{cpu:.3f}", f"{floor_cpu:.3f}", f"{cpu / floor_cpu:.2f}x")
    table.end()


def batch_throughput(build, frame_dir, out_dir, count, reps):
    """Exposures per second for `count` conversions of the full-HD set, one
    process at a time and two at a time."""
    frames = frames_of(frame_dir, "hd-half")
    tandrel = os.path.join(build, "tandrel")
    os.makedirs(out_dir, exist_ok=True)
    # The same shape of command as the xargs line of docs/batch.md: xargs starts one tandrel
    # per exposure number, at most P at once.
    script = (f'seq 0 {count - 1} | xargs -P "$1" -I{{}} "{tandrel}" '
              + " ".join(f'"{f}"' for f in frames) + f' "{out_dir}/batch_{{}}"')
    results = {1: [], 2: []}
    for _ in range(reps):
        for parallel in (1, 2):
            start = time.perf_counter()
            subprocess.run(["bash", "-c", script, "batch", str(parallel)], check=True)
            results[parallel].append(count / (time.perf_counter() - start))
    shutil.rmtree(out_dir, ignore_errors=True)
    return {p: statistics.median(r) for p, r in results.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--reps", type=int, default=5, help="measured runs per program and set (default 5)")
    parser.add_argument("--large-reps", type=int, default=3,
                        help="measured runs for the 4096x4096 set (default 3; 0 skips it)")
    parser.add_argument("--batch", type=int, default=16, help="exposures in the batch test (default 16)")
    parser.add_argument("--batch-reps", type=int, default=3, help="repetitions of the batch test (default 3)")
    parser.add_argument("--only-unwrap", action="store_true", help="run only tandrel-unwrap against the floor")
    parser.add_argument("--only-quality", action="store_true", help="run only the quality maps' cost")
    add_rows_option(parser)
    args = parser.parse_args()
    printed = tables(args.large_reps, args.batch)
    if args.rows:
        return print_rows(printed.values())

    build = os.path.abspath(args.build)
    frame_dir = os.path.join(build, "bench", "frames")
    out_dir = os.path.join(build, "bench", "out")
    if args.only_quality:
        os.makedirs(out_dir, exist_ok=True)
        print_quality(printed["quality"], build, frame_dir, out_dir, args.reps)
        return
    if args.only_unwrap:
        os.makedirs(out_dir, exist_ok=True)
        print_unwrap(printed["unwrap"], build, frame_dir, out_dir, args.reps)
        return
    make_frames(build, frame_dir)
    os.makedirs(out_dir, exist_ok=True)

    whole = printed["whole runs"]
    whole.start(f"tandrel against the floor: median of {args.reps} runs ({args.large_reps} at 4096x4096) after "
                f"one warm-up, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start; "
                "RSS budget: 32 bytes/pixel + 16 MiB:")
    for label, key, width, height, _ in FRAME_SETS:
        pixels = width * height
        reps = args.large_reps if pixels >= LARGE_PIXELS else args.reps
        if reps < 1:
            continue
        samples = bench_set(build, frame_dir, out_dir, key, reps)
        floor_wall = statistics.median(w for w, _, _ in samples["floor"])
        for name in PROGRAMS:
            runs = samples[name]
            wall = statistics.median(w for w, _, _ in runs)
            cpu = statistics.median(c for _, c, _ in runs)
            rss = max(r for _, _, r in runs)
            budget = 32 * pixels + 16 * MIB
            whole.row(label, name, f"{wall:.3f}", f"{cpu:.3f}", f"{rss / MIB:.1f}", f"{budget / MIB:.1f}",
                      f"{wall / floor_wall:.2f}x", f"{wall / pixels * 1e9:.1f}")
    whole.end()

    print_unwrap(printed["unwrap"], build, frame_dir, out_dir, args.reps)
    print_quality(printed["quality"], build, frame_dir, out_dir, args.reps)

    rates = batch_throughput(build, frame_dir, os.path.join(out_dir, "batch"), args.batch, args.batch_reps)
    throughput = printed["throughput"]
    throughput.start(f"Exposures converted one process at a time and two at a time (xargs -P, median of "
                     f"{args.batch_reps}; load average {os.getloadavg()[0]:.2f} at end):")
    throughput.row(THROUGHPUT[0], f"{rates[1]:.2f}", "1.00x")
    throughput.row(THROUGHPUT[1], f"{rates[2]:.2f}", f"{rates[2] / rates[1]:.2f}x")
    throughput.end()


if __name__ == "__main__":
    main()
