#!/usr/bin/env python3
"""Every recipe of the README, run as written, in order, in one fresh folder.

The recipes are the `### ` sections under `## Recipes` in README.md; each
section's fenced `sh` blocks run in bash, its `python` blocks in Debian's
interpreter, with the programs, synth-frames and synth-walls first on PATH.
After each section its outputs are read back with numpy, OpenImageIO and
Open3D and checked against the truth the synthetic frames carry. Every
recipe has a check here and every check a recipe, so a recipe cannot be
added, renamed or dropped without this test knowing. A command that fails is
a failure, except in the recording recipe, whose batch must report the one
exposure this test damages (status 2) and convert the rest.

usage: readme_recipes_test.py (binaries from TANDREL_BINARY, ..., SYNTH_WALLS_BINARY;
the module's environment from TANDREL_PYTHON_ENVIRONMENT, entries joined by '|')
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

README = Path(__file__).resolve().parent.parent / "README.md"
PROGRAMS = ["TANDREL", "TANDREL_UNWRAP", "TANDREL_CLOUD", "TANDREL_CALIBRATE", "TANDREL_BATCH",
            "TANDREL_REPORT", "SYNTH_FRAMES", "SYNTH_WALLS"]
WIDTH, HEIGHT = 320, 240
TAKES = [f"take{i}" for i in range(1, 6)]
DAMAGED = "take3"


def fail(message):
    print("readme_recipes_test: " + message, file=sys.stderr)
    sys.exit(1)


def recipes():
    """[(title, [(language, code), ...]), ...] in the README's order."""
    text = README.read_text()
    found = re.search(r"^## Recipes\n(.*?)(?=^## )", text, re.S | re.M)
    if not found:
        fail("README.md has no '## Recipes' section")
    sections = re.split(r"^### (.+)\n", found.group(1), flags=re.M)[1:]
    result = []
    for title, body in zip(sections[::2], sections[1::2]):
        blocks = re.findall(r"^```(\w+)\n(.*?)^```", body, re.S | re.M)
        if not blocks or any(language not in ("sh", "python") for language, _ in blocks):
            fail(f"recipe '{title}': its blocks must be sh or python, found {[b[0] for b in blocks]}")
        result.append((title, blocks))
    return result


class Runner:
    def __init__(self, folder):
        self.folder = folder
        bin_dir = folder / ".bin"
        bin_dir.mkdir()
        for program in PROGRAMS:
            binary = Path(os.environ[program + "_BINARY"])
            (bin_dir / binary.name).symlink_to(binary)
        # The recipes' python3 is Debian's, whose numpy and Open3D the tests use.
        (bin_dir / "python3").symlink_to(sys.executable)
        self.environment = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        self.python_environment = dict(self.environment)
        for entry in filter(None, os.environ.get("TANDREL_PYTHON_ENVIRONMENT", "").split("|")):
            name, _, value = entry.partition("=")
            self.python_environment[name] = value

    def run(self, title, language, code):
        """The block's output; every command that failed, as (line, status)."""
        if language == "python":
            result = subprocess.run([sys.executable, "-c", code], cwd=self.folder, capture_output=True,
                                    text=True, env=self.python_environment)
            failures = [(0, result.returncode)] if result.returncode else []
        else:
            script = self.folder / ".recipe.sh"
            script.write_text(code)
            failed = self.folder / ".failed"
            failed.write_text("")
            result = subprocess.run(
                ["bash", "-c", f'trap \'echo "$LINENO $?" >> "{failed}"\' ERR; . "{script}"'],
                cwd=self.folder, capture_output=True, text=True, env=self.environment)
            failures = [tuple(map(int, line.split())) for line in failed.read_text().splitlines()]
            if result.returncode and not failures:
                failures = [(0, result.returncode)]
        return result, failures


def load_raw(path, shape=(HEIGHT, WIDTH)):
    return np.fromfile(path, dtype="<f4").reshape(shape).astype(np.float64)


def read_image(path):
    import OpenImageIO as oiio
    image = oiio.ImageInput.open(str(path))
    if image is None:
        fail(f"OpenImageIO cannot open {path}: {oiio.geterror()}")
    layout = image.spec()
    pixels = image.read_image(oiio.UNKNOWN)
    image.close()
    return layout, np.asarray(pixels)[:, :, 0]


def check_frames(folder, output):
    for name in ["shot", "rec/" + TAKES[0]]:
        for k in range(4):
            if not (folder / f"{name}_{k}.exr").is_file():
                fail(f"no {name}_{k}.exr")
    for name, hertz in (("pair", (80000000, 100000000)), ("triple", (16000000, 80000000, 120000000))):
        for f in hertz:
            if not (folder / f"{name}_f{f}_3.exr").is_file():
                fail(f"no {name}_f{f}_3.exr")
    if load_raw(folder / "shot_truth.raw").shape != (HEIGHT, WIDTH):
        fail("shot_truth.raw is not the frame's size")
    if len((folder / "walls/walls.txt").read_text().splitlines()) < 3:
        fail("walls/walls.txt lists fewer than 3 captures")


def ray_z():
    """The z component of each pixel's unit ray for synth-frames' camera (--fov 60 across the width)."""
    focal = WIDTH / 2 / np.tan(np.radians(30))
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    x, y = (u - (WIDTH - 1) / 2) / focal, (v - (HEIGHT - 1) / 2) / focal
    return 1 / np.sqrt(x * x + y * y + 1)


def check_millimetres(folder, output):
    import OpenImageIO as oiio
    radial = load_raw(folder / "shot_truth.raw") * 1000
    layout, png = read_image(folder / "maps/shot_zdepth.png")
    if layout.format.basetype != oiio.UINT16:
        fail(f"maps/shot_zdepth.png is {layout.format}, not 16-bit")
    depth, zdepth = (np.load(folder / f"maps/shot_{word}.npy") for word in ("depth", "zdepth"))
    for name, values in (("depth", depth), ("zdepth", zdepth)):
        if values.dtype != np.float32 or values.shape != (HEIGHT, WIDTH):
            fail(f"maps/shot_{name}.npy: {values.dtype} {values.shape}")
    # The depth is the range along each ray, the z-depth its part along the axis.
    if np.abs(depth - radial).max() > 0.05:
        fail(f"the radial depth is off the true range by {np.abs(depth - radial).max():.3f} mm")
    if np.abs(zdepth - radial * ray_z()).max() > 0.05:
        fail(f"the z-depth is off the true one by {np.abs(zdepth - radial * ray_z()).max():.3f} mm")
    if not np.array_equal(png.astype(np.float64), np.floor(zdepth.astype(np.float64))):
        fail("the 16-bit PNG is not the npy z-depth cut to whole millimetres")
    if sorted(p.name for p in (folder / "maps").glob("shot_*.png")) != ["shot_zdepth.png"]:
        fail("--maps zdepth wrote other maps too")


def check_unwrapping(folder, output):
    for name, joint_range in (("pair", 7.5), ("triple", 18.75)):
        truth = load_raw(folder / f"{name}_truth.raw")
        depth = np.load(folder / f"maps/{name}_depth.npy").astype(np.float64)
        valid = np.load(folder / f"maps/{name}_valid.npy") == 1
        if valid.mean() < 0.95:
            fail(f"{name}: only {valid.mean():.1%} valid")
        error = np.abs(depth[valid] - truth[valid])
        if error.max() > 1e-3:
            fail(f"{name}: unwrapped depth {error.max():.4f} m off the truth")
        if name == "triple" and truth.max() <= 7.5:
            fail("the three-frequency scene does not reach beyond 7.5 m")
        if truth.max() >= joint_range:
            fail(f"{name}: the scene leaves the joint range")


def check_cloud(folder, output):
    import open3d as o3d
    if "PointCloud with 76800 points" not in output:
        fail(f"Open3D did not print the cloud: {output!r}")
    cloud = o3d.t.io.read_point_cloud(str(folder / "maps/shot.ply"))
    points = cloud.point.positions.numpy().astype(np.float64)
    amplitude = cloud.point.amplitude.numpy().ravel()
    _, depth = read_image(folder / "maps/shot_depth.exr")
    _, z = read_image(folder / "maps/shot_z.exr")
    _, amp = read_image(folder / "maps/shot_amp.exr")
    radial = np.linalg.norm(points, axis=1)
    if np.abs(radial / depth.ravel() - 1).max() > 1e-5:
        fail("the points do not lie at the radial depth")
    if np.abs(points[:, 2] / z.ravel() - 1).max() > 1e-6:
        fail("the z-depth map is not the points' z")
    if not np.array_equal(amplitude, amp.ravel()):
        fail("the points do not carry the amplitude map")


def damage_recording(folder):
    cut = folder / f"rec/{DAMAGED}_2.exr"
    cut.write_bytes(cut.read_bytes()[:300])


def check_recording(folder, output):
    for take in TAKES:
        for path in (folder / f"rec-maps/{take}_depth.exr", folder / f"rec-maps/{take}.ply"):
            if path.exists() != (take != DAMAGED):
                fail(f"{path.name}: exists {path.exists()}")
    records = [json.loads(line) for line in (folder / "log/rec.jsonl").read_text().splitlines()]
    failed = [r for r in records if r["status"] == "failed"]
    if len(failed) != 1 or DAMAGED not in failed[0]["error"]:
        fail(f"the log's failed items: {failed}")
    if f"{len(TAKES) - 1} done" not in output:
        fail(f"the summary does not count {len(TAKES) - 1} done:\n{output}")
    if not (folder / "report.html").is_file() or len(list((folder / "report_files").glob("*.png"))) < 4:
        fail("no report page with a thumbnail per converted exposure")


def check_python(folder, output):
    if "['int', 'amp', 'phase', 'depth']" not in output:
        fail(f"the module's maps: {output!r}")
    same = np.load(folder / "maps/shot_depth_python.npy")
    if same.tobytes() != np.load(folder / "maps/shot_depth.npy").tobytes():
        fail("the module's depth is not tandrel's, bit for bit")
    words = ["int", "amp", "depth", "residual", "valid", "confidence", "sigma", "flags"]
    for word in words:
        if (folder / f"maps/pair_python_{word}.npy").read_bytes() != \
                (folder / f"maps/pair_{word}.npy").read_bytes():
            fail(f"the module's unwrapped {word} is not tandrel-unwrap's file, byte for byte")


def check_calibration(folder, output):
    for name in ("camera.exr", "camera_report.txt", "camera_report.png"):
        if not (folder / name).is_file():
            fail(f"tandrel-calibrate wrote no {name}")
    shape = np.load(folder / "maps/steps_depth.npy").shape
    truth = load_raw(folder / "walls/steps_range.raw", shape)
    frames = [f"walls/steps_20000000_{k}.exr" for k in range(4)]
    subprocess.run([os.environ["TANDREL_BINARY"], "--channel", "Y", "--maps", "depth", *frames,
                    "maps/uncorrected", "20e6", "npy"], cwd=folder, check=True)
    rms = {name: np.sqrt(np.nanmean((np.load(folder / f"maps/{name}_depth.npy") - truth) ** 2))
           for name in ("steps", "uncorrected")}
    if rms["steps"] > 1e-3 or rms["uncorrected"] < 1e-2:
        fail(f"depth RMS with the calibration {rms['steps']:.5f} m, without {rms['uncorrected']:.5f} m")


def check_trust(folder, output):
    if "of the pixels to believe" not in output:
        fail(f"no line on the pixels to believe: {output!r}")
    flags = np.load(folder / "maps/trust_flags.npy")
    valid = np.load(folder / "maps/trust_valid.npy")
    sigma = np.load(folder / "maps/trust_sigma.npy")
    if not np.array_equal(valid == 1, flags == 0) or not set(np.unique(valid)) <= {0, 1}:
        fail("_valid is not 1 exactly where no flag is set")
    if not (np.isfinite(sigma).all() and (sigma >= 0).all()):
        fail("the sigma map is not a finite standard deviation")


# title: (prepare the folder, check the outputs, the commands expected to fail as {line: status})
CHECKS = {
    "Frames to try the recipes on": (None, check_frames, {}),
    "One exposure to depth in millimetres": (None, check_millimetres, {}),
    "Two and three frequencies": (None, check_unwrapping, {}),
    "A point cloud into Open3D": (None, check_cloud, {}),
    "A whole recording, with a report": (damage_recording, check_recording, {1: 2}),
    "The same from Python": (None, check_python, {}),
    "Calibrate a camera and apply it": (None, check_calibration, {}),
    "Which pixels to believe": (None, check_trust, {}),
}


def main():
    found = recipes()
    titles = [title for title, _ in found]
    if sorted(titles) != sorted(CHECKS):
        fail(f"recipes without a check: {sorted(set(titles) - set(CHECKS))}; "
             f"checks without a recipe: {sorted(set(CHECKS) - set(titles))}")
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        runner = Runner(folder)
        for title, blocks in found:
            prepare, check, expected = CHECKS[title]
            if prepare:
                prepare(folder)
            output = ""
            for language, code in blocks:
                result, failures = runner.run(title, language, code)
                output += result.stdout + result.stderr
                if dict(failures) != expected:
                    fail(f"'{title}': failed commands (line, status) {failures}, expected "
                         f"{sorted(expected.items())}\n{result.stdout}{result.stderr}")
            check(folder, output)
            if title == "A whole recording, with a report":
                # The same commands again: what is done is skipped, the damaged one fails again.
                log = folder / "log/rec.jsonl"
                before = len(log.read_text().splitlines())
                for language, code in blocks:
                    runner.run(title, language, code)
                again = [json.loads(line)["status"] for line in log.read_text().splitlines()[before:]]
                if sorted(again) != sorted(["skipped"] * (len(TAKES) - 1) + ["failed"]):
                    fail(f"a second run of the recording: {again}")
    print(f"readme_recipes_test: {len(found)} recipes ran as written")


if __name__ == "__main__":
    main()
