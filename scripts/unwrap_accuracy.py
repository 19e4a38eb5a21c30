#!/usr/bin/python3
"""Accuracy of tandrel-unwrap against the true depth of synthetic scenes.

For each frequency set and noise level: synth-frames writes the exposures of
one scene (a tilted wall and a sphere, stretched to the set's joint range,
amplitude falling off as 1/d^2), tandrel-unwrap unwraps them, and the depth is
compared with the truth modulo the joint range R. Prints a Markdown table;
with --plot also draws depth error against distance, one frequency alone
against unwrapped, for the first set at the lower noise level.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

WIDTH, HEIGHT = 320, 240
WRONG_WRAP = 0.05  # metres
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
    args = [os.path.join(build, "tandrel-unwrap"), "--format", "raw", "--keep-frequencies"]
    for f in frequencies:
        args += [str(f)] + [f"{prefix}_f{f}_{k}.exr" for k in range(4)]
    subprocess.run(args + [prefix], check=True)
    return prefix


def circular_error(depth, truth, r):
    """Signed error on the circle of circumference r, in (-r/2, r/2]."""
    return (depth - truth + r / 2) % r - r / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default="demo-out/unwrap")
    parser.add_argument("--plot", help="write the error plot to this PNG")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    print("| frequencies (MHz) | R | noise σ | valid | depth RMSE, valid pixels with the right wrap | wrong wraps, all pixels | wrong wraps, valid pixels |")
    print("|---|---|---|---|---|---|---|")
    for frequencies in SETS:
        r = joint_range(frequencies)
        for noise in NOISE:
            prefix = run_set(args.build, args.out, frequencies, noise)
            truth = load(prefix + "_truth.raw")
            depth = load(prefix + "_depth.raw")
            valid = load(prefix + "_valid.raw") == 1
            error = circular_error(np.nan_to_num(depth, nan=0.0), truth, r)
            wrong = np.abs(error) > WRONG_WRAP
            # Without the residual rule: what the unwrapping itself got wrong.
            print(f"| {' + '.join(str(f // 1_000_000) for f in frequencies)} | {r:g} m | {noise:g} "
                  f"| {valid.mean():.1%} | {np.sqrt(np.mean(error[valid & ~wrong] ** 2)) * 1000:.1f} mm "
                  f"| {wrong.mean():.2%} | {wrong[valid].mean():.2%} |")
            sys.stdout.flush()
            if args.plot and frequencies == SETS[0] and noise == NOISE[0]:
                plot(args.plot, prefix, frequencies, truth, depth, valid, r)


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
    print(f"\nerror plot: {path}")


if __name__ == "__main__":
    main()
