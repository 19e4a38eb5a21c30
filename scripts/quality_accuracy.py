#!/usr/bin/python3
"""Which pixels to believe: every goal's figure on the step scene, in one run.

synth-frames renders the step scene (a tilted wall 1.5-7 m, a sphere
0.3-1.2 m, boxes at 1.0 and 2.5 m; each pixel the mean of 4x4 sub-samples,
read noise sigma per sample in frame units) with its truth: the depth of
each pixel's centre, the least and greatest depth of its sub-samples, and
the flying label. Then:

- wrap confidence: tandrel-unwrap with --min-confidence 0 at 80+100 and
  16+80+120 MHz, noise 2 and 6; on pixels that are not edge pixels (their
  sub-samples span 10 cm or less), ten bins of confidence, the expected
  calibration error (sum over bins of |right - sum of confidence| / pixels);
- default validity of tandrel-unwrap at 80+100 MHz: the share of valid
  pixels without right wraps, and the share of pixels with right wraps that
  are valid;
- flying pixels: tandrel at 20 MHz, noise 2, --maps depth,sigma,flags: the
  share of flying pixels flagged, and of pixels that are not edge pixels;
- sigma: the standard deviation of (depth - truth) / sigma on non-edge
  pixels with right wraps, noise estimated and --noise-model given the true
  sigma, for tandrel at 20 MHz and tandrel-unwrap.

- denoising (--denoise 2, noise 2): the depth RMSE on non-edge pixels of
  tandrel at 20 MHz with and without it, the pixels flagged flying with and
  without it; at 80+100 MHz, tandrel-unwrap's share of pixels without right
  wraps (every pixel, and the valid ones under the defaults) with and
  without it.

Right wraps: each frequency's wrap count is the one that brings that
frequency's distance nearest the true centre depth.
"""
import os
import subprocess

import numpy as np

from markdown_table import Table, accuracy_parser, print_rows

WIDTH, HEIGHT = 320, 240
EDGE = 0.10  # metres: sub-samples spanning more are an edge pixel
SETS = [(80_000_000, 100_000_000), (16_000_000, 80_000_000, 120_000_000)]
NOISE = [2, 6]
DENOISE_RADIUS = 2
GOALS = {"denoise_cut": 2.5, "ece": 0.03, "wrong_valid": {2: 0.005, 6: 0.01}, "right_valid": {2: 0.85, 6: 0.45},
         "recall": 0.95, "false": 0.01, "sigma": (0.9, 1.1)}


def load(path):
    return np.fromfile(path, dtype="<f4").reshape(HEIGHT, WIDTH).astype(np.float64)


def run(args):
    subprocess.run(args, check=True)


class Scene:
    def __init__(self, build, out, frequencies, noise, seed=1):
        self.frequencies = frequencies
        name = "steps_" + "_".join(str(f // 1_000_000) for f in frequencies) + f"_n{noise}"
        self.prefix = os.path.join(out, name)
        option = ["--frequencies", ",".join(map(str, frequencies))] if len(frequencies) > 1 \
            else ["--frequency", str(frequencies[0])]
        run([os.path.join(build, "synth-frames"), "--scene", "steps", "--type", "float",
             "--channels", "r", "--noise", str(noise), "--seed", str(seed), *option,
             "--depth-out", self.prefix + "_truth.raw", "--truth-out", self.prefix + "_t",
             self.prefix])
        self.truth = load(self.prefix + "_truth.raw")
        self.edge = load(self.prefix + "_t_max.raw") - load(self.prefix + "_t_min.raw") > EDGE
        self.flying = load(self.prefix + "_t_flying.raw") == 1


def unwrap(build, scene, out, options):
    args = [os.path.join(build, "tandrel-unwrap"), "--format", "raw", *options]
    for f in scene.frequencies:
        args += [str(f)] + [f"{scene.prefix}_f{f}_{k}.exr" for k in range(4)]
    run(args + [out])
    return out


def right_wraps(scene, depth, phase_base):
    """Per pixel: every frequency's wrap count, taken from the depth, is the truth's."""
    common = np.gcd.reduce(np.array(scene.frequencies, dtype=np.int64))
    joint_range = 3e8 / (2 * common)
    right = np.isfinite(depth)
    for f in scene.frequencies:
        phase = load(f"{phase_base}_f{f}_phase.raw")
        turns = np.where(phase < 0, phase / (2 * np.pi) + 1, phase / (2 * np.pi))
        k = f // common
        right &= np.round(k * scene.truth / joint_range - turns) == \
            np.round(k * np.nan_to_num(depth, nan=-1e9) / joint_range - turns)
    return right


def calibration_error(confidence, right, mask):
    bins = np.minimum((confidence * 10).astype(int), 9)
    total = 0.0
    for b in range(10):
        m = mask & (bins == b)
        total += abs(right[m].sum() - confidence[m].sum())
    return total / mask.sum()


def mark(ok):
    return "reached" if ok else "NOT reached"


def set_name(frequencies):
    return " + ".join(str(f // 1_000_000) for f in frequencies)


DENOISING = Table("denoising", [f"noise 2, --denoise {DENOISE_RADIUS}", "without", "with", "goal"],
                  [("tandrel 20 MHz: depth RMSE, non-edge pixels",),
                   ("tandrel 20 MHz: pixels flagged flying",),
                   ("tandrel-unwrap 80 + 100 MHz: pixels without right wraps",),
                   ("the same, valid pixels under the defaults",)])
UNWRAPPED = Table("unwrapped",
                  ["frequencies (MHz)", "noise", "calibration error (goal ≤ 0.03)",
                   "(depth − truth)/sigma std, estimated", "with --noise-model", "valid pixels without right wraps",
                   "pixels with right wraps that are valid"],
                  [(set_name(f), str(noise)) for f in SETS for noise in NOISE])
FLYING = Table("flying",
               ["tandrel, 20 MHz", "noise", "flying pixels flagged (goal ≥ 95 %)",
                "non-edge pixels flagged flying (goal ≤ 1 %)", "(depth − truth)/sigma std, estimated",
                "with --noise-model"],
               [("", str(noise)) for noise in NOISE])


def denoising(build, out):
    radius = ["--denoise", str(DENOISE_RADIUS)]
    DENOISING.start()
    scene = Scene(build, out, (20_000_000,), 2)
    plain = ~scene.edge
    rmse, flying = [], []
    for options in ([], radius):
        base = scene.prefix + ("_denoised" if options else "_undenoised")
        run([os.path.join(build, "tandrel"), "--maps", "depth,sigma,flags", *options,
             *[f"{scene.prefix}_{k}.exr" for k in range(4)], base, "20e6", "raw"])
        error = (load(base + "_depth.raw") - scene.truth + 3.75) % 7.5 - 3.75
        rmse.append(np.sqrt(np.mean(error[plain] ** 2)))
        flying.append(int(((load(base + "_flags.raw").astype(int) & 32) != 0).sum()))
    cut = rmse[0] / rmse[1]
    DENOISING.row("tandrel 20 MHz: depth RMSE, non-edge pixels", f"{rmse[0] * 1000:.1f} mm",
                  f"{rmse[1] * 1000:.1f} mm",
                  f"cut ≥ {GOALS['denoise_cut']}×: {cut:.2f}× ({mark(cut >= GOALS['denoise_cut'])})")
    DENOISING.row("tandrel 20 MHz: pixels flagged flying",
                  f"{flying[0]} of {scene.truth.size} (truly flying {int(scene.flying.sum())})", flying[1],
                  f"no more: {mark(flying[1] <= flying[0])}")
    scene = Scene(build, out, SETS[0], 2)
    wrong_all, wrong_valid = [], []
    for options in ([], radius):
        tag = "_denoised" if options else "_undenoised"
        every = unwrap(build, scene, scene.prefix + tag + "_all",
                       ["--min-confidence", "0", "--invalid-if", "none", "--keep-frequencies",
                        *options])
        right = right_wraps(scene, load(every + "_depth.raw"), every)
        wrong_all.append((~right).mean())
        default = unwrap(build, scene, scene.prefix + tag + "_default", options)
        valid = load(default + "_valid.raw") == 1
        wrong_valid.append((~right[valid]).mean())
    DENOISING.row("tandrel-unwrap 80 + 100 MHz: pixels without right wraps", f"{wrong_all[0]:.2%}",
                  f"{wrong_all[1]:.2%}", f"not raised: {mark(wrong_all[1] <= wrong_all[0])}")
    DENOISING.row("the same, valid pixels under the defaults", f"{wrong_valid[0]:.2%}", f"{wrong_valid[1]:.2%}",
                  f"not raised: {mark(wrong_valid[1] <= wrong_valid[0])}")
    DENOISING.end()


def main():
    parser = accuracy_parser(__doc__, "demo-out/quality")
    parser.add_argument("--denoising-only", action="store_true",
                        help="measure the denoising goals alone")
    args = parser.parse_args()
    if args.rows:
        return print_rows([DENOISING, UNWRAPPED, FLYING])
    os.makedirs(args.out, exist_ok=True)

    denoising(args.build, args.out)
    if args.denoising_only:
        return

    UNWRAPPED.start()
    for frequencies in SETS:
        for noise in NOISE:
            scene = Scene(args.build, args.out, frequencies, noise)
            every = unwrap(args.build, scene, scene.prefix + "_all",
                           ["--min-confidence", "0", "--invalid-if", "none",
                            "--keep-frequencies"])
            depth = load(every + "_depth.raw")
            right = right_wraps(scene, depth, every)
            plain = ~scene.edge
            ece = calibration_error(load(every + "_confidence.raw"), right, plain)
            ratio = (depth - scene.truth) / load(every + "_sigma.raw")
            estimated = ratio[plain & right].std()
            modelled_base = unwrap(args.build, scene, scene.prefix + "_model",
                                   ["--min-confidence", "0", "--invalid-if", "none",
                                    "--noise-model", f"{noise},0"])
            ratio = (load(modelled_base + "_depth.raw") - scene.truth) / \
                load(modelled_base + "_sigma.raw")
            modelled = ratio[plain & right].std()
            default = unwrap(args.build, scene, scene.prefix + "_default", [])
            valid = load(default + "_valid.raw") == 1
            wrong_valid = (~right[valid]).mean()
            right_valid = valid[right].mean()
            validity = ""
            if frequencies == SETS[0]:
                ok = wrong_valid <= GOALS["wrong_valid"][noise] and \
                    right_valid >= GOALS["right_valid"][noise]
                validity = f" ({mark(ok)}: ≤ {GOALS['wrong_valid'][noise]:.1%}, ≥ {GOALS['right_valid'][noise]:.0%})"
            lo, hi = GOALS["sigma"]
            UNWRAPPED.row(set_name(frequencies), noise, f"{ece:.4f} ({mark(ece <= GOALS['ece'])})",
                          f"{estimated:.3f} ({mark(lo <= estimated <= hi)})",
                          f"{modelled:.3f} ({mark(lo <= modelled <= hi)})", f"{wrong_valid:.2%}",
                          f"{right_valid:.1%}{validity}")
    UNWRAPPED.end()

    FLYING.start()
    for noise in NOISE:
        scene = Scene(args.build, args.out, (20_000_000,), noise)
        ratios = []
        for model in ([], ["--noise-model", f"{noise},0"]):
            out = scene.prefix + ("_model" if model else "_est")
            run([os.path.join(args.build, "tandrel"), "--maps", "depth,sigma,flags", *model,
                 *[f"{scene.prefix}_{k}.exr" for k in range(4)], out, "20e6", "raw"])
            depth = load(out + "_depth.raw")
            error = (depth - scene.truth + 3.75) % 7.5 - 3.75
            right = np.abs(error) < 3.75 / 2  # one frequency: no wrap within the scene
            plain = ~scene.edge
            ratios.append((error / load(out + "_sigma.raw"))[plain & right].std())
            if not model:
                flying = (load(out + "_flags.raw").astype(int) & 32) != 0
                recall = flying[scene.flying].mean()
                false = flying[plain].mean()
        lo, hi = GOALS["sigma"]
        goal = noise == 2
        FLYING.row("", noise, f"{recall:.1%}" + (f" ({mark(recall >= GOALS['recall'])})" if goal else ""),
                   f"{false:.2%}" + (f" ({mark(false <= GOALS['false'])})" if goal else ""),
                   f"{ratios[0]:.3f} ({mark(lo <= ratios[0] <= hi)})",
                   f"{ratios[1]:.3f} ({mark(lo <= ratios[1] <= hi)})")
    FLYING.end()


if __name__ == "__main__":
    main()
