#!/usr/bin/python3
"""tandrel against the limit, and the figures of work done only when asked.

The limit (bench/limit) reads each frame file, inflates each ZIP block with
libdeflate into one reused buffer and writes four W*H*4 files: the least any
converter does. Every ratio pairs two commands run alternately in this one
run, after one warm-up round (medians of the wall time; the processor time
beside it); the machine may be shared, so compare the ratios, not the times.

    bench/limit_bench.py --build build [--reps 5] [--large-reps 3] [--huge 0]

Tables: tandrel against the limit (one thread, raw output); the peak resident
memory of one-thread raw runs; threads on cores held with taskset; work done
only when asked (tandrel-unwrap's maps, tandrel-cloud's unit check); the
Python module against the numpy reference (bench/numpy_reference.py); what a
run's start loads, and what each group of libraries adds to a start and end
(bench/start_probe.cpp, linked to one more group at a time).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

MIB = 1 << 20
# key, label, size, synth-frames options
SETS = [
    ("vga", "640x480 half RGBA zip", "640x480", ["--type", "half", "--channels", "rgba", "--compression", "zip"]),
    ("hd-half", "1920x1080 half RGBA zip", "1920x1080",
     ["--type", "half", "--channels", "rgba", "--compression", "zip"]),
    ("hd-float", "1920x1080 float R none", "1920x1080", ["--type", "float", "--channels", "r", "--compression", "none"]),
    ("4k-float", "4096x4096 float RGBA zip", "4096x4096",
     ["--type", "float", "--channels", "rgba", "--compression", "zip"]),
    ("8k-float", "8192x8192 float RGBA zip", "8192x8192",
     ["--type", "float", "--channels", "rgba", "--compression", "zip"]),
    ("8k-none", "8192x8192 float R none", "8192x8192", ["--type", "float", "--channels", "r", "--compression", "none"]),
]
LABEL = {key: label for key, label, _, _ in SETS}
LIMIT_GOALS = [("vga", 1.40), ("hd-half", 1.25), ("hd-float", 1.25), ("4k-float", 1.25)]
MEMORY_SETS = ["4k-float", "8k-float", "8k-none"]
THREAD_GOALS = [("4k-float", "0-3", 4, 0.30), ("hd-half", "0-3", 4, 0.40), ("4k-float", "0-1", 2, 0.55)]

LIMIT = Table("limit", ["frames", "tandrel / limit (wall)", "processor time", "goal", "result"],
              [(LABEL[key], ) for key, _ in LIMIT_GOALS])
MEMORY = Table("memory", ["frames", "peak resident", "goal", "result"], [(LABEL[key], ) for key in MEMORY_SETS])
THREADS = Table("threads", ["frames", "cores", "--threads N / one thread (wall)", "goal", "result"],
                [(LABEL[key], cores) for key, cores, _, _ in THREAD_GOALS])
WORK = Table("work", ["run", "against", "ratio (wall)", "goal", "result"], [
    ("tandrel-unwrap --maps int,amp,depth --invalid-if none", "default maps"),
    ("tandrel-unwrap --maps int,amp,depth --invalid-if wrap", "default maps"),
    ("tandrel-unwrap --maps int,amp,depth --invalid-if none --multipath flag", "default maps"),
    ("tandrel-cloud on an npy depth map", "with --input-unit m"),
])
PYTHON = Table("python", ["call", "against", "ratio (wall)", "goal", "result"], [
    ("tandrel.demodulate, 4096x4096", "numpy reference"),
    ("tandrel.demodulate out=, 4096x4096", "numpy reference"),
])
LOAD = Table("load", ["program", "shared libraries", "start and end (wall)", "against the limit's"], [
    ("tandrel --version", ), ("bench/limit (usage)", ),
])
# A program that does nothing (bench/start_probe.cpp), linked to one more
# group of libraries from row to row, then tandrel's own start and end.
START = Table("start", ["program", "shared libraries", "start and end (wall)", "added"], [
    ("nothing, the C library only", ), ("+ the C++ runtime", ), ("+ OpenEXR's C library", ),
    ("+ OpenEXR's C++ library", ),
    ("+ the other libraries, shared", ), ("the same from static archives", ), ("tandrel --version", ),
])
TABLES = [LIMIT, MEMORY, THREADS, WORK, PYTHON, LOAD, START]


def mark(ok):
    return "reached" if ok else "NOT reached"


def run_once(command, check=True):
    """Wall seconds, processor seconds and peak resident bytes."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if check and os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"limit_bench: {' '.join(command)} failed")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def paired(commands, reps, before=None):
    """Median (wall, processor) of each command, run alternately after one
    warm-up round; `before` runs ahead of each command (removing outputs)."""
    runs = [[] for _ in commands]
    for round_number in range(reps + 1):
        for k, command in enumerate(commands):
            if before:
                before()
            result = run_once(command)
            if round_number:
                runs[k].append(result)
    return [(statistics.median(r[0] for r in run), statistics.median(r[1] for r in run),
             max(r[2] for r in run)) for run in runs]


def make_frames(build, frame_dir, keys):
    os.makedirs(frame_dir, exist_ok=True)
    for key, label, size, options in SETS:
        if key not in keys:
            continue
        stamp = os.path.join(frame_dir, key + ".done")
        wanted = " ".join([size] + options)
        if os.path.exists(stamp) and open(stamp).read() == wanted:
            continue
        print(f"writing frames: {label}", file=sys.stderr)
        subprocess.run([os.path.join(build, "synth-frames"), "--size", size, *options,
                        os.path.join(frame_dir, key)], check=True)
        with open(stamp, "w") as f:
            f.write(wanted)


def frames_of(frame_dir, key):
    return [os.path.join(frame_dir, f"{key}_{k}.exr") for k in range(4)]


def clear(out_dir):
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--large-reps", type=int, default=3, help="runs at 4096x4096 and above")
    parser.add_argument("--huge", type=int, default=1, help="0 skips the 8192x8192 frames")
    add_rows_option(parser)
    args = parser.parse_args()
    if args.rows:
        return print_rows(TABLES)
    build = os.path.abspath(args.build)
    frame_dir = os.path.join(build, "bench", "frames")
    out_dir = os.path.join(build, "bench", "limit-out")
    os.makedirs(out_dir, exist_ok=True)
    tandrel = os.path.join(build, "tandrel")
    limit = os.path.join(build, "bench", "limit")
    keys = {key for key, _ in LIMIT_GOALS} | ({"8k-float", "8k-none"} if args.huge else set())
    make_frames(build, frame_dir, keys)
    out = os.path.join(out_dir, "out")
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start\n")

    LIMIT.start("tandrel against the limit: one thread, raw output, medians of alternating runs:")
    for key, goal in LIMIT_GOALS:
        reps = args.large_reps if key.startswith("4k") else args.reps
        frames = frames_of(frame_dir, key)
        (tw, tc, _), (lw, lc, _) = paired([[tandrel, *frames, out, "2e7", "raw"], [limit, *frames, out]],
                                          reps, lambda: clear(out_dir))
        LIMIT.row(LABEL[key], f"{tw / lw:.2f} ({tw * 1e3:.1f} / {lw * 1e3:.1f} ms)",
                  f"{tc / lc:.2f}", f"≤ {goal:.2f}", mark(tw / lw <= goal))
    LIMIT.end()

    MEMORY.start("Peak resident memory (/usr/bin/time's %M: the kernel's maximum resident set), one thread, raw:")
    for key in MEMORY_SETS:
        if key.startswith("8k") and not args.huge:
            MEMORY.row(LABEL[key], "not measured (--huge 0)", "≤ 64 MiB", "not measured")
            continue
        clear(out_dir)
        _, _, peak = run_once([tandrel, *frames_of(frame_dir, key), out, "2e7", "raw"])
        clear(out_dir)
        MEMORY.row(LABEL[key], f"{peak / MIB:.1f} MiB", "≤ 64 MiB", mark(peak <= 64 * MIB))
    MEMORY.end()

    THREADS.start("--threads N against one thread, both held to the same cores with taskset, raw output:")
    for key, cores, count, goal in THREAD_GOALS:
        frames = frames_of(frame_dir, key)
        reps = args.large_reps if key.startswith("4k") else args.reps
        held = ["taskset", "-c", cores, tandrel]
        (nw, _, _), (ow, _, _) = paired([[*held, "--threads", str(count), *frames, out, "2e7", "raw"],
                                         [*held, *frames, out, "2e7", "raw"]], reps, lambda: clear(out_dir))
        THREADS.row(LABEL[key], cores, f"{nw / ow:.2f} (--threads {count}: {nw * 1e3:.1f} / {ow * 1e3:.1f} ms)",
                    f"≤ {goal:.2f}", mark(nw / ow <= goal))
    THREADS.end()

    WORK.start("Work done only when asked (full-HD half ZIP frames at 16+80+120 MHz, raw; a 1920x1080 npy map):")
    unwrap_frames = os.path.join(frame_dir, "work3")
    stamp = unwrap_frames + ".done"
    if not os.path.exists(stamp):
        subprocess.run([os.path.join(build, "synth-frames"), "--size", "1920x1080", "--type", "half", "--channels",
                        "rgba", "--compression", "zip", "--frequencies", "16000000,80000000,120000000",
                        "--noise", "0.002", unwrap_frames], check=True)
        open(stamp, "w").close()
    unwrap = [os.path.join(build, "tandrel-unwrap"), "--format", "raw"]
    inputs = []
    for f in (16000000, 80000000, 120000000):
        inputs += [str(f)] + [f"{unwrap_frames}_f{f}_{k}.exr" for k in range(4)]
    default = [*unwrap, *inputs, out]
    # At three frequencies the default depth is corrected for light over
    # several paths, which reads the sigma and the confidence; the last row
    # flags that light instead.
    for options, goal in ((["--invalid-if", "none"], True), (["--invalid-if", "wrap"], False),
                          (["--invalid-if", "none", "--multipath", "flag"], False)):
        (fw, _, _), (dw, _, _) = paired([[*unwrap, "--maps", "int,amp,depth", *options, *inputs, out],
                                         default], args.reps, lambda: clear(out_dir))
        WORK.row(f"tandrel-unwrap --maps int,amp,depth {' '.join(options)}", "default maps",
                 f"{fw / dw:.2f}", "≤ 0.70" if goal else "(shown)", mark(fw / dw <= 0.7) if goal else "")
    depth = os.path.join(out_dir, "cloud_depth.npy")
    subprocess.run([tandrel, *frames_of(frame_dir, "hd-half"), os.path.join(out_dir, "cloud"), "2e7", "npy"],
                   check=True)
    cloud_dir = os.path.join(build, "bench", "cloud-out")
    os.makedirs(cloud_dir, exist_ok=True)
    keep = os.path.join(cloud_dir, "depth.npy")
    os.replace(depth, keep)
    clear(out_dir)
    cloud = [os.path.join(build, "tandrel-cloud"), "--fov", "60", keep, os.path.join(out_dir, "cloud.ply")]
    (uw, _, _), (mw, _, _) = paired([cloud, [cloud[0], "--input-unit", "m", *cloud[1:]]], args.reps,
                                    lambda: clear(out_dir))
    WORK.row("tandrel-cloud on an npy depth map", "with --input-unit m", f"{uw / mw:.2f}", "≤ 1.50",
             mark(uw / mw <= 1.5))
    WORK.end()

    python_rows(build, args.reps)

    LOAD.start("What a run's start loads (ldd; the wall time of a run that reads nothing, median of "
               f"{args.reps * 4}):")
    starts = {binary: [] for binary in (tandrel, limit)}
    for _ in range(args.reps * 4):
        starts[tandrel].append(run_once([tandrel, "--version"])[0])
        starts[limit].append(run_once([limit], check=False)[0])
    limit_start = statistics.median(starts[limit])
    for name, binary in (("tandrel --version", tandrel), ("bench/limit (usage)", limit)):
        wall = statistics.median(starts[binary])
        LOAD.row(name, shared_libraries(binary), f"{wall * 1e3:.2f} ms", f"{wall / limit_start:.2f}")
    LOAD.end()
    start_rows(build, args.reps * 20)
    clear(out_dir)
    print(f"load average {os.getloadavg()[0]:.2f} at end")


def shared_libraries(binary):
    return subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.count("=>")


def start_rows(build, rounds):
    """What each group of libraries adds to a start and end, and what
    tandrel adds to the libraries it links: all run in turn, `rounds` times."""
    probe = {group: os.path.join(build, "bench", f"start_probe_{group}")
             for group in ("c", "cxx", "openexr_core", "openexr", "shared", "archived")}
    tandrel = os.path.join(build, "tandrel")
    archived = "TANDREL_STATIC_LIBRARIES:BOOL=ON" in open(os.path.join(build, "CMakeCache.txt")).read()
    # Each row's program and the row it adds to (named where not the row above).
    rows = [(probe["c"], None), (probe["cxx"], probe["c"]), (probe["openexr_core"], probe["cxx"]),
            (probe["openexr"], probe["openexr_core"]),
            (probe["shared"], probe["openexr"]), (probe["archived"], probe["shared"]),
            (tandrel, probe["archived"] if archived else probe["shared"])]
    names = {probe["shared"]: "shared", probe["archived"]: "archives"}
    for binary, _ in rows:
        if not os.path.exists(binary) and binary != probe["archived"]:
            sys.exit(f"limit_bench: no {binary} (a build with -DTANDREL_BENCH=ON makes it)")
    commands = [[binary, "--version"] if binary == tandrel else [binary]
                for binary, _ in rows if os.path.exists(binary)]
    times = {command[0]: [] for command in commands}
    for round_number in range(rounds + 1):
        for command in commands:
            wall = run_once(command)[0]
            if round_number:
                times[command[0]].append(wall)
    wall = {binary: statistics.median(t) for binary, t in times.items()}
    START.start(f"What a start and end costs, library group by group (median of {rounds} rounds of runs in turn):")
    above = None
    for (label, ), (binary, base) in zip(START.keys, rows):
        if binary not in wall:
            START.row(label, "", "no static archives", "")
            continue
        added = "" if base is None else f"{(wall[binary] - wall[base]) * 1e3:+.2f} ms"
        if base is not None and base != above:
            added += f" against the {names[base]}"
        START.row(label, shared_libraries(binary), f"{wall[binary] * 1e3:.2f} ms", added)
        above = binary
    START.end()


def python_rows(build, reps):
    sys.path[:0] = [os.path.join(build, "python"), os.path.dirname(os.path.abspath(__file__))]
    import numpy as np
    import numpy_reference
    import tandrel
    side = 4096
    frames = np.random.default_rng(5).uniform(0.1, 0.9, (4, side, side)).astype(np.float32)
    frequency = 20e6
    out = {word: np.empty((side, side), np.float32) for word in ("int", "amp", "phase", "depth")}
    calls = {
        "reference": lambda: numpy_reference.demodulate(frames, frequency),
        "tandrel": lambda: tandrel.demodulate(frames, frequency=frequency),
        "out": lambda: tandrel.demodulate(frames, frequency=frequency, out=out),
    }
    try:
        calls["out"]()
    except TypeError:
        calls.pop("out")
    times = {name: [] for name in calls}
    for _ in range(reps + 1):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - start)
            del result
    median = {name: statistics.median(t[1:]) for name, t in times.items()}
    PYTHON.start(f"The Python module against bench/numpy_reference.py (one thread each), medians of {reps}:")
    ratio = median["tandrel"] / median["reference"]
    PYTHON.row("tandrel.demodulate, 4096x4096", "numpy reference",
               f"{ratio:.2f} ({median['tandrel'] * 1e3:.0f} / {median['reference'] * 1e3:.0f} ms)", "≤ 0.50",
               mark(ratio <= 0.5))
    if "out" in median:
        ratio = median["out"] / median["reference"]
        PYTHON.row("tandrel.demodulate out=, 4096x4096", "numpy reference",
                   f"{ratio:.2f} ({median['out'] * 1e3:.0f} / {median['reference'] * 1e3:.0f} ms)", "≤ 0.35",
                   mark(ratio <= 0.35))
    else:
        PYTHON.row("tandrel.demodulate out=, 4096x4096", "numpy reference", "no out=", "≤ 0.35", "NOT reached")
    PYTHON.end()


if __name__ == "__main__":
    main()
