#!/usr/bin/python3
"""tandrel over frames in the formats cameras write, at three or more shifts.

The frames are written by OpenImageIO and numpy, not by tandrel; every format
holding the same whole numbers must give the maps of the OpenEXR frames bit
for bit, four shifts in any order the default's, and bad input one error line
with nothing written.
"""
import os
import pathlib
import struct
import subprocess
import tempfile
import unittest
import zlib

import numpy as np
import OpenImageIO as oiio

TANDREL = os.environ["TANDREL_BINARY"]
UNWRAP = os.environ["TANDREL_UNWRAP_BINARY"]
SYNTH = os.environ["SYNTH_FRAMES_BINARY"]
BATCH = os.environ["TANDREL_BATCH_BINARY"]
# Hostile frames run under an address-space cap; under AddressSanitizer, whose
# shadow memory does not fit one, under the sanitizer's own memory limit.
MEMORY_CAP = [] if os.environ.get("TANDREL_SANITIZED") == "1" else ["prlimit", "--as=3000000000"]
WIDTH, HEIGHT = 38, 21  # even, for packed 12-bit rows
MAPS = ("int", "amp", "phase", "depth")


def write_image(path, values, pixel_type, channels=("R",)):
    layout = oiio.ImageSpec(WIDTH, HEIGHT, len(channels), pixel_type)
    layout.channelnames = channels
    out = oiio.ImageOutput.create(path)
    if out is None or not out.open(path, layout):
        raise RuntimeError(f"cannot write {path}: {oiio.geterror()}")
    if not out.write_image(values.reshape(HEIGHT, WIDTH, len(channels))):
        raise RuntimeError(f"cannot write {path}: {out.geterror()}")
    out.close()


def pack_u12(values, stride):
    """MIPI CSI-2 RAW12: byte0 P0[11:4], byte1 P1[11:4], byte2 P1[3:0]<<4 | P0[3:0]."""
    v = values.astype(np.uint16)
    p0, p1 = v[:, 0::2], v[:, 1::2]
    packed = np.stack([p0 >> 4, p1 >> 4, ((p1 & 15) << 4) | (p0 & 15)], axis=2)
    rows = packed.reshape(HEIGHT, WIDTH * 3 // 2).astype(np.uint8)
    padded = np.zeros((HEIGHT, stride), np.uint8)
    padded[:, : rows.shape[1]] = rows
    return padded.tobytes()


def scene_frames(shifts, top=4095):
    """Whole-number samples of a scene, 0..top."""
    rng = np.random.default_rng(len(shifts))
    phase = rng.uniform(-np.pi, np.pi, (HEIGHT, WIDTH))
    amplitude = rng.uniform(0.1, 0.45, (HEIGHT, WIDTH)) * top
    return [np.round(top / 2 + amplitude * np.cos(phase + np.radians(s))) for s in shifts]


class Run:
    def __init__(self, directory):
        self.directory = directory

    def __call__(self, *args):
        return subprocess.run([TANDREL, *map(str, args)], cwd=self.directory,
                              capture_output=True, text=True, timeout=60)

    def maps(self, base):
        return [pathlib.Path(self.directory, f"{base}_{m}.raw").read_bytes() for m in MAPS]


class FrameFormats(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.dir = self.temporary.name
        self.run = Run(self.dir)

    def tearDown(self):
        self.temporary.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def converted(self, options, frames, base):
        done = self.run(*options, *frames, base, "80e6", "raw")
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.run.maps(base)

    def test_every_format_gives_the_maps_of_openexr_frames(self):
        for shifts in ([0, 90, 180, 270], [0, 120, 240], [0, 100, 230], list(range(0, 360, 45))):
            with self.subTest(shifts=shifts):
                n = len(shifts)
                phases = ["--phases", ",".join(map(str, shifts))]
                frames = scene_frames(shifts)
                names = {}
                for k, f in enumerate(frames):
                    f32 = f.astype(np.float32)
                    write_image(self.path(f"e{k}.exr"), f32, oiio.FLOAT)
                    write_image(self.path(f"p{k}.png"), f.astype(np.uint16), oiio.UINT16)
                    write_image(self.path(f"t{k}.tif"), f.astype(np.uint16), oiio.UINT16)
                    write_image(self.path(f"s{k}.tif"), f.astype(np.int16), oiio.INT16)
                    write_image(self.path(f"ft{k}.tif"), f32, oiio.FLOAT)
                    np.save(self.path(f"n{k}.npy"), f32)
                    np.save(self.path(f"u{k}.npy"), f.astype(np.uint16))
                    np.save(self.path(f"i{k}.npy"), f.astype(">i4"))
                    f.astype("<u2").tofile(self.path(f"l{k}.raw"))
                    f.astype(">u2").tofile(self.path(f"b{k}.raw"))
                    pathlib.Path(self.path(f"q{k}.raw")).write_bytes(pack_u12(f, 64))
                np.save(self.path("stack.npy"), np.stack(frames).astype(np.uint16))
                channels = tuple(f"phase{k}" for k in range(n))
                write_image(self.path("stack.exr"),
                            np.stack(frames, axis=2).astype(np.float32), oiio.FLOAT, channels)
                size = ["--size", f"{WIDTH}x{HEIGHT}"]
                expected = self.converted(phases, [f"e{k}.exr" for k in range(n)], "exr")
                cases = {
                    "png": ([], "p{}.png"), "tif16": ([], "t{}.tif"), "tif-signed": ([], "s{}.tif"),
                    "tif-float": ([], "ft{}.tif"), "npy": ([], "n{}.npy"), "npy-u16": ([], "u{}.npy"),
                    "npy-big-i32": ([], "i{}.npy"),
                    "u16": (size + ["--sample", "u16"], "l{}.raw"),
                    "u16be": (size + ["--sample", "u16be"], "b{}.raw"),
                    "u12p": (size + ["--sample", "u12p", "--stride", "64"], "q{}.raw"),
                }
                for name, (options, pattern) in cases.items():
                    got = self.converted(phases + options, [pattern.format(k) for k in range(n)],
                                         name)
                    self.assertEqual(got, expected, name)
                self.assertEqual(self.converted(phases + ["--stacked"], ["stack.npy"], "st"),
                                 expected)
                self.assertEqual(
                    self.converted(phases + ["--stacked", "--phase-channels", ",".join(channels)],
                                   ["stack.exr"], "se"), expected)

    def test_four_shifts_in_any_order_are_the_default(self):
        frames = scene_frames([0, 90, 180, 270])
        for k, f in enumerate(frames):
            write_image(self.path(f"e{k}.exr"), f.astype(np.float32), oiio.FLOAT)
        default = self.converted([], [f"e{k}.exr" for k in range(4)], "default")
        self.assertEqual(self.converted(["--phases", "0,90,180,270"],
                                        [f"e{k}.exr" for k in range(4)], "explicit"), default)
        self.assertEqual(self.converted(["--phases", "270,90,0,180"],
                                        ["e3.exr", "e1.exr", "e0.exr", "e2.exr"], "permuted"),
                         default)
        # Eight-bit samples: PNG and TIFF alike.
        small = scene_frames([0, 90, 180, 270], top=255)
        for k, f in enumerate(small):
            write_image(self.path(f"e8_{k}.exr"), f.astype(np.float32), oiio.FLOAT)
            write_image(self.path(f"p8_{k}.png"), f.astype(np.uint8), oiio.UINT8)
            write_image(self.path(f"t8_{k}.tif"), f.astype(np.uint8), oiio.UINT8)
        eight = self.converted([], [f"e8_{k}.exr" for k in range(4)], "e8")
        self.assertEqual(self.converted([], [f"p8_{k}.png" for k in range(4)], "p8"), eight)
        self.assertEqual(self.converted([], [f"t8_{k}.tif" for k in range(4)], "t8"), eight)

    def test_three_phases_without_a_noise_model(self):
        for k, f in enumerate(scene_frames([0, 120, 240])):
            np.save(self.path(f"n{k}.npy"), f.astype(np.float32))
        frames = [f"n{k}.npy" for k in range(3)]
        done = self.run("--phases", "0,120,240", "--maps", "depth,flags", *frames, "o")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("--noise-model", done.stderr)
        self.assertIn("motion", done.stderr)
        # With the noise known, motion still cannot be judged: said once.
        done = self.run("--phases", "0,120,240", "--maps", "depth,flags", "--noise-model", "2,0",
                        *frames, "f", "80e6", "npy")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("motion is not flagged", done.stderr)
        self.assertFalse(np.any(np.load(self.path("f_flags.npy")).astype(int) & 256))
        done = self.run("--phases", "0,120,240", "--maps", "depth,sigma", "--noise-model", "2,0.5",
                        *frames, "m", "80e6", "npy")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        sigma = np.load(self.path("m_sigma.npy"))
        self.assertTrue(np.all(np.isfinite(sigma)) and np.all(sigma > 0))

    def test_bad_input_is_one_line_and_nothing_written(self):
        for k, f in enumerate(scene_frames([0, 120, 240])):
            np.save(self.path(f"n{k}.npy"), f.astype(np.float32))
            f.astype("<u2").tofile(self.path(f"l{k}.raw"))
        np.save(self.path("stack.npy"), np.zeros((4, HEIGHT, WIDTH), np.uint16))
        write_image(self.path("colour.png"), np.zeros((HEIGHT, WIDTH, 3), np.uint16), oiio.UINT16,
                    ("R", "G", "B"))
        # Headers that declare far more than their files hold.
        header = b"{'descr': '<u2', 'fortran_order': False, 'shape': (100000, 100000), }"
        header += b" " * (63 - (10 + len(header)) % 64) + b"\n"
        pathlib.Path(self.path("huge.npy")).write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) +
                                                         header + b"\0" * 64)
        ihdr = struct.pack(">IIBBBBB", 60000, 60000, 16, 0, 0, 0, 0)
        chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                    struct.pack(">I", zlib.crc32(kind + data)))
        pathlib.Path(self.path("huge.png")).write_bytes(
            b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) +
            chunk(b"IEND", b""))
        three = ["n0.npy", "n1.npy", "n2.npy"]
        raws = ["l0.raw", "l1.raw", "l2.raw"]
        cases = [
            (["--phases", "0,180"] + three[:2], 1, "--phases"),
            (["--phases", "0,x,240"] + three, 1, "not a number"),
            (["--phases", "0,120,120"] + three, 1, "same phase"),
            (["--phases", "0,10,20"] + three, 1, "phase noise"),
            (["--phases", "0,120,240"] + three[:2], 1, "3 frames"),
            (["--phases", "0,120,240", "--maps", "sigma"] + three, 1, "--noise-model"),
            (["--phases", "0,120,240"] + raws, 1, "--size"),
            (["--phases", "0,120,240", "--size", "10x10", "--sample", "u16"] + raws, 2, "l0.raw"),
            (["--phases", "0,120,240", "--size", "37x21", "--sample", "u12p"] + raws, 1, "even"),
            (["--phases", "0,120,240", "--stacked", "stack.npy"], 2, "4 frames"),
            (["--stacked", "--phases", "0,120,240", "--phase-channels", "a,b", "n0.npy"], 1,
             "2 channels"),
            (["colour.png", "colour.png", "colour.png", "colour.png"], 2, "grey"),
            (["--phases", "0,120,240", "huge.npy", "n1.npy", "n2.npy"], 2, "huge.npy"),
            (["--phases", "0,120,240", "huge.png", "n1.npy", "n2.npy"], 2, "huge.png"),
        ]
        for arguments, status, reason in cases:
            with self.subTest(arguments=arguments):
                done = subprocess.run([*MEMORY_CAP, TANDREL, *arguments, "out"], cwd=self.dir,
                                      capture_output=True, text=True, timeout=60,
                                      env=dict(os.environ, ASAN_OPTIONS="hard_rss_limit_mb=3000"))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("out")])


class UnwrapPhases(unittest.TestCase):
    """tandrel-unwrap over synth-frames' step scene at 80, 16 and 120 MHz."""

    FREQUENCIES = (80_000_000, 16_000_000, 120_000_000)

    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.dir = self.temporary.name

    def tearDown(self):
        self.temporary.cleanup()

    def synth(self, name, shifts, frame_format="exr"):
        subprocess.run([SYNTH, "--scene", "steps", "--type", "float", "--channels", "r", "--size", "64x48",
                        "--frequencies", ",".join(map(str, self.FREQUENCIES)), "--phases", shifts,
                        "--format", frame_format, "--truth-out", os.path.join(self.dir, name + "_t"),
                        os.path.join(self.dir, name)], check=True)

    def unwrap(self, *arguments):
        return subprocess.run([UNWRAP, *map(str, arguments)], cwd=self.dir, capture_output=True, text=True,
                              timeout=60)

    def group(self, name, frequency, count, extension="exr"):
        return [frequency] + [f"{name}_f{frequency}_{k}.{extension}" for k in range(count)]

    def depth(self, base):
        return np.fromfile(os.path.join(self.dir, base + "_depth.raw"), "<f4")

    def test_three_phases_unwrap_as_four(self):
        self.synth("four", "0,90,180,270")
        self.synth("three", "0,120,240")
        self.synth("mixed", "0,100,230,300", "npy")
        # The multipath correction, which needs the noise that three frames
        # do not give, is left out of the comparison.
        done = self.unwrap("--format", "raw", "--invalid-if", "none", "--multipath", "off",
                           *sum((self.group("four", f, 4) for f in self.FREQUENCIES), []), "o4")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = self.unwrap("--format", "raw", "--invalid-if", "none", "--phases", "0,120,240",
                           *sum((self.group("three", f, 3) for f in self.FREQUENCIES), []), "o3")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The noise of three frames is unknown: one warning, no confidence or sigma map.
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("--noise-model", done.stderr)
        names = os.listdir(self.dir)
        self.assertIn("o3_residual.raw", names)
        self.assertNotIn("o3_confidence.raw", names)
        self.assertIn("o4_confidence.raw", names)
        edge = (np.fromfile(os.path.join(self.dir, "four_t_max.raw"), "<f4")
                - np.fromfile(os.path.join(self.dir, "four_t_min.raw"), "<f4")) > 0.1
        four, three = self.depth("o4"), self.depth("o3")
        plain = ~edge & np.isfinite(four)
        self.assertGreater(plain.sum(), 1000)
        np.testing.assert_allclose(three[plain], four[plain], rtol=1e-5)
        # One list per frequency, frames of another format for one of them,
        # and four-phase frames in another order.
        done = self.unwrap("--format", "raw", "--invalid-if", "none", "--phases", "0,120,240", "--phases", "0,100,230,300",
                           "--phases", "270,180,90,0", *self.group("three", 80_000_000, 3),
                           *self.group("mixed", 16_000_000, 4, "npy"),
                           120_000_000, *[f"four_f120000000_{k}.exr" for k in (3, 2, 1, 0)], "om")
        self.assertEqual(done.returncode, 0, done.stderr)
        np.testing.assert_allclose(self.depth("om")[plain], four[plain], rtol=1e-5)

    def test_three_phases_flag_motion_across_the_exposures(self):
        # A box 6 pixels to the right in the second exposure: the strips it
        # swept disagree between the two; with three phases only that test
        # applies, and only with the noise known.
        y, x = np.mgrid[0:60, 0:80]
        pair = (80_000_000, 100_000_000)
        for i, (hertz, shift) in enumerate(zip(pair, (0, 6))):
            box = (x >= 30 + shift) & (x < 50 + shift) & (y > 20) & (y < 40)
            depth = np.where(box, 1.6, 2.0 + 0.01 * x)
            amplitude = 400 * np.where(box, 0.9, 0.6) / depth ** 2
            noise = np.random.default_rng(i)
            for k, shift_degrees in enumerate((0, 120, 240)):
                sample = 50 + amplitude + amplitude * np.cos(4 * np.pi * hertz * depth / 3e8 +
                                                             np.radians(shift_degrees))
                np.save(os.path.join(self.dir, f"m{i}_{k}.npy"),
                        (sample + noise.normal(0, 2, sample.shape)).astype(np.float32))
        groups = []
        for i, hertz in enumerate(pair):
            groups += [hertz] + [f"m{i}_{k}.npy" for k in range(3)]
        done = self.unwrap("--phases", "0,120,240", "--noise-model", "2,0", "--format", "npy",
                           *groups, "moved")
        self.assertEqual(done.returncode, 0, done.stderr)
        moved = (np.load(os.path.join(self.dir, "moved_flags.npy")).astype(int) & 256) != 0
        self.assertTrue(moved[21:40, 30:36].all() and moved[21:40, 50:56].all())
        self.assertLess(moved[:, :25].mean(), 0.01)
        done = self.unwrap("--phases", "0,120,240", "--format", "npy", *groups, "unknown")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("motion", done.stderr)

    def test_batch_patterns_take_the_shifts_and_the_format(self):
        for folder in ("rec", "one"):
            os.mkdir(os.path.join(self.dir, folder))
        self.synth("rec/a", "0,120,240", "png16")
        self.synth("rec/b", "0,120,240", "png16")
        subprocess.run([SYNTH, "--scene", "steps", "--type", "float", "--channels", "r", "--size", "64x48",
                        "--phases", "0,120,240", "--format", "u12p", os.path.join(self.dir, "one/c")], check=True)
        run = lambda *arguments: subprocess.run([BATCH, "--no-sync", *arguments], cwd=self.dir,
                                                capture_output=True, text=True, timeout=120)
        done = run("--pattern", "rec/*_f{hz}_0.png", "--phases", "0,120,240", "--format", "raw", "--out", "maps")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run("--pattern", "one/*_0.raw", "--phases", "0,120,240", "--size", "64x48", "--sample", "u12p",
                   "--format", "raw", "--out", "single")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The items' maps are those of the programs run by hand.
        for name in ("a", "b"):
            direct = self.unwrap("--format", "raw", "--phases", "0,120,240",
                                 *sum((self.group(f"rec/{name}", f, 3, "png") for f in self.FREQUENCIES), []),
                                 f"{name}_direct")
            self.assertEqual(direct.returncode, 0, direct.stderr)
            self.assertEqual(pathlib.Path(self.dir, f"maps/{name}_depth.raw").read_bytes(),
                             pathlib.Path(self.dir, f"{name}_direct_depth.raw").read_bytes())
        direct = subprocess.run([TANDREL, "--phases", "0,120,240", "--size", "64x48", "--sample", "u12p",
                                 *[f"one/c_{k}.raw" for k in range(3)], "c_direct", "20e6", "raw"], cwd=self.dir,
                                capture_output=True, text=True)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual(pathlib.Path(self.dir, "single/c_depth.raw").read_bytes(),
                         pathlib.Path(self.dir, "c_direct_depth.raw").read_bytes())

    def test_bad_groups_are_one_line(self):
        three = self.group("a", 80_000_000, 3) + self.group("a", 16_000_000, 3)
        cases = [
            (["--phases", "0,120,240", *three[:-1], "out"], "--phases", "2 or 3 groups of FREQ and 3 frames"),
            (["--phases", "0,120,240", "--phases", "0,90,180,270", *three, "out"], "--phases",
             "FREQ and 3 frames, FREQ and 4 frames"),
            (["--phases", "0,120,240", "--maps", "depth,confidence", *three, "out"], "--maps", "--noise-model"),
            (["--phases", "0,120", *three, "out"], "--phases", "at least three"),
        ]
        for arguments, subject, reason in cases:
            with self.subTest(arguments=arguments):
                done = self.unwrap(*arguments)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(f"tandrel-unwrap: {subject}: ", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
