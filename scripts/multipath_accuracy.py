#!/usr/bin/python3
"""Light over several paths: every goal's figure on the rendered corners, in one run.

synth-frames renders the corner (two walls at 45 degrees meeting 2.5 m
ahead, a floor 1 m below, one-bounce interreflection over 5 cm patches),
the same corner with a ball of 0.4 m on the floor (corner-ball), the corner
without interreflection (--bounce 0) and the step scene, at 640x480, with
its truth: the direct path's radial depth and each frequency's noise-free
single-frequency error. A multipath pixel is one whose noise-free error at
the highest frequency is above 1 cm (both taken modulo c/(2f)).

Detection: tandrel-unwrap --multipath flag --invalid-if none; the share of
multipath pixels flagged and of all pixels flagged. Correction: --multipath
off and correct with the default --invalid-if all; the share of pixels that
keep a depth, and the depth error (RMS, p95, median) over them against the
direct radial depth; on the corner without interreflection and the step
scene's pixels without an edge, how far correct moves the depth from off. The step scene's pixels are split into edge pixels
(their 4x4 sub-samples span more than 10 cm) and the others. Prints Markdown
tables (scripts/markdown_table.py; --rows prints their rows without measuring).
"""
import os
import subprocess

import numpy as np

from markdown_table import Table, accuracy_parser, print_rows

WIDTH, HEIGHT = 640, 480
EDGE = 0.10
MULTIPATH = 0.01
MULTIPATH_BIT = 128
THREE = (16_000_000, 80_000_000, 120_000_000)
TWO = (80_000_000, 100_000_000)
GOALS = {"recall": 0.95, "false_bounce0": 0.01, "step_plain": 0.01, "step_edge": 0.10}


def load(path, shape=(HEIGHT, WIDTH)):
    return np.fromfile(path, dtype="<f4").reshape(shape).astype(np.float64)


def run(args):
    subprocess.run(args, check=True)


def scene_name(scene, frequencies, noise, bounce=1):
    return f"{scene}{'' if bounce else ' --bounce 0'}, " + \
        "+".join(str(f // 1_000_000) for f in frequencies) + f" MHz, noise {noise}"


# (scene, bounce, frequencies, noise) of each table's rows
DETECTED = [("corner", 1, THREE, 2), ("corner-ball", 1, THREE, 2), ("corner", 0, THREE, 2), ("corner", 1, THREE, 6),
            ("corner", 1, TWO, 2), ("corner-ball", 1, TWO, 2), ("corner", 0, TWO, 2)]
CORRECTED = [("corner", 1, THREE, 2), ("corner-ball", 1, THREE, 2), ("corner", 1, THREE, 6),
             ("corner", 1, TWO, 2), ("corner-ball", 1, TWO, 2)]
UNMOVED = [("corner", 0, "every pixel"), ("steps", 1, "without an edge")]
STEPS_ROW = ": pixels without an edge / edge pixels"

DETECTION = Table("detection", ["scene", "multipath pixels", "of them flagged", "all pixels flagged", "goal"],
                  [(scene_name(w, f, n, b),) for w, b, f, n in DETECTED] +
                  [(scene_name("steps", f, 2) + STEPS_ROW,) for f in (THREE, TWO)])
CORRECTION = Table("correction", ["scene", "kept a depth: off / correct", "RMS off → correct (mm)",
                                  "p95 off → correct (mm)", "median off → correct (mm)", "goal"],
                   [(scene_name(w, f, n, b),) for w, b, f, n in CORRECTED])
UNMOVED_TABLE = Table("unmoved", ["scene", "pixels", "depth moved by --multipath correct, RMS", "goal"],
                      [(scene_name(w, THREE, 2, b), pick) for w, b, pick in UNMOVED])


class Scene:
    def __init__(self, build, out, scene, frequencies, noise, bounce=1, seed=1):
        self.scene, self.frequencies, self.noise, self.bounce = scene, frequencies, noise, bounce
        name = f"{scene}_b{bounce}_" + "_".join(str(f // 1_000_000) for f in frequencies) + f"_n{noise}"
        self.name = scene_name(scene, frequencies, noise, bounce)
        self.prefix = os.path.join(out, name)
        # The step scene is laid out for 320x240.
        self.shape = (240, 320) if scene == "steps" else (HEIGHT, WIDTH)
        run([os.path.join(build, "synth-frames"), "--scene", scene, "--bounce", str(bounce),
             "--size", f"{self.shape[1]}x{self.shape[0]}", "--type", "float", "--channels", "r",
             "--noise", str(noise), "--seed", str(seed),
             "--frequencies", ",".join(map(str, frequencies)),
             "--depth-out", self.prefix + "_truth.raw", "--truth-out", self.prefix + "_t",
             self.prefix])
        self.truth = self.load(self.prefix + "_truth.raw")
        if scene == "steps":
            self.edge = self.load(self.prefix + "_t_max.raw") - self.load(self.prefix + "_t_min.raw") > EDGE
            self.multipath = None
        else:
            error = self.load(f"{self.prefix}_t_f{frequencies[-1]}_error.raw")
            self.multipath = np.abs(error) > MULTIPATH
            self.edge = None

    def load(self, path):
        return load(path, self.shape)


SCENES = {}


def rendered(build, out, *key):
    """Each scene rendered once a run."""
    if key not in SCENES:
        SCENES[key] = Scene(build, out, *key)
    return SCENES[key]


def unwrap(build, scene, mode, extra=(), invalid_if="none"):
    out = f"{scene.prefix}_{mode}_{invalid_if}"
    args = [os.path.join(build, "tandrel-unwrap"), "--format", "raw", "--invalid-if", invalid_if,
            "--multipath", mode, *extra]
    for f in scene.frequencies:
        args += [str(f)] + [f"{scene.prefix}_f{f}_{k}.exr" for k in range(4)]
    run(args + [out])
    flags = scene.load(out + "_flags.raw").astype(np.int64)
    return scene.load(out + "_depth.raw"), flags


def mark(ok):
    return "reached" if ok else "NOT reached"


def errors_mm(depth, truth, keep):
    error = (depth - truth)[keep & np.isfinite(depth)] * 1000
    return np.sqrt(np.mean(error ** 2)), np.percentile(np.abs(error), 95), np.median(error)


def detection(build, out):
    DETECTION.start()
    for scene_word, bounce, frequencies, noise in DETECTED:
        scene = rendered(build, out, scene_word, frequencies, noise, bounce)
        _, flags = unwrap(build, scene, "flag")
        flagged = (flags & MULTIPATH_BIT) != 0
        share = scene.multipath.mean()
        recall = flagged[scene.multipath].mean() if scene.multipath.any() else float("nan")
        if bounce == 0:
            goal = f"≤ {GOALS['false_bounce0']:.0%} flagged: {mark(flagged.mean() <= GOALS['false_bounce0'])}" \
                if frequencies == THREE and noise == 2 else "(no goal)"
        elif frequencies == THREE and noise == 2:
            goal = f"≥ {GOALS['recall']:.0%} flagged: {mark(recall >= GOALS['recall'])}"
        else:
            goal = "(no goal)"
        DETECTION.row(scene.name, f"{share:.1%}", f"{recall:.1%}" if scene.multipath.any() else "—",
                      f"{flagged.mean():.2%}", goal)
    for frequencies in [THREE, TWO]:
        scene = rendered(build, out, "steps", frequencies, 2)
        _, flags = unwrap(build, scene, "flag")
        flagged = (flags & MULTIPATH_BIT) != 0
        plain, edge = flagged[~scene.edge].mean(), flagged[scene.edge].mean()
        goal = (f"≤ {GOALS['step_plain']:.0%} and ≤ {GOALS['step_edge']:.0%}: "
                f"{mark(plain <= GOALS['step_plain'] and edge <= GOALS['step_edge'])}") \
            if frequencies == THREE else "(no goal)"
        DETECTION.row(scene.name + STEPS_ROW, "—", f"{plain:.2%} / {edge:.1%} (edge pixels: {scene.edge.mean():.1%})",
                      f"{flagged.mean():.2%}", goal)
    DETECTION.end()


def correction(build, out):
    CORRECTION.start()
    goals = {("corner", 1, THREE, 2): (12, 25), ("corner-ball", 1, THREE, 2): (20, None),
             ("corner", 1, THREE, 6): (25, None)}
    for key in CORRECTED:
        scene = rendered(build, out, key[0], key[2], key[3], key[1])
        before, _ = unwrap(build, scene, "off", invalid_if="all")
        after, _ = unwrap(build, scene, "correct", invalid_if="all")
        kept_before, kept_after = np.isfinite(before).mean(), np.isfinite(after).mean()
        rms0, p950, med0 = errors_mm(before, scene.truth, np.isfinite(before))
        rms1, p951, med1 = errors_mm(after, scene.truth, np.isfinite(after))
        goal = "(no goal)"
        if key in goals:
            rms_goal, p95_goal = goals[key]
            ok = rms1 <= rms_goal and kept_after >= 0.95 and (p95_goal is None or p951 <= p95_goal)
            goal = f"≤ {rms_goal} mm RMS" + (f", ≤ {p95_goal} mm p95" if p95_goal else "") + \
                f", ≥ 95 % kept: {mark(ok)}"
        CORRECTION.row(scene.name, f"{kept_before:.1%} / {kept_after:.1%}", f"{rms0:.1f} → {rms1:.1f}",
                       f"{p950:.1f} → {p951:.1f}", f"{med0:.1f} → {med1:.1f}", goal)
    CORRECTION.end()
    UNMOVED_TABLE.start()
    for scene_word, bounce, pick in UNMOVED:
        scene = rendered(build, out, scene_word, THREE, 2, bounce)
        before, _ = unwrap(build, scene, "off")
        after, _ = unwrap(build, scene, "correct")
        both = np.isfinite(before) & np.isfinite(after)
        if scene.edge is not None:
            both &= ~scene.edge
        moved = np.sqrt(np.mean(((after - before)[both] * 1000) ** 2))
        UNMOVED_TABLE.row(scene.name, pick, f"{moved:.3f} mm", f"≤ 0.5 mm: {mark(moved <= 0.5)}")
    UNMOVED_TABLE.end()


def main():
    parser = accuracy_parser(__doc__, "demo-out/multipath")
    args = parser.parse_args()
    if args.rows:
        return print_rows([DETECTION, CORRECTION, UNMOVED_TABLE])
    os.makedirs(args.out, exist_ok=True)
    detection(args.build, args.out)
    correction(args.build, args.out)


if __name__ == "__main__":
    main()
