#!/usr/bin/python3
"""tandrel-unwrap's maps read back by numpy and OpenImageIO.

synth-frames writes one scene at 80 and 100 MHz with its true depth;
tandrel-unwrap writes npy and exr sets. numpy checks the depth against the
truth and the validity map's values; OpenImageIO reads the EXR maps'
self-description (map word and unit) and the same values as the npy set.
A missing reader is an error, never a skip.
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

UNWRAP = os.environ["TANDREL_UNWRAP_BINARY"]
SYNTH = os.environ["SYNTH_FRAMES_BINARY"]
WIDTH, HEIGHT = 33, 21
FREQUENCIES = (80000000, 100000000)
MAPS = {"int": ("intensity", ""), "amp": ("amplitude", ""), "depth": ("depth", "mm"),
        "residual": ("residual", "mm"), "valid": ("valid", ""), "confidence": ("confidence", ""),
        "sigma": ("sigma", "mm"), "flags": ("flags", "")}
FLYING = 32  # the flag bit of a mixed pixel at a depth edge


class UnwrapOutsideReaders(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = lambda name: os.path.join(self.dir.name, name)
        subprocess.run([SYNTH, "--size", f"{WIDTH}x{HEIGHT}", "--frequencies",
                        ",".join(map(str, FREQUENCIES)), "--depth-out", self.path("truth.raw"),
                        self.path("scene")], check=True)
        self.groups = []
        for f in FREQUENCIES:
            self.groups += [str(f)] + [self.path(f"scene_f{f}_{k}.exr") for k in range(4)]

    def tearDown(self):
        self.dir.cleanup()

    def unwrap(self, fmt, out):
        subprocess.run([UNWRAP, "--format", fmt, "--depth-unit", "mm", *self.groups, self.path(out)],
                       check=True)

    def test_numpy_and_openimageio_read_the_set(self):
        self.unwrap("npy", "a")
        self.unwrap("exr", "b")
        truth = np.fromfile(self.path("truth.raw"), dtype="<f4").reshape(HEIGHT, WIDTH)
        depth = np.load(self.path("a_depth.npy"))
        self.assertEqual(depth.shape, (HEIGHT, WIDTH))
        self.assertGreater(truth.max(), 1.875, "the scene reaches past each frequency's range")
        # Noise-free: only pixels at the sphere's rim, where the depth leaps,
        # read as flying and are dropped; every other pixel is the truth.
        flags = np.load(self.path("a_flags.npy"))
        valid = np.load(self.path("a_valid.npy"))
        self.assertTrue(np.isin(flags, [0, FLYING]).all())
        np.testing.assert_array_equal(valid, (flags == 0).astype(np.float32))
        self.assertLess((flags != 0).mean(), 0.1)  # the rim of a sphere in a small frame
        np.testing.assert_allclose(depth[valid == 1], truth[valid == 1] * 1000.0, atol=0.1)
        self.assertTrue(np.isnan(depth[valid == 0]).all())
        np.testing.assert_array_equal(np.load(self.path("a_confidence.npy")), 1.0)
        for suffix, (word, unit) in MAPS.items():
            with self.subTest(map=suffix):
                image = oiio.ImageInput.open(self.path(f"b_{suffix}.exr"))
                self.assertIsNotNone(image, oiio.geterror())
                header = image.spec()
                self.assertEqual(header.getattribute("tandrel:map"), word)
                self.assertEqual(header.getattribute("tandrel:unit") or "", unit)
                values = image.read_image(oiio.FLOAT).reshape(HEIGHT, WIDTH)
                image.close()
                expected = np.load(self.path(f"a_{suffix}.npy"))
                self.assertEqual(values.tobytes(), expected.tobytes())


if __name__ == "__main__":
    unittest.main()
