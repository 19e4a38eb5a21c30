#!/usr/bin/python3
"""Three, four and eight phase shifts, and frames in the formats cameras write.

synth-frames renders the step scene (scripts/quality_accuracy.py) at 80, 16 and
120 MHz with frames at 0,120,240 degrees, at 0,90,180,270 and at eight shifts
45 degrees apart; tandrel-unwrap unwraps each. On pixels that are not edge
pixels (sub-samples spanning at most 10 cm):

- noise-free: the largest relative difference between the three-phase (and
  eight-phase) depth and the four-phase depth;
- noise 2 per sample: the depth RMS against the noise-free four-phase depth,
  on pixels whose wraps are right in every run (within 0.3 m of it), as a
  ratio to the four-phase RMS;
- frames of the same whole numbers as npy, float TIFF, 16-bit PNG and TIFF and
  packed 12-bit raw (u12p) against OpenEXR frames (written by OpenImageIO from
  the PNG's values): tandrel's maps byte for byte.
"""
import os
import pathlib
import subprocess

import numpy as np

from markdown_table import Table, accuracy_parser, print_rows

WIDTH, HEIGHT = 320, 240
EDGE = 0.10
FREQUENCIES = (80_000_000, 16_000_000, 120_000_000)
SHIFTS = {"three": "0,120,240", "four": "0,90,180,270", "eight": "0,45,90,135,180,225,270,315"}
RIGHT_WRAP = 0.3  # metres from the noise-free four-phase depth
GOALS = {"clean": 1e-5, "three": 1.25, "eight": 0.75}
FORMATS = ["npy", "tif", "png16", "tif16", "u12p"]

ACCURACY = Table("phases", ["80 + 16 + 120 MHz, step scene, non-edge pixels", "figure", "goal"],
                 [("noise-free: three phases' depth against four phases', largest relative difference",),
                  ("noise-free: eight phases' depth against four phases', largest relative difference",),
                  ("noise 2: four-phase depth RMS",),
                  ("noise 2: three-phase RMS / four-phase RMS",),
                  ("noise 2: eight-phase RMS / four-phase RMS",)])
FORMAT_TABLE = Table("frame formats", ["frames (three phases, 80 MHz)", "tandrel's maps against OpenEXR frames"],
                     [(f,) for f in FORMATS])


def load(path):
    return np.fromfile(path, dtype="<f4").reshape(HEIGHT, WIDTH).astype(np.float64)


def run(args):
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)


def synth(build, prefix, shifts, noise, frame_format="exr", frequencies=FREQUENCIES):
    run([os.path.join(build, "synth-frames"), "--scene", "steps", "--type", "float", "--channels", "r",
         "--noise", str(noise), *(["--frequencies", ",".join(map(str, frequencies))] if len(frequencies) > 1
                                  else ["--frequency", str(frequencies[0])]), "--phases", shifts,
         "--format", frame_format, "--depth-out", prefix + "_truth.raw", "--truth-out", prefix + "_t", prefix])


def unwrap(build, prefix, shifts, out):
    n = len(shifts.split(","))
    args = [os.path.join(build, "tandrel-unwrap"), "--format", "raw", "--phases", shifts, "--maps", "depth"]
    for f in FREQUENCIES:
        args += [str(f)] + [f"{prefix}_f{f}_{k}.exr" for k in range(n)]
    run(args + [out])
    return load(out + "_depth.raw")


def mark(ok):
    return "reached" if ok else "NOT reached"


def accuracy(build, out):
    depth = {}
    for noise in (0, 2):
        for name, shifts in SHIFTS.items():
            prefix = os.path.join(out, f"{name}_n{noise}")
            synth(build, prefix, shifts, noise)
            depth[name, noise] = unwrap(build, prefix, shifts, prefix + "_maps")
    edge = load(os.path.join(out, "four_n0_t_max.raw")) - load(os.path.join(out, "four_n0_t_min.raw")) > EDGE
    plain = ~edge
    clean = depth["four", 0]
    ACCURACY.start()
    for name in ("three", "eight"):
        worst = np.nanmax(np.abs(depth[name, 0][plain] - clean[plain]) / clean[plain])
        ACCURACY.row(f"noise-free: {name} phases' depth against four phases', largest relative difference",
                     f"{worst:.2e}", f"≤ {GOALS['clean']:.0e}: {mark(worst <= GOALS['clean'])}")
    right = plain.copy()
    for name in SHIFTS:
        right &= np.abs(np.nan_to_num(depth[name, 2], nan=1e9) - clean) < RIGHT_WRAP
    rms = {name: np.sqrt(np.mean((depth[name, 2][right] - clean[right]) ** 2)) for name in SHIFTS}
    ACCURACY.row("noise 2: four-phase depth RMS", f"{rms['four'] * 1000:.2f} mm ({right.sum()} pixels)", "")
    for name in ("three", "eight"):
        ratio = rms[name] / rms["four"]
        sign = "≤"
        ACCURACY.row(f"noise 2: {name}-phase RMS / four-phase RMS", f"{ratio:.3f}",
                     f"{sign} {GOALS[name]}: {mark(ratio <= GOALS[name])}")
    ACCURACY.end()


def write_exr(path, values):
    import OpenImageIO as oiio
    layout = oiio.ImageSpec(WIDTH, HEIGHT, 1, oiio.FLOAT)
    layout.channelnames = ("R",)
    output = oiio.ImageOutput.create(path)
    if output is None or not output.open(path, layout):
        raise RuntimeError(f"cannot write {path}")
    output.write_image(np.asarray(values, np.float32).reshape(HEIGHT, WIDTH, 1))
    output.close()


def formats(build, out):
    import OpenImageIO as oiio
    tandrel = os.path.join(build, "tandrel")
    frequency = [FREQUENCIES[0]]
    maps = {}
    for frame_format in FORMATS:
        prefix = os.path.join(out, f"format_{frame_format}")
        synth(build, prefix, SHIFTS["three"], 2, frame_format, frequency)
    # The PNG's whole numbers, as EXR floats and as every other format.
    png = os.path.join(out, "format_png16")
    exr = []
    for k in range(3):
        values = oiio.ImageBuf(f"{png}_{k}.png").get_pixels(oiio.UINT16).astype(np.float32)
        path = f"{png}_exr_{k}.exr"
        write_exr(path, values)
        exr.append(path)

    def maps_of(frames, options, name):
        base = os.path.join(out, name)
        run([tandrel, "--phases", SHIFTS["three"], *options, *frames, base, str(FREQUENCIES[0]), "raw"])
        return [pathlib.Path(f"{base}_{m}.raw").read_bytes() for m in ("int", "amp", "phase", "depth")]

    reference = maps_of(exr, [], "format_exr_maps")
    FORMAT_TABLE.start()
    size = ["--size", f"{WIDTH}x{HEIGHT}"]
    for frame_format in FORMATS:
        prefix = os.path.join(out, f"format_{frame_format}_")
        extension = {"npy": "npy", "tif": "tif", "png16": "png", "tif16": "tif", "u12p": "raw"}[frame_format]
        frames = [f"{prefix}{k}.{extension}" for k in range(3)]
        options = size + ["--sample", "u12p"] if frame_format == "u12p" else []
        got = maps_of(frames, options, f"format_{frame_format}_maps")
        if frame_format in ("npy", "tif"):
            # Float frames: against EXR frames of their own values.
            own = []
            for k, frame in enumerate(frames):
                values = oiio.ImageBuf(frame).get_pixels(oiio.FLOAT) if frame_format == "tif" \
                    else np.load(frame)
                path = f"{prefix}own_{k}.exr"
                write_exr(path, values)
                own.append(path)
            same = got == maps_of(own, [], f"format_{frame_format}_exr_maps")
        else:
            same = got == reference
        FORMAT_TABLE.row(frame_format, "the same bytes" if same else "DIFFERENT bytes")
    FORMAT_TABLE.end()


def main():
    parser = accuracy_parser(__doc__, "demo-out/phases")
    args = parser.parse_args()
    if args.rows:
        return print_rows([ACCURACY, FORMAT_TABLE])
    os.makedirs(args.out, exist_ok=True)
    accuracy(args.build, args.out)
    formats(args.build, args.out)


if __name__ == "__main__":
    main()
