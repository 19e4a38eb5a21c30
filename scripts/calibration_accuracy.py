#!/usr/bin/python3
"""Calibration goals, measured in one run: walls with a known offset, fixed
pattern and wiggling are fitted by tandrel-calibrate, and the fit is checked
on a step scene and on fresh noisy walls of the same camera.

Prints one line per goal with its figure. Usage:
  scripts/calibration_accuracy.py --build build [--size 160x120] [--keep DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

FREQUENCIES = [20000000, 80000000, 100000000]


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--harmonics", default="8")
    parser.add_argument("--keep")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    tandrel, unwrap = f"{build}/tandrel", f"{build}/tandrel-unwrap"
    calibrate, synth = f"{build}/tandrel-calibrate", f"{build}/synth-walls"
    work = options.keep or tempfile.mkdtemp(prefix="tandrel-calibration-")
    os.makedirs(work, exist_ok=True)
    width, height = (int(v) for v in options.size.split("x"))
    frequencies = ",".join(str(f) for f in FREQUENCIES)
    common = ["--size", options.size, "--fov", "60", "--frequencies", frequencies]

    def steps_rms(folder, calibration):
        truth = np.fromfile(f"{folder}/steps_range.raw", dtype=np.float32).reshape(height, width)
        extra = ["--calibration", calibration] if calibration else []
        run(tandrel, "--channel", "Y", *extra, *[f"steps_20000000_{k}.exr" for k in range(4)],
            "single", "20000000", "npy", cwd=folder)
        run(unwrap, "--format", "npy", "--channel", "Y", "--invalid-if", "none", *extra,
            "80000000", *[f"steps_80000000_{k}.exr" for k in range(4)],
            "100000000", *[f"steps_100000000_{k}.exr" for k in range(4)], "pair", cwd=folder)
        single = npy(f"{folder}/single_depth.npy") - truth
        pair = npy(f"{folder}/pair_depth.npy") - truth
        return (np.sqrt(np.nanmean(single ** 2)) * 1000, np.sqrt(np.nanmean(pair ** 2)) * 1000)

    # Noise-free: 12 walls over 0.5-5 m, 5 cm offset, 1 cm RMS pattern, 2 cm 4th + 0.5 cm 8th harmonic.
    clean = f"{work}/clean"
    run(synth, *common, "--walls", "12", "--noise", "0", clean, cwd=work)
    run(calibrate, "--fov", "60", "--channel", "Y", "--harmonics", options.harmonics,
        "walls.txt", "fit.exr", cwd=clean)
    before = steps_rms(clean, None)
    after = steps_rms(clean, "fit.exr")
    print(f"noise-free step scene, depth RMS error at 20 MHz: {before[0]:.2f} mm uncorrected, "
          f"{after[0]:.4f} mm corrected (goal <= 1 mm)")
    print(f"noise-free step scene, depth RMS error at 80+100 MHz: {before[1]:.2f} mm uncorrected, "
          f"{after[1]:.4f} mm corrected (goal <= 1 mm)")
    correlations = []
    try:
        for hertz in FREQUENCIES:
            fitted = offsets_of(f"{clean}/fit.exr", hertz).ravel()
            true = offsets_of(f"{clean}/truth.exr", hertz).ravel()
            correlations.append(np.corrcoef(fitted, true)[0, 1])
        print("fitted per-pixel offsets against the true pattern, correlation: " +
              ", ".join(f"{h // 1000000} MHz {c:.6f}" for h, c in zip(FREQUENCIES, correlations)) +
              " (goal >= 0.99)")
    except ImportError:
        print("per-pixel offset correlation: skipped (python3-openimageio missing; "
              "scripts/install-deps.sh readers)")

    # Noise 2, 30 walls; the bias checked on 12 fresh noisy walls of the same camera.
    noisy = f"{work}/noisy"
    fresh = f"{work}/fresh"
    run(synth, *common, "--walls", "30", "--noise", "2", noisy, cwd=work)
    run(synth, *common, "--walls", "12", "--noise", "2", "--noise-seed", "99", fresh, cwd=work)
    run(calibrate, "--fov", "60", "--channel", "Y", "--harmonics", options.harmonics,
        "walls.txt", f"{fresh}/fit.exr", cwd=noisy)
    per_metre = np.fromfile(f"{fresh}/range_per_metre.raw", dtype=np.float32).reshape(height, width)
    worst = {}
    for line in open(f"{fresh}/walls.txt"):
        distance, hertz, *frames = line.split()
        run(tandrel, "--channel", "Y", "--calibration", "fit.exr", *frames, "wall", hertz, "npy", cwd=fresh)
        # A single frequency measures range modulo half its wavelength.
        half_wavelength = 150000000.0 / float(hertz)
        error = np.remainder(npy(f"{fresh}/wall_depth.npy") - float(distance) * per_metre + half_wavelength / 2,
                             half_wavelength) - half_wavelength / 2
        bias = np.nanmean(error) * 1000
        if os.environ.get("CALIBRATION_VERBOSE"):
            print(f"  {hertz} Hz at {float(distance):.3f} m: bias {bias:+.2f} mm")
        worst[hertz] = max(worst.get(hertz, 0.0), abs(bias))
    print("noise 2, 30 walls: largest corrected bias over 0.5-5 m on fresh walls: " +
          ", ".join(f"{int(h) // 1000000} MHz {b:.2f} mm" for h, b in worst.items()) + " (goal < 2 mm)")
    if not options.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
