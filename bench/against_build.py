#!/usr/bin/python3
"""This build's whole runs against another build's: does a change make any
run of bench/run_bench.py slower?

    bench/against_build.py --build build --against OTHER_BUILD [--reps 7]

OTHER_BUILD is a build tree of another commit (e.g. `git worktree add` of it,
then `make build BUILD_DIR=...`). For each frame set of run_bench.py, and
each run of tandrel it times (cimg, raw, --sync cimg), and for tandrel-unwrap
at 80+100 MHz, the two builds' programs run alternately after one warm-up
round; the table gives the median wall and processor time of this build over
the other's. A ratio above 1.05 is a run more than 5 % slower.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from markdown_table import Table, add_rows_option, print_rows  # noqa: E402

import run_bench  # noqa: E402
from limit_bench import clear, paired  # noqa: E402

RUNS = {
    "tandrel cimg": lambda frames, out: [*frames, out, "2e7", "cimg"],
    "tandrel raw": lambda frames, out: [*frames, out, "2e7", "raw"],
    "tandrel sync": lambda frames, out: ["--sync", *frames, out, "2e7", "cimg"],
}
UNWRAP_LABEL, UNWRAP_KEY, UNWRAP_FREQUENCIES = run_bench.UNWRAP_SETS[0]
# What both builds' tandrel-unwrap write alike: the maps of the wrap test.
UNWRAP_OPTIONS = ["--maps", "int,amp,depth,confidence,sigma", "--invalid-if", "wrap"]

AGAINST = Table("against", ["frames", "run", "wall: this / other", "processor time: this / other", "within 5 %"],
                [(label, run) for label, *_ in run_bench.FRAME_SETS for run in RUNS] +
                [(UNWRAP_LABEL, "tandrel-unwrap " + " ".join(UNWRAP_OPTIONS))])


def row(label, run, this, other):
    wall, cpu = this[0] / other[0], this[1] / other[1]
    AGAINST.row(label, run, f"{wall:.3f} ({this[0] * 1e3:.1f} / {other[0] * 1e3:.1f} ms)", f"{cpu:.3f}",
                "yes" if wall <= 1.05 else "NO")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--against", help="the other build tree")
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--large-reps", type=int, default=3, help="runs at 4096x4096")
    add_rows_option(parser)
    args = parser.parse_args()
    if args.rows:
        return print_rows([AGAINST])
    if not args.against:
        parser.error("--against OTHER_BUILD is needed")
    build, other = os.path.abspath(args.build), os.path.abspath(args.against)
    frame_dir = os.path.join(build, "bench", "frames")
    out_dir = os.path.join(build, "bench", "against-out")
    os.makedirs(out_dir, exist_ok=True)
    run_bench.make_frames(build, frame_dir)
    run_bench.make_unwrap_frames(build, frame_dir)
    out = os.path.join(out_dir, "out")
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at start; the other build: {other}\n")
    AGAINST.start("This build's runs over the other build's, alternating (medians):")
    for label, key, width, height, _ in run_bench.FRAME_SETS:
        reps = args.large_reps if width * height >= run_bench.LARGE_PIXELS else args.reps
        frames = run_bench.frames_of(frame_dir, key)
        for run, arguments in RUNS.items():
            this, that = paired([[os.path.join(b, "tandrel"), *arguments(frames, out)] for b in (build, other)],
                                reps, lambda: clear(out_dir))
            row(label, run, this, that)
    inputs = []
    for f in UNWRAP_FREQUENCIES:
        inputs += [str(f)] + [os.path.join(frame_dir, f"{UNWRAP_KEY}_f{f}_{k}.exr") for k in range(4)]
    this, that = paired([[os.path.join(b, "tandrel-unwrap"), *UNWRAP_OPTIONS, *inputs, out] for b in (build, other)],
                        args.reps, lambda: clear(out_dir))
    row(UNWRAP_LABEL, "tandrel-unwrap " + " ".join(UNWRAP_OPTIONS), this, that)
    AGAINST.end()
    clear(out_dir)
    print(f"load average {os.getloadavg()[0]:.2f} at end")


if __name__ == "__main__":
    main()
