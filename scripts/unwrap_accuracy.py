#!/usr/bin/python3
"""Accuracy of tandrel-unwrap against the true depth of synthetic scenes.

For each frequency set and noise level: synth-frames writes the exposures of
one scene (a tilted wall and a sphere, stretched to the set's joint range,
amplitude falling off as 1/d^2), tandrel-unwrap unwraps them, and the depth is
compared with the truth modulo the joint range R. A pixel has the right
wraps when each frequency's wrap count is the one that brings that
frequency's distance nearest the true depth; the wraps are read from a run
in which no pixel is invalid (--invalid-if none), so an invalid pixel is
never counted as a wrong wrap. Prints a Markdown table;
with --plot also draws depth error against distance, one frequency alone
against unwrapped, for the first set at the lower noise level.
"""
import os
import subprocess
import sys

import numpy as np

from markdown_table import Table, accuracy_parser, print_rows

WIDTH, HEIGHT = 320, 240
SETS = [(80_000_000, 100_000_000), (20_000_000, 100_000_000), (16_000_000, 80_000_000, 120_000_000)]
NOISE = [0.002, 0.006]  # read noise sigma per sample; samples are 0.45..0.85
SHOT = 0.0              # kept 0 so that sigma says it all


def joint_range(frequencies):
    return 3e8 / (2 * np.gcd.reduce(np.array(frequencies, dtype=np.int64)))


def load(path):
    return np.fromfile(path, dtype="<f4").reshape(HEIGHT, WIDTH).astype(np.float64)


def run_set(build, out, frequencies, noise, seed=1):
    name = "_".join(str(f // 1_000_000) for f in frequencies) + f"_{noise:g}"
    prefix = os.path.join(out, name)
    subprocess.run([os.path.join(build, "synth-frames"), "--size", f"{WIDTH}x{HEIGHT}",
                    "--frequencies", ",".join(str(f) for f in frequencies),
                    "--noise", str(noise), "--shot-noise", str(SHOT), "--seed", str(seed),
                    "--depth-out", prefix + "_truth.raw", prefix], check=True)
    frames = []
    for f in frequencies:
        frames += [str(f)] + [f"{prefix}_f{f}_{k}.exr" for k in range(4)]
    unwrap = [os.path.join(build, "tandrel-unwrap"), "--format", "raw"]
    subprocess.run(unwrap + ["--keep-frequencies"] + frames + [prefix], check=True)
    subprocess.run(unwrap + ["--invalid-if", "none"] + frames + [prefix + "_every"], check=True)
    margin = margin_of(frequencies)
    subprocess.run(unwrap + ["--invalid-if", "residual", "--max-residual", repr(margin / 8)]
                   + frames + [prefix + "_residual"], check=True)
    return prefix


def margin_of(frequencies):
    """R / lcm(k_i, k_j), smallest over the pairs: the old default residual limit is an eighth."""
    common = int(np.gcd.reduce(np.array(frequencies, dtype=np.int64)))
    ratios = [f // common for f in frequencies]
    widest = max(np.lcm(a, b) for i, a in enumerate(ratios) for b in ratios[:i])
    return joint_range(frequencies) / widest


def removed_text(kept, wrong):
    if not wrong.any():
        return "none to remove"
    return f"{(~kept[wrong]).mean():.0%} of {wrong.sum()}"


def right_wraps(prefix, frequencies, truth, depth):
    """Each frequency's wrap count, read from the depth, is the truth's."""
    common = int(np.gcd.reduce(np.array(frequencies, dtype=np.int64)))
    r = joint_range(frequencies)
    right = np.isfinite(depth)
    for f in frequencies:
        phase = load(f"{prefix}_f{f}_phase.raw")
        turns = np.where(phase < 0, phase / (2 * np.pi) + 1, phase / (2 * np.pi))
        k = f // common
        right &= np.round(k * truth / r - turns) == \
            np.round(k * np.nan_to_num(depth, nan=-1e9) / r - turns)
    return right


def circular_error(depth, truth, r):
    """Signed error on the circle of circumference r, in (-r/2, r/2]."""
    return (depth - truth + r / 2) % r - r / 2


def set_name(frequencies):
    return " + ".join(str(f // 1_000_000) for f in frequencies)


TABLE = Table("unwrapping",
              ["frequencies (MHz)", "R", "noise σ", "valid", "depth RMSE, valid pixels with the right wraps",
               "wrong wraps, all pixels", "wrong wraps, valid pixels",
               "residual above margin/8: wrong wraps it removes", "right pixels it removes"],
              [(set_name(f), f"{joint_range(f):g} m", f"{noise:g}") for f in SETS for noise in NOISE])


def main():
    parser = accuracy_parser(__doc__, "demo-out/unwrap")
    parser.add_argument("--plot", help="write the error plot to this PNG")
    args = parser.parse_args()
    if args.rows:
        return print_rows([TABLE])
    os.makedirs(args.out, exist_ok=True)

    TABLE.start()
    for frequencies in SETS:
        r = joint_range(frequencies)
        for noise in NOISE:
            prefix = run_set(args.build, args.out, frequencies, noise)
            truth = load(prefix + "_truth.raw")
            depth = load(prefix + "_depth.raw")
            valid = load(prefix + "_valid.raw") == 1
            every = load(prefix + "_every_depth.raw")
            # What the unwrapping itself got wrong, whatever the validity rules say.
            wrong = ~right_wraps(prefix, frequencies, truth, every)
            error = circular_error(every, truth, r)
            kept = load(prefix + "_residual_valid.raw") == 1
            TABLE.row(set_name(frequencies), f"{r:g} m", f"{noise:g}", f"{valid.mean():.1%}",
                      f"{np.sqrt(np.mean(error[valid & ~wrong] ** 2)) * 1000:.1f} mm", f"{wrong.mean():.2%}",
                      f"{wrong[valid].mean():.2%}", removed_text(kept, wrong), (~kept[~wrong]).sum())
            if args.plot and frequencies == SETS[0] and noise == NOISE[0]:
                plot(args.plot, prefix, frequencies, truth, depth, valid, r)
    TABLE.end()


def plot(path, prefix, frequencies, truth, depth, valid, r):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    single_f = max(frequencies)
    single = load(f"{prefix}_f{single_f}_depth.raw")
    unwrapped = circular_error(depth, truth, r)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6.4), dpi=100, sharex=True,
                                      gridspec_kw={"height_ratios": [3, 2]})
    top.scatter(truth.ravel(), (single - truth).ravel(), s=1, alpha=0.3, color="tab:orange",
                label=f"{single_f / 1e6:g} MHz alone (range {3e8 / (2 * single_f):g} m)")
    label = f"unwrapped {' + '.join(f'{f / 1e6:g}' for f in frequencies)} MHz (range {r:g} m)"
    top.scatter(truth[valid], unwrapped[valid], s=1, alpha=0.3, color="tab:blue", label=label)
    top.set_ylabel("depth error (m)")
    top.set_title("tandrel-unwrap: depth error against distance, one synthetic scene")
    top.legend(loc="lower left", markerscale=8)
    bottom.scatter(truth[valid], unwrapped[valid] * 1000, s=1, alpha=0.3, color="tab:blue",
                   label=label + ", valid pixels")
    bottom.set_ylim(-100, 100)
    bottom.set_ylabel("unwrapped error (mm)")
    bottom.set_xlabel("true distance (m)")
    bottom.legend(loc="lower left", markerscale=8)
    for axes in (top, bottom):
        axes.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    print(f"error plot: {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
