#!/usr/bin/python3
"""Motion and flying pixels: every goal's figure on the moving scene, in one run.

synth-frames renders the moving scene (the step scene and a box at 1.6 m
moving S pixels sideways or Z metres away per frame time, noise 2 per
sample, float frames) with each frequency's motion error; a moving pixel is
one whose error exceeds 5 cm at some frequency. tandrel at 20 MHz
(--maps depth,sigma,flags) and tandrel-unwrap at 80 + 100 MHz (its default
maps) flag it; the share of moving pixels with the motion bit is the
recall. The still scene (S = Z = 0) gives the false alarms on pixels
without an edge (sub-samples spanning 10 cm or less) and on edge pixels,
with the seed the thresholds were chosen on (1) and five others.

Multipath: synth-frames' corner scenes (`--scene corner`, `corner-ball`)
at noise 2, and the still step scene's noise-free frames at 80 + 100 MHz with a
second, diffuse return added to every pixel (a third of the direct
amplitude at 0.3-0.9 m more path, varying smoothly over the frame, as light
bounced off the rest of a room), then noise 2: the share of pixels that
carry motion (the amplitude ratio changes, the intensity does not).

Flying pixels: tandrel at 20 MHz on the step scene at noise 2 with five
seeds not used to choose its thresholds: the share of flying pixels
flagged and of pixels without an edge flagged flying.
"""
import os
import subprocess

import numpy as np

from markdown_table import Table, accuracy_parser, print_rows

WIDTH, HEIGHT = 320, 240
EDGE = 0.10
PAIR = (80_000_000, 100_000_000)
MOTION_BIT, FLYING_BIT = 256, 32
FLYING_SEEDS = (101, 202, 303, 404, 505)
ALARM_SEEDS = (11, 12, 13, 14, 15)


def load(path, dtype="<f4"):
    return np.fromfile(path, dtype=dtype).reshape(HEIGHT, WIDTH).astype(np.float64)


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def synth(build, prefix, frequencies, extra, seed=1):
    option = ["--frequencies", ",".join(map(str, frequencies))] if len(frequencies) > 1 \
        else ["--frequency", str(frequencies[0])]
    run([os.path.join(build, "synth-frames"), "--scene", "steps", "--type", "float",
         "--channels", "r", "--seed", str(seed), *option, "--truth-out", prefix + "_t",
         *extra, prefix])
    edge = load(prefix + "_t_max.raw") - load(prefix + "_t_min.raw") > EDGE
    return edge


def frames(prefix, frequency, several):
    base = f"{prefix}_f{frequency}_" if several else f"{prefix}_"
    return [f"{base}{k}.exr" for k in range(4)]


def flags_of(build, prefix, frequencies):
    if len(frequencies) == 1:
        out = prefix + "_maps"
        run([os.path.join(build, "tandrel"), "--maps", "depth,sigma,flags",
             *frames(prefix, frequencies[0], False), out, str(frequencies[0]), "raw"])
    else:
        out = prefix + "_unwrapped"
        args = [os.path.join(build, "tandrel-unwrap"), "--format", "raw"]
        for f in frequencies:
            args += [str(f), *frames(prefix, f, True)]
        run(args + [out])
    return load(out + "_flags.raw").astype(np.int64)


def moving_of(prefix, frequencies):
    moved = np.zeros((HEIGHT, WIDTH), bool)
    for f in frequencies:
        name = f"{prefix}_t_motion.raw" if len(frequencies) == 1 else f"{prefix}_t_motion_f{f}.raw"
        moved |= np.abs(load(name)) > 0.05
    return moved


def mark(ok):
    return "reached" if ok else "NOT reached"


PROGRAMS = (((20_000_000,), "tandrel 20 MHz"), (PAIR, "tandrel-unwrap 80 + 100 MHz"))
MOTIONS = (("1.5,0", "sideways 1.5 px"), ("0,0.03", "away 3 cm"))
ALBEDOS = ("0.9", "0.5")
RETURNS = ["still, a diffuse second return on every pixel", "`--scene corner`, noise 2",
           "`--scene corner-ball`, noise 2"]
MOTION = Table("motion", ["program", "scene", "moving pixels", "with `motion` (goal ≥ 95 %)",
                          "pixels without an edge (goal ≤ 0.5 %)", "edge pixels (goal ≤ 5 %)"],
               [row for _, program in PROGRAMS
                for row in [(program, f"{scene}, albedo {albedo}") for _, scene in MOTIONS for albedo in ALBEDOS]
                + [(program, "still")]])
SECOND_RETURN = Table("second return", ["program", "scene", "figure"],
                      [("tandrel-unwrap 80 + 100 MHz", scene) for scene in RETURNS])
ALARMS = Table("false alarms", ["still scene, seed", "tandrel 20 MHz: without an edge", "edge",
                                "tandrel-unwrap 80 + 100 MHz: without an edge", "edge"],
               [(str(seed),) for seed in ALARM_SEEDS])
FLYING = Table("flying", ["seed", "flying pixels", "flagged (goal ≥ 95 %)",
                          "pixels without an edge flagged flying (goal ≤ 1 %)"],
               [(str(seed),) for seed in FLYING_SEEDS])


def motion_table(build, out):
    MOTION.start()
    for frequencies, program in PROGRAMS:
        tag = "_".join(str(f // 1_000_000) for f in frequencies)
        for motion, scene in MOTIONS:
            for albedo in ALBEDOS:
                prefix = os.path.join(out, f"motion_{tag}_{motion.replace(',', '_')}_{albedo}")
                synth(build, prefix, frequencies, ["--noise", "2", "--motion", motion,
                                                   "--box-albedo", albedo])
                moved = moving_of(prefix, frequencies)
                flagged = (flags_of(build, prefix, frequencies) & MOTION_BIT) != 0
                recall = flagged[moved].mean()
                MOTION.row(program, f"{scene}, albedo {albedo}", int(moved.sum()),
                           f"{recall:.1%} ({mark(recall >= 0.95)})", "", "")
        prefix = os.path.join(out, f"motion_{tag}_still")
        edge = synth(build, prefix, frequencies, ["--noise", "2", "--motion", "0,0"])
        flagged = (flags_of(build, prefix, frequencies) & MOTION_BIT) != 0
        plain, edged = flagged[~edge].mean(), flagged[edge].mean()
        MOTION.row(program, "still", 0, "", f"{plain:.2%} ({mark(plain <= 0.005)})",
                   f"{edged:.2%} ({mark(edged <= 0.05)})")
    MOTION.end()


def write_frame(path, values):
    import OpenImageIO as oiio
    layout = oiio.ImageSpec(WIDTH, HEIGHT, 1, "float")
    layout.channelnames = ("R",)
    output = oiio.ImageOutput.create(path)
    output.open(path, layout)
    output.write_image(np.ascontiguousarray(values.reshape(HEIGHT, WIDTH, 1), dtype=np.float32))
    output.close()


def read_frame(path):
    import OpenImageIO as oiio
    image = oiio.ImageInput.open(path)
    values = image.read_image("float")[:, :, 0].astype(np.float64)
    image.close()
    return values


def multipath_check(build, out):
    prefix = os.path.join(out, "multipath_clean")
    synth(build, prefix, PAIR, ["--motion", "0,0"])
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    extra = 0.3 + 0.6 * (0.5 + 0.5 * np.sin(2 * np.pi * x / WIDTH) * np.cos(np.pi * y / HEIGHT))
    rng = np.random.default_rng(7)
    noisy = os.path.join(out, "multipath")
    for f in PAIR:
        clean = [read_frame(p) for p in frames(prefix, f, True)]
        c, s = clean[0] - clean[2], clean[3] - clean[1]
        direct = np.hypot(c, s) / 2
        phase = np.arctan2(s, c) + 4 * np.pi * f * extra / 3e8
        indirect = direct / 3
        for k, path in enumerate(frames(noisy, f, True)):
            sample = clean[k] + indirect + indirect * np.cos(phase + k * np.pi / 2)
            write_frame(path, sample + 2 * rng.standard_normal(sample.shape))
    flagged = (flags_of(build, noisy, PAIR) & MOTION_BIT) != 0
    share = flagged.mean()
    SECOND_RETURN.start()
    SECOND_RETURN.row("tandrel-unwrap 80 + 100 MHz", RETURNS[0],
                      f"pixels with `motion` (goal ≤ 1 %): {share:.2%} ({mark(share <= 0.01)})")
    for scene in ("corner", "corner-ball"):
        prefix = os.path.join(out, scene)
        run([os.path.join(build, "synth-frames"), "--scene", scene, "--type", "float",
             "--channels", "r", "--noise", "2", "--frequencies", ",".join(map(str, PAIR)), prefix])
        share = ((flags_of(build, prefix, PAIR) & MOTION_BIT) != 0).mean()
        SECOND_RETURN.row("tandrel-unwrap 80 + 100 MHz", f"`--scene {scene}`, noise 2",
                          f"pixels with `motion` (goal ≤ 1 %): {share:.2%} ({mark(share <= 0.01)})")
    SECOND_RETURN.end()


def false_alarm_table(build, out):
    ALARMS.start()
    for seed in ALARM_SEEDS:
        shares = []
        for frequencies in ((20_000_000,), PAIR):
            prefix = os.path.join(out, f"alarm_{len(frequencies)}_{seed}")
            edge = synth(build, prefix, frequencies, ["--noise", "2", "--motion", "0,0"], seed)
            flagged = (flags_of(build, prefix, frequencies) & MOTION_BIT) != 0
            shares += [flagged[~edge].mean(), flagged[edge].mean()]
        ALARMS.row(seed, *(f"{s:.2%}" for s in shares))
    ALARMS.end()


def flying_table(build, out):
    FLYING.start()
    for seed in FLYING_SEEDS:
        prefix = os.path.join(out, f"flying_{seed}")
        edge = synth(build, prefix, (20_000_000,), ["--noise", "2"], seed)
        flying = load(prefix + "_t_flying.raw") == 1
        flagged = (flags_of(build, prefix, (20_000_000,)) & FLYING_BIT) != 0
        recall, false = flagged[flying].mean(), flagged[~edge].mean()
        FLYING.row(seed, int(flying.sum()), f"{recall:.1%} ({mark(recall >= 0.95)})",
                   f"{false:.2%} ({mark(false <= 0.01)})")
    FLYING.end()


def main():
    parser = accuracy_parser(__doc__, "demo-out/motion")
    args = parser.parse_args()
    if args.rows:
        return print_rows([MOTION, SECOND_RETURN, ALARMS, FLYING])
    os.makedirs(args.out, exist_ok=True)
    motion_table(args.build, args.out)
    multipath_check(args.build, args.out)
    false_alarm_table(args.build, args.out)
    flying_table(args.build, args.out)


if __name__ == "__main__":
    main()
