#!/usr/bin/env python3
"""Point clouds written by tandrel-cloud, read back by the tools users open
them with: Open3D (python3-open3d) and PCL's command-line tools (pcl-tools),
both installed by `scripts/install-deps.sh clouds`.

Run with Debian's /usr/bin/python3 (it has Open3D); TANDREL_CLOUD_BINARY names
the program.
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np
import open3d as o3d

BINARY = os.environ.get("TANDREL_CLOUD_BINARY", "tandrel-cloud")

WIDTH, HEIGHT = 40, 30
FX, FY, CX, CY = 35.0, 36.5, 19.25, 14.5
INTRINSICS = f"{FX},{FY},{CX},{CY}"


def scene():
    """Radial depth with the pixels that get no point: NaN, 0, negative, and
    validity 0; an amplitude map to attach."""
    rng = np.random.default_rng(7)
    radial = rng.uniform(0.5, 4.0, (HEIGHT, WIDTH)).astype(np.float32)
    radial[3, 5] = np.nan
    radial[4, 6] = 0.0
    radial[5, 7] = -1.0
    valid = np.ones((HEIGHT, WIDTH), np.float32)
    valid[10, 11] = 0
    valid[12, 0:3] = 0
    amplitude = rng.uniform(0.0, 1.0, (HEIGHT, WIDTH)).astype(np.float32)
    return radial, valid, amplitude


def reference_points(radial, valid, scale=1.0):
    """Step by step: the ideal pinhole's unit ray in double, rounded to
    float; r times the unit change times the ray in double, rounded to float.
    Returns the points of every pixel (H x W x 3) and which pixels have one."""
    v, u = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    x = (u - CX) / FX
    y = (v - CY) / FY
    length = np.sqrt(x * x + y * y + 1)
    ray = [(x / length).astype(np.float32), (y / length).astype(np.float32),
           (1 / length).astype(np.float32)]
    distance = radial.astype(np.float64) * scale
    points = np.stack([(distance * c.astype(np.float64)).astype(np.float32) for c in ray], -1)
    has_point = np.isfinite(radial) & (radial > 0) & (valid != 0)
    return points, has_point


def read_pcd(path):
    """A PCD file of float fields, as PCL wrote it: header and records."""
    with open(path, "rb") as f:
        data = f.read()
    header = {}
    offset = 0
    while True:
        end = data.index(b"\n", offset)
        line = data[offset:end].decode()
        offset = end + 1
        if line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        header[key] = value
        if key == "DATA":
            break
    fields = header["FIELDS"].split()
    assert header["TYPE"].split() == ["F"] * len(fields), header
    assert header["SIZE"].split() == ["4"] * len(fields), header
    if header["DATA"] == "binary":
        # PCL pads binary files to a whole page: POINTS says how many records.
        count = int(header["POINTS"]) * len(fields)
        records = np.frombuffer(data[offset:], "<f4", count).reshape(-1, len(fields))
    else:
        records = np.loadtxt(data[offset:].decode().splitlines(), np.float32, ndmin=2)
    return header, records


class CloudReadersTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        self.radial, self.valid, self.amplitude = scene()
        np.save(self.path("depth.npy"), self.radial)
        np.save(self.path("valid.npy"), self.valid)
        np.save(self.path("scene_amp.npy"), self.amplitude)
        self.points, self.has_point = reference_points(self.radial, self.valid)

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_cloud(self, *args):
        result = subprocess.run([BINARY, "--intrinsics", INTRINSICS, "--attach", "scene_amp.npy",
                                 "--valid", "valid.npy", *args], cwd=self.dir,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def expected_ply_records(self):
        kept = self.has_point.ravel()
        return (self.points.reshape(-1, 3)[kept], self.amplitude.ravel()[kept])

    def assert_grid_matches(self, xyz, amplitude):
        """An organised cloud: every pixel in order, NaN where no point."""
        xyz = np.asarray(xyz, np.float32).reshape(HEIGHT, WIDTH, 3)
        self.assertTrue(np.isnan(xyz[~self.has_point]).all())
        np.testing.assert_array_equal(xyz[self.has_point], self.points[self.has_point])
        np.testing.assert_array_equal(np.asarray(amplitude).ravel(), self.amplitude.ravel())

    def test_ply_read_by_open3d(self):
        expected_xyz, expected_amplitude = self.expected_ply_records()
        self.assertEqual(len(expected_xyz), WIDTH * HEIGHT - 7)
        for encoding in ([], ["--ascii"]):
            with self.subTest(encoding=encoding):
                self.run_cloud(*encoding, "depth.npy", "cloud.ply")
                legacy = o3d.io.read_point_cloud(self.path("cloud.ply"))
                np.testing.assert_array_equal(np.asarray(legacy.points, np.float32),
                                              expected_xyz)
                tensor = o3d.t.io.read_point_cloud(self.path("cloud.ply"))
                np.testing.assert_array_equal(tensor.point["amplitude"].numpy().ravel(),
                                              expected_amplitude)

    def test_pcd_read_by_open3d(self):
        for encoding in ([], ["--ascii"]):
            with self.subTest(encoding=encoding):
                self.run_cloud(*encoding, "depth.npy", "cloud.pcd")
                whole = o3d.io.read_point_cloud(self.path("cloud.pcd"), remove_nan_points=False)
                tensor = o3d.t.io.read_point_cloud(self.path("cloud.pcd"))
                self.assert_grid_matches(whole.points, tensor.point["amplitude"].numpy())
                kept = o3d.io.read_point_cloud(self.path("cloud.pcd"), remove_nan_points=True)
                np.testing.assert_array_equal(np.asarray(kept.points, np.float32),
                                              self.expected_ply_records()[0])

    def test_every_cloud_read_by_pcl_tools(self):
        expected_xyz, expected_amplitude = self.expected_ply_records()
        for encoding in ([], ["--ascii"]):
            with self.subTest(format="ply", encoding=encoding):
                self.run_cloud(*encoding, "depth.npy", "cloud.ply")
                subprocess.run(["pcl_ply2pcd", "-format", "1", "cloud.ply", "pcl.pcd"],
                               cwd=self.dir, check=True, capture_output=True)
                header, records = read_pcd(self.path("pcl.pcd"))
                self.assertEqual(header["FIELDS"], "x y z amplitude")
                self.assertEqual(int(header["POINTS"]), len(expected_xyz))
                np.testing.assert_array_equal(records[:, :3], expected_xyz)
                np.testing.assert_array_equal(records[:, 3], expected_amplitude)
            with self.subTest(format="pcd", encoding=encoding):
                self.run_cloud(*encoding, "depth.npy", "cloud.pcd")
                # PCL reads ours and writes it again as binary: exact floats.
                subprocess.run(["pcl_convert_pcd_ascii_binary", "cloud.pcd", "pcl.pcd", "1"],
                               cwd=self.dir, check=True, capture_output=True)
                header, records = read_pcd(self.path("pcl.pcd"))
                self.assertEqual(header["FIELDS"], "x y z amplitude")
                self.assertEqual((header["WIDTH"], header["HEIGHT"]), (str(WIDTH), str(HEIGHT)))
                self.assertEqual(int(header["POINTS"]), WIDTH * HEIGHT)
                self.assert_grid_matches(records[:, :3], records[:, 3])

    def test_several_attached_maps_and_flags_read_by_open3d_and_pcl(self):
        """Amplitude and a flags map carried together; the flags say why a
        pixel of the organised cloud has no point."""
        flags = np.zeros((HEIGHT, WIDTH), np.float32)
        flags[20, 20] = 2  # saturated: no point under the default --invalid-if
        flags[21, 21] = 4  # low-amplitude, kept with --invalid-if saturated
        np.save(self.path("scene_flags.npy"), flags)
        self.run_cloud("--flags", "scene_flags.npy", "--invalid-if", "saturated", "--attach",
                       "scene_flags.npy", "depth.npy", "cloud.pcd")
        has_point = self.has_point.copy()
        has_point[20, 20] = False
        tensor = o3d.t.io.read_point_cloud(self.path("cloud.pcd"))
        np.testing.assert_array_equal(tensor.point["amplitude"].numpy().ravel(),
                                      self.amplitude.ravel())
        np.testing.assert_array_equal(tensor.point["flags"].numpy().ravel(), flags.ravel())
        whole = np.asarray(o3d.io.read_point_cloud(self.path("cloud.pcd"),
                                                   remove_nan_points=False).points)
        np.testing.assert_array_equal(~np.isnan(whole[:, 2]), has_point.ravel())
        subprocess.run(["pcl_convert_pcd_ascii_binary", "cloud.pcd", "pcl.pcd", "1"],
                       cwd=self.dir, check=True, capture_output=True)
        header, records = read_pcd(self.path("pcl.pcd"))
        self.assertEqual(header["FIELDS"], "x y z amplitude flags")
        np.testing.assert_array_equal(records[:, 4], flags.ravel())

    def test_open3d_projection_of_the_z_map_gives_the_same_points(self):
        self.run_cloud("--z-map", "z.npy", "depth.npy", "cloud.ply")
        z_map = np.load(self.path("z.npy"))
        self.assertTrue(np.isnan(z_map[~self.has_point]).all())
        np.testing.assert_array_equal(z_map[self.has_point], self.points[..., 2][self.has_point])

        camera = o3d.camera.PinholeCameraIntrinsic(WIDTH, HEIGHT, FX, FY, CX, CY)
        theirs = o3d.geometry.PointCloud.create_from_depth_image(
            o3d.geometry.Image(z_map), camera, depth_scale=1.0,
            depth_trunc=1e9)
        ours = np.asarray(o3d.io.read_point_cloud(self.path("cloud.ply")).points)
        theirs = np.asarray(theirs.points)
        self.assertEqual(theirs.shape, ours.shape)
        relative = np.abs(theirs - ours).max(axis=1) / np.linalg.norm(ours, axis=1)
        print(f"Open3D projection against tandrel-cloud: max relative difference "
              f"{relative.max():.3g} over {len(ours)} points")
        self.assertLessEqual(relative.max(), 1e-6)

    def test_millimetre_png_is_the_depth_image_open3d_loads(self):
        self.run_cloud("--depth-unit", "mm", "--z-map", "z.png", "depth.npy", "cloud.ply")
        millimetres, _ = reference_points(self.radial, self.valid, scale=1000.0)
        image = o3d.io.read_image(self.path("z.png"))
        depth = np.asarray(image)
        self.assertEqual(depth.dtype, np.uint16)
        expected = np.where(self.has_point, np.trunc(millimetres[..., 2]), 0)
        np.testing.assert_array_equal(depth, expected.astype(np.uint16))
        ours = np.asarray(o3d.io.read_point_cloud(self.path("cloud.ply")).points)
        np.testing.assert_array_equal(ours.astype(np.float32),
                                      millimetres.reshape(-1, 3)[self.has_point.ravel()])


if __name__ == "__main__":
    unittest.main()
