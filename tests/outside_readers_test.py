#!/usr/bin/python3
"""The maps in every output format, read back by readers tandrel did not write.

numpy reads raw, txt, npy, asc, csv and pfm; OpenImageIO reads exr, tif, pfm
and the integer image formats. The frames are written with OpenImageIO too, and hold NaN,
infinities and values far outside 0..255, so the maps carry every kind of
value a format must keep (or, for the integer formats, must map as documented).

The reference is the raw map, whose bytes the command-line tests compare with
the computed maps. A missing reader is an error, never a skip.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

TANDREL = os.environ["TANDREL_BINARY"]
WIDTH, HEIGHT = 37, 23  # odd sizes: a transposed or flipped map cannot match
MAPS = ("int", "amp", "phase", "depth")


def write_frame(path, red, origin=(0, 0)):
    layout = oiio.ImageSpec(WIDTH, HEIGHT, 1, oiio.FLOAT)
    layout.channelnames = ("R",)
    layout.x, layout.y = origin
    out = oiio.ImageOutput.create(path)
    if out is None or not out.open(path, layout):
        raise RuntimeError(f"cannot write {path}: {oiio.geterror()}")
    # OpenImageIO wants (height, width, channels).
    if not out.write_image(red.reshape(HEIGHT, WIDTH, 1)):
        raise RuntimeError(f"cannot write {path}: {out.geterror()}")
    out.close()


def make_frames(directory):
    rng = np.random.default_rng(20)
    frames = [rng.uniform(-50.0, 900.0, (HEIGHT, WIDTH)).astype(np.float32) for _ in range(4)]
    frames[0][0, 0] = np.nan                               # NaN in every map
    frames[0][0, 1] = np.inf                               # inf intensity and amplitude
    frames[0][0, 2], frames[2][0, 2] = 3e38, -3e38         # a difference that overflows
    frames[3][1, :] = frames[1][1, :] + 1e-3               # phases near 0 and 2*pi
    frames[1][2, 0] = frames[3][2, 0] = 0.0
    frames[0][2, 0], frames[2][2, 0] = 0.0, 7.0            # phase exactly pi
    for frame in frames:
        frame[3, 3] = -20.0                                # negative intensity
    names = []
    for k, frame in enumerate(frames):
        names.append(os.path.join(directory, f"f{k}.exr"))
        write_frame(names[-1], frame)
    return names


def run_tandrel(frames, base, fmt):
    result = subprocess.run([TANDREL, *frames, base, "20e6", fmt], capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"tandrel {fmt}: status {result.returncode}: {result.stderr}")
    return [f"{base}_{m}.{fmt}" for m in MAPS]


def read_with_oiio(path, pixel_type):
    image = oiio.ImageInput.open(path)
    if image is None:
        raise AssertionError(f"OpenImageIO cannot open {path}: {oiio.geterror()}")
    layout = image.spec()
    pixels = image.read_image(pixel_type)
    image.close()
    return layout, pixels


def read_pgm_with_numpy(path, _):
    """Binary PGM read by hand: OpenImageIO 2.4 reads the 16-bit sample 65535
    as 65534."""
    with open(path, "rb") as f:
        magic, width, height, maxval = f.readline(), *map(int, f.readline().split()), int(f.readline())
        assert magic == b"P5\n", magic
        pixels = np.fromfile(f, dtype=">u2" if maxval > 255 else "u1")
    layout = oiio.ImageSpec(width, height, 1, oiio.UINT16 if maxval > 255 else oiio.UINT8)
    return layout, pixels.astype(np.uint16 if maxval > 255 else np.uint8)


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)


def quantised(reference, top):
    """What the integer writers store: NaN and values below 0 as 0, values
    above top as top, the rest cut toward zero."""
    values = np.nan_to_num(reference.astype(np.float64), nan=0.0, posinf=top, neginf=0.0)
    return np.trunc(np.clip(values, 0.0, top))


class OutsideReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.frames = make_frames(cls.dir)
        cls.reference = {}
        for m, path in zip(MAPS, run_tandrel(cls.frames, os.path.join(cls.dir, "ref"), "raw")):
            cls.reference[m] = np.fromfile(path, dtype="<f4").reshape(HEIGHT, WIDTH)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def outputs(self, fmt):
        return zip(MAPS, run_tandrel(self.frames, os.path.join(self.dir, "out"), fmt))

    def test_reference_holds_the_special_values(self):
        intensity, amplitude = self.reference["int"], self.reference["amp"]
        self.assertTrue(np.isnan(intensity[0, 0]))
        self.assertEqual(intensity[0, 1], np.inf)
        self.assertEqual(amplitude[0, 2], np.inf)
        self.assertEqual(intensity[3, 3], -20.0)
        self.assertLess(np.nanmin(self.reference["phase"]), 0.0)
        self.assertGreater(np.nanmax(intensity[np.isfinite(intensity)]), 255.0)

    def test_npy_loads_with_numpy_exactly(self):
        for m, path in self.outputs("npy"):
            with self.subTest(map=m):
                loaded = np.load(path)
                self.assertEqual(loaded.dtype, np.dtype("<f4"))
                self.assertEqual(loaded.shape, (HEIGHT, WIDTH))
                self.assertTrue(np.array_equal(bits(loaded), bits(self.reference[m])))
                with open(path, "rb") as f:
                    major, minor = np.lib.format.read_magic(f)
                    self.assertEqual((major, minor), (1, 0))
                    self.assertEqual(f.tell() % 64, 8)
                    header = np.lib.format.read_array_header_1_0(f)
                    self.assertEqual(header, ((HEIGHT, WIDTH), False, np.dtype("<f4")))
                    self.assertEqual(f.tell() % 64, 0)  # data aligned as numpy writes it

    def test_txt_loads_with_numpy_as_printed_with_g(self):
        def as_g(value):
            return float(f"{float(value):g}")
        for fmt in ("txt", "dlm"):
            for m, path in self.outputs(fmt):
                with self.subTest(fmt=fmt, map=m):
                    loaded = np.loadtxt(path, delimiter=",", ndmin=2)
                    expected = np.vectorize(as_g)(self.reference[m])
                    self.assertEqual(loaded.shape, (HEIGHT, WIDTH))
                    self.assertTrue(np.array_equal(loaded, expected, equal_nan=True))

    def test_raw_loads_with_numpy(self):
        for m, path in self.outputs("raw"):
            with self.subTest(map=m):
                self.assertEqual(os.path.getsize(path), 4 * WIDTH * HEIGHT)
                loaded = np.fromfile(path, dtype="<f4").reshape(HEIGHT, WIDTH)
                self.assertTrue(np.array_equal(bits(loaded), bits(self.reference[m])))

    def test_asc_csv_and_pfm_load_with_numpy(self):
        """Seventeen digits give every float back (NaN without its payload);
        PFM's big-endian rows go bottom to top."""
        for fmt in ("asc", "csv"):
            for m, path in self.outputs(fmt):
                with self.subTest(fmt=fmt, map=m):
                    with open(path) as f:
                        if fmt == "asc":
                            self.assertEqual(f.readline().split(), [str(WIDTH), str(HEIGHT), "1", "1"])
                        loaded = np.loadtxt(f, delimiter=None if fmt == "asc" else ",", ndmin=2)
                    self.assertEqual(loaded.shape, (HEIGHT, WIDTH))
                    self.assertTrue(np.array_equal(loaded.astype(np.float32), self.reference[m],
                                                   equal_nan=True))
        for m, path in self.outputs("pfm"):
            with self.subTest(fmt="pfm", map=m):
                with open(path, "rb") as f:
                    self.assertEqual(f.readline(), b"Pf\n")
                    self.assertEqual(f.readline().split(), [str(WIDTH).encode(), str(HEIGHT).encode()])
                    self.assertEqual(f.readline(), b"1.0\n")  # positive: big-endian
                    loaded = np.fromfile(f, dtype=">f4")
                self.assertEqual(loaded.size, WIDTH * HEIGHT)
                self.assertTrue(np.array_equal(bits(np.flipud(loaded.reshape(HEIGHT, WIDTH))),
                                               bits(self.reference[m])))

    def test_float_formats_read_by_openimageio_exactly(self):
        for fmt, plugin in (("exr", "openexr"), ("EXR", "openexr"), ("tif", "tiff"),
                            ("pfm", "pnm")):
            for m, path in self.outputs(fmt):
                with self.subTest(fmt=fmt, map=m):
                    layout, pixels = read_with_oiio(path, oiio.UNKNOWN)
                    self.assertEqual(layout.format, oiio.TypeDesc(oiio.FLOAT))  # not half
                    self.assertEqual((layout.width, layout.height, layout.nchannels), (WIDTH, HEIGHT, 1))
                    self.assertEqual((layout.x, layout.y), (0, 0))
                    self.assertTrue(np.array_equal(bits(pixels.reshape(HEIGHT, WIDTH)),
                                                   bits(self.reference[m])))

    def test_exr_is_one_float_channel_y_with_zip(self):
        for m, path in self.outputs("exr"):
            with self.subTest(map=m):
                layout, _ = read_with_oiio(path, oiio.FLOAT)
                self.assertEqual(tuple(layout.channelnames), ("Y",))
                self.assertEqual(layout.get_string_attribute("compression"), "zip")
                self.assertEqual((layout.full_x, layout.full_y, layout.full_width, layout.full_height),
                                 (0, 0, WIDTH, HEIGHT))

    def test_exr_maps_describe_themselves(self):
        """Attributes as OpenImageIO reads them, from frames whose data window
        starts at (100, 50); the map's own window stays at the origin."""
        rng = np.random.default_rng(21)
        frames = [os.path.join(self.dir, f"w{k}.exr") for k in range(4)]
        for path in frames:
            write_frame(path, rng.uniform(0.0, 1.0, (HEIGHT, WIDTH)).astype(np.float32),
                        origin=(100, 50))
        base = os.path.join(self.dir, "described")
        result = subprocess.run([TANDREL, "--depth-unit", "mm", *frames, base, "3e7", "exr"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected_units = {"int": "", "amp": "", "phase": "rad", "depth": "mm"}
        words = {"int": "intensity", "amp": "amplitude", "phase": "phase", "depth": "depth"}
        for m in MAPS:
            with self.subTest(map=m):
                header = oiio.ImageInput.open(f"{base}_{m}.exr").spec()
                self.assertEqual((header.x, header.y, header.width, header.height), (0, 0, WIDTH, HEIGHT))
                self.assertEqual(header.get_string_attribute("tandrel:map"), words[m])
                # OpenImageIO reports an empty string attribute as absent.
                self.assertEqual(header.get_string_attribute("tandrel:unit"), expected_units[m])
                self.assertEqual(header.getattribute("tandrel:modulationFrequency"), 30e6)
                self.assertTrue(header.get_string_attribute("tandrel:version"))
                self.assertEqual(tuple(header.getattribute("tandrel:frameDataWindow")),
                                 (100, 50, 100 + WIDTH - 1, 50 + HEIGHT - 1))

    def test_integer_formats_hold_the_documented_quantisation(self):
        cases = (("png", 65535.0, read_with_oiio), ("bmp", 255.0, read_with_oiio),
                 ("pgm", 65535.0, read_pgm_with_numpy))
        for fmt, top, read in cases:
            for m, path in self.outputs(fmt):
                with self.subTest(fmt=fmt, map=m):
                    expected = quantised(self.reference[m], top)
                    wide = expected.max() >= 256.0
                    layout, pixels = read(path, oiio.UNKNOWN)
                    self.assertEqual(pixels.dtype, np.uint16 if wide else np.uint8)
                    stored = pixels.reshape(HEIGHT, WIDTH, layout.nchannels).astype(np.float64)
                    for c in range(layout.nchannels):  # bmp repeats the grey in R, G, B
                        self.assertTrue(np.array_equal(stored[:, :, c], expected))

    def test_jpeg_is_the_quantised_map_within_its_compression_error(self):
        for m, path in self.outputs("jpg"):
            with self.subTest(map=m):
                expected = quantised(self.reference[m], 255.0)
                layout, pixels = read_with_oiio(path, oiio.UNKNOWN)
                self.assertEqual(pixels.dtype, np.uint8)
                error = np.abs(pixels.reshape(HEIGHT, WIDTH).astype(np.float64) - expected)
                # Grey JPEG at quality 100: a level or two at edges.
                self.assertLessEqual(error.mean(), 0.2)
                self.assertLessEqual(error.max(), 2.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
