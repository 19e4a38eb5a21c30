#!/usr/bin/python3
"""Calibration goals, measured in one run: walls with a known offset, fixed
pattern and wiggling are fitted by tandrel-calibrate, and the fit is checked
on a step scene and on fresh noisy walls of the same camera.

Prints a Markdown table, one row per goal with its figure. Usage:
  scripts/calibration_accuracy.py --build build [--size 160x120] [--keep DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from markdown_table import Table, add_rows_option, print_rows

FREQUENCIES = [20000000, 80000000, 100000000]
FRESH_SEEDS = 8
MISSING_READER = "skipped: python3-openimageio missing (scripts/install-deps.sh readers)"

TABLE = Table("calibration", ["goal", "figure"], [
    ("noise-free step scene, 20 MHz: depth RMS ≤ 1 mm",),
    ("noise-free step scene, 80+100 MHz (tandrel-unwrap): depth RMS ≤ 1 mm",),
    ("noise-free scene of depth edges, 320x240, non-edge pixels, 20 MHz: depth RMS ≤ 1 mm "
     "against the same scene without the errors",),
    ("noise-free scene of depth edges, 320x240, non-edge pixels, 80+100 MHz: depth RMS ≤ 1 mm "
     "against the same scene without the errors",),
    ("fitted per-pixel offsets against the true pattern: correlation ≥ 0.99",),
    ("noise 2, 30 walls: fitted per-pixel offsets, RMS error",),
    (f"noise 2, 30 walls: largest corrected bias over 0.5–5 m, {FRESH_SEEDS} fresh captures of each "
     "distance: < 2 mm",),
])


def run(*args, cwd):
    subprocess.run([str(a) for a in args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def npy(path):
    return np.load(path).astype(np.float64)


def offsets_of(exr, hertz):
    """The phaseOffset channel of a calibration file, read by OpenImageIO."""
    import OpenImageIO as oiio
    image = oiio.ImageInput.open(exr)
    layout = image.spec()
    pixels = image.read_image("float")
    image.close()
    return pixels[:, :, layout.channelnames.index(f"phaseOffset.{hertz}")].astype(np.float64)


def mark(ok):
    return "reached" if ok else "NOT reached"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--harmonics", default="8")
    parser.add_argument("--keep")
    add_rows_option(parser)
    options = parser.parse_args()
    if options.rows:
        return print_rows([TABLE])
    build = os.path.abspath(options.build)
    tandrel, unwrap = f"{build}/tandrel", f"{build}/tandrel-unwrap"
    calibrate, synth = f"{build}/tandrel-calibrate", f"{build}/synth-walls"
    work = options.keep or tempfile.mkdtemp(prefix="tandrel-calibration-")
    os.makedirs(work, exist_ok=True)
    width, height = (int(v) for v in options.size.split("x"))
    frequencies = ",".join(str(f) for f in FREQUENCIES)
    common = ["--size", options.size, "--fov", "60", "--frequencies", frequencies]

    def depths(folder, calibration):
        """The step scene's depth at 20 MHz (tandrel) and at 80+100 MHz (tandrel-unwrap)."""
        extra = ["--calibration", calibration] if calibration else []
        run(tandrel, "--channel", "Y", *extra, *[f"steps_20000000_{k}.exr" for k in range(4)],
            "single", "20000000", "npy", cwd=folder)
        run(unwrap, "--format", "npy", "--channel", "Y", "--invalid-if", "none", *extra,
            "80000000", *[f"steps_80000000_{k}.exr" for k in range(4)],
            "100000000", *[f"steps_100000000_{k}.exr" for k in range(4)], "pair", cwd=folder)
        return npy(f"{folder}/single_depth.npy"), npy(f"{folder}/pair_depth.npy")

    def steps_rms(folder, calibration):
        truth = np.fromfile(f"{folder}/steps_range.raw", dtype=np.float32).reshape(height, width)
        return tuple(np.sqrt(np.nanmean((depth - truth) ** 2)) * 1000
                     for depth in depths(folder, calibration))

    # Noise-free: 12 walls over 0.5-5 m, 5 cm offset, 1 cm RMS pattern, 2 cm 4th + 0.5 cm 8th harmonic.
    clean = f"{work}/clean"
    run(synth, *common, "--walls", "12", "--noise", "0", clean, cwd=work)
    run(calibrate, "--fov", "60", "--channel", "Y", "--harmonics", options.harmonics,
        "walls.txt", "fit.exr", cwd=clean)
    before = steps_rms(clean, None)
    after = steps_rms(clean, "fit.exr")
    TABLE.start()
    for k in (0, 1):
        TABLE.row(TABLE.keys[k][0], f"{after[k]:.4f} mm corrected ({before[k]:.2f} mm uncorrected): "
                  f"{mark(after[k] <= 1)}")
    # The step scene of depth edges (a tilted wall, a sphere, two boxes;
    # 4x4 sub-samples a pixel) at 320x240, through the same errors; pixels
    # that are not edge pixels (sub-samples within 10 cm). The reference is
    # the same scene without the camera's errors, so what is left is the
    # calibration's; the distance to the pixels' centres is printed beside.
    scene = f"{work}/scene"
    plain = f"{work}/scene-plain"
    scene_size = ["--size", "320x240", "--fov", "60", "--frequencies", frequencies, "--scene", "steps"]
    run(synth, *scene_size, "--walls", "12", "--noise", "0", scene, cwd=work)
    run(synth, *scene_size, "--walls", "1", "--noise", "0", "--offset", "0", "--pixel-rms", "0",
        "--wiggle", "none", plain, cwd=work)
    run(calibrate, "--fov", "60", "--channel", "Y", "--harmonics", options.harmonics,
        "walls.txt", "fit.exr", cwd=scene)
    inside = np.fromfile(f"{scene}/steps_edge.raw", dtype=np.float32).reshape(240, 320) == 0
    centre = np.fromfile(f"{scene}/steps_range.raw", dtype=np.float32).reshape(240, 320)

    def rms_inside(error):
        return np.sqrt(np.nanmean(error[inside] ** 2)) * 1000

    reference = depths(plain, None)
    raw = depths(scene, None)
    fixed = depths(scene, "fit.exr")
    for k in (0, 1):
        corrected = rms_inside(fixed[k] - reference[k])
        TABLE.row(TABLE.keys[2 + k][0],
                  f"{corrected:.4f} mm ({rms_inside(raw[k] - reference[k]):.2f} mm uncorrected; "
                  f"{rms_inside(fixed[k] - centre):.2f} mm from the pixels' centre depths, "
                  f"{rms_inside(reference[k] - centre):.2f} mm without the errors; "
                  f"{inside.mean() * 100:.1f} % of the pixels not edge pixels): {mark(corrected <= 1)}")
    try:
        correlations = []
        for hertz in FREQUENCIES:
            fitted = offsets_of(f"{clean}/fit.exr", hertz).ravel()
            true = offsets_of(f"{clean}/truth.exr", hertz).ravel()
            correlations.append(np.corrcoef(fitted, true)[0, 1])
        TABLE.row(TABLE.keys[4][0], ", ".join(f"{h // 1000000} MHz {c:.6f}"
                                              for h, c in zip(FREQUENCIES, correlations)) +
                  f": {mark(min(correlations) >= 0.99)}")
    except ImportError:
        TABLE.row(TABLE.keys[4][0], MISSING_READER)

    # Noise 2, 30 walls; the bias checked on fresh noisy walls of the same
    # camera. A bias is an expectation: one noisy capture of a far wall
    # measures it to about 1 mm (its pixels' noise over their count), so
    # each distance is captured FRESH_SEEDS times and the standard error of
    # the mean printed beside it.
    noisy = f"{work}/noisy"
    run(synth, *common, "--walls", "30", "--noise", "2", noisy, cwd=work)
    run(calibrate, "--fov", "60", "--channel", "Y", "--harmonics", options.harmonics,
        "walls.txt", "fit.exr", cwd=noisy)
    try:
        rms = []
        for hertz in FREQUENCIES:
            error = offsets_of(f"{noisy}/fit.exr", hertz) - offsets_of(f"{noisy}/truth.exr", hertz)
            rms.append(np.sqrt(np.mean(error ** 2)) * 150000000.0 / hertz / (2 * np.pi) * 1000)
        TABLE.row(TABLE.keys[5][0], ", ".join(f"{h // 1000000} MHz {r:.2f} mm" for h, r in zip(FREQUENCIES, rms)))
    except ImportError:
        TABLE.row(TABLE.keys[5][0], MISSING_READER)
    per_metre = np.fromfile(f"{noisy}/range_per_metre.raw", dtype=np.float32).reshape(height, width)
    errors = {}  # (hertz, distance) -> the mean error of each fresh capture
    for seed in range(FRESH_SEEDS):
        fresh = f"{work}/fresh{seed}"
        run(synth, *common, "--walls", "12", "--noise", "2", "--noise-seed", str(99 + seed), fresh,
            cwd=work)
        for line in open(f"{fresh}/walls.txt"):
            distance, hertz, *frames = line.split()
            run(tandrel, "--channel", "Y", "--calibration", f"{noisy}/fit.exr", *frames, "wall", hertz,
                "npy", cwd=fresh)
            # A single frequency measures range modulo half its wavelength.
            half_wavelength = 150000000.0 / float(hertz)
            error = np.remainder(npy(f"{fresh}/wall_depth.npy") - float(distance) * per_metre +
                                 half_wavelength / 2, half_wavelength) - half_wavelength / 2
            errors.setdefault((int(hertz), float(distance)), []).append(np.nanmean(error) * 1000)
    worst = {}
    for (hertz, distance), means in sorted(errors.items()):
        bias = float(np.mean(means))
        spread = float(np.std(means, ddof=1) / np.sqrt(len(means)))
        if os.environ.get("CALIBRATION_VERBOSE"):
            print(f"  {hertz} Hz at {distance:.3f} m: bias {bias:+.2f} mm (standard error {spread:.2f})",
                  file=sys.stderr)
        if abs(bias) > abs(worst.get(hertz, (0.0, 0.0, 0.0))[0]):
            worst[hertz] = (bias, spread, distance)
    TABLE.row(TABLE.keys[6][0], ", ".join(f"{h // 1000000} MHz {b:+.2f} mm ± {e:.2f} at {d:.2f} m"
                                          for h, (b, e, d) in sorted(worst.items())) +
              f": {mark(max(abs(b) for b, _, _ in worst.values()) < 2)}")
    TABLE.end()
    if not options.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
