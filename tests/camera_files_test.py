#!/usr/bin/env python3
"""z-depth maps and camera files as the field's tools read them: tandrel's and
tandrel-unwrap's zdepth map projected by Open3D's create_from_depth_image; one
camera in every kind of camera file giving the same cloud; the camera files
--write-camera writes read back by Open3D and a YAML parser; coloured clouds
read by Open3D and PCL; bad camera files refused in one line.

Run with Debian's /usr/bin/python3 (it has Open3D); TANDREL_BINARY,
TANDREL_UNWRAP_BINARY, TANDREL_CLOUD_BINARY, SYNTH_FRAMES_BINARY and
SYNTH_WALLS_BINARY name the programs.
"""
import glob
import os
import subprocess
import tempfile
import unittest

import numpy as np
import open3d as o3d
import yaml

TANDREL = os.environ.get("TANDREL_BINARY", "tandrel")
UNWRAP = os.environ.get("TANDREL_UNWRAP_BINARY", "tandrel-unwrap")
CLOUD = os.environ.get("TANDREL_CLOUD_BINARY", "tandrel-cloud")
SYNTH_FRAMES = os.environ.get("SYNTH_FRAMES_BINARY", "synth-frames")
SYNTH_WALLS = os.environ.get("SYNTH_WALLS_BINARY", "synth-walls")
# Under AddressSanitizer memory is capped by its own limit, not the address space.
SANITIZED = os.environ.get("TANDREL_SANITIZED") == "1"

WIDTH, HEIGHT = 96, 72
# synth-frames' and synth-walls' camera: a pinhole of 60 degrees across the width.
FOCAL = WIDTH / 2 / np.tan(np.radians(30))
CX, CY = (WIDTH - 1) / 2, (HEIGHT - 1) / 2


def frames(prefix):
    return [f"{prefix}_{k}.exr" for k in range(4)]


def camera_files(fx, fy, cx, cy, coefficients, width=WIDTH, height=HEIGHT):
    """One camera written as OpenCV YAML and XML and as both ROS layouts."""
    k = [fx, 0, cx, 0, fy, cy, 0, 0, 1]
    numbers = lambda values, sep=", ": sep.join(repr(float(v)) for v in values)  # noqa: E731
    model = "plumb_bob" if len(coefficients) == 5 else "rational_polynomial"
    return {
        "opencv.yaml": f"""%YAML:1.0
---
image_width: {width}
image_height: {height}
camera_matrix: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ {numbers(k)} ]
distortion_coefficients: !!opencv-matrix
   rows: 1
   cols: {len(coefficients)}
   dt: d
   data: [ {numbers(coefficients)} ]
""",
        "opencv.xml": f"""<?xml version="1.0"?>
<opencv_storage>
<image_width>{width}</image_width>
<image_height>{height}</image_height>
<camera_matrix type_id="opencv-matrix">
  <rows>3</rows>
  <cols>3</cols>
  <dt>d</dt>
  <data>
    {numbers(k, " ")}</data></camera_matrix>
<distortion_coefficients type_id="opencv-matrix">
  <rows>{len(coefficients)}</rows>
  <cols>1</cols>
  <dt>d</dt>
  <data>
    {numbers(coefficients, " ")}</data></distortion_coefficients>
</opencv_storage>
""",
        "ros_message.yaml": f"""header:
  seq: 3
  stamp:
    secs: 12
    nsecs: 0
  frame_id: "tof"
height: {height}
width: {width}
distortion_model: "{model}"
D: [{numbers(coefficients)}]
K: [{numbers(k)}]
R: [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
P: [{numbers([fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0])}]
binning_x: 0
binning_y: 0
---
""",
        "ros2_message.yaml": "header:\n  frame_id: tof\n"
        + f"height: {height}\nwidth: {width}\ndistortion_model: {model}\n"
        + "d:\n" + "".join(f"- {float(v)!r}\n" for v in coefficients)
        + "k:\n" + "".join(f"- {float(v)!r}\n" for v in k) + "---\n",
        "ros_calibration.yaml": f"""image_width: {width}
image_height: {height}
camera_name: tof
camera_matrix:
  rows: 3
  cols: 3
  data: [{numbers(k)}]
distortion_model: {model}
distortion_coefficients:
  rows: 1
  cols: {len(coefficients)}
  data: [{numbers(coefficients)}]
""",
    }


class CameraFilesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_program(self, *args, status=0):
        result = subprocess.run(list(args), cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def project(self, png, camera_json):
        """The z-depth PNG projected by Open3D with the camera of the JSON
        tandrel wrote beside it: an organised grid of points, in metres."""
        intrinsic = o3d.io.read_pinhole_camera_intrinsic(self.path(camera_json))
        image = o3d.io.read_image(self.path(png))
        cloud = o3d.geometry.PointCloud.create_from_depth_image(
            image, intrinsic, depth_scale=1000.0, depth_trunc=1e9,
            project_valid_depth_only=False)
        return np.asarray(cloud.points).reshape(HEIGHT, WIDTH, 3)

    def test_zdepth_png_lands_on_the_plane(self):
        """Walls facing the camera (synth-walls) and tilted (synth-frames),
        through tandrel and tandrel-unwrap: every point within 2 mm."""
        self.run_program(SYNTH_WALLS, "--size", f"{WIDTH}x{HEIGHT}", "--offset", "0",
                         "--pixel-rms", "0", "--wiggle", "4:0", "--walls", "2", "--near",
                         "1.5", "--far", "4", "walls")
        self.run_program(SYNTH_FRAMES, "--size", f"{WIDTH}x{HEIGHT}", "--channels", "y",
                         "--depth-out", "tilted_range.raw", "tilted")
        self.run_program(SYNTH_FRAMES, "--size", f"{WIDTH}x{HEIGHT}", "--channels", "y",
                         "--frequencies", "80000000,100000000", "pair")
        v, u = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
        x, y = (u - CX) / FOCAL, (v - CY) / FOCAL
        # The tilted wall z = 3.5 + 0.61 x; the sphere in front of it is not
        # the wall: its pixels are where the true range is not the wall's.
        wall_z = 3.5 / (1 - 0.61 * x)
        true_range = np.fromfile(self.path("tilted_range.raw"), "<f4").reshape(HEIGHT, WIDTH)
        on_wall = np.abs(wall_z * np.sqrt(x * x + y * y + 1) - true_range) < 1e-4
        tilted_plane = (np.array([-0.61, 0, 1]) / np.hypot(0.61, 1), 3.5 / np.hypot(0.61, 1))
        options = ["--channel", "Y", "--depth-unit", "mm", "--fov", "60", "--write-camera"]
        cases = [
            ("facing 1.5 m", [TANDREL, *options, "--maps", "depth,zdepth",
                              *frames("walls/wall0_20000000"), "facing0", "20e6", "png"],
             "facing0", ((0, 0, 1), 1.5), np.ones((HEIGHT, WIDTH), bool)),
            ("facing 4 m", [TANDREL, *options, "--maps", "depth,zdepth",
                            *frames("walls/wall1_20000000"), "facing1", "20e6", "png"],
             "facing1", ((0, 0, 1), 4.0), np.ones((HEIGHT, WIDTH), bool)),
            ("tilted", [TANDREL, *options, "--maps", "depth,zdepth", *frames("tilted"),
                        "tilted", "20e6", "png"], "tilted", tilted_plane, on_wall),
            ("tilted, unwrapped", [UNWRAP, *options, "--format", "png", "--invalid-if", "none",
                                   "--maps",
                                   "depth,zdepth", "80e6", *frames("pair_f80000000"), "100e6",
                                   *frames("pair_f100000000"), "pair"],
             "pair", tilted_plane, on_wall),
        ]
        for name, command, base, (normal, offset), wall in cases:
            with self.subTest(name):
                self.run_program(*command)
                points = self.project(f"{base}_zdepth.png", f"{base}_camera.json")
                distance = np.abs(points @ np.asarray(normal, float) - offset)
                self.assertGreater(wall.sum(), WIDTH * HEIGHT // 2)
                self.assertTrue(np.all(points[wall][:, 2] > 0))
                self.assertLess(distance[wall].max(), 0.002)
                # The radial map, loaded the same way, is not z-depth: it
                # bulges away from the plane toward the edges.
                radial = self.project(f"{base}_depth.png", f"{base}_camera.json")
                self.assertGreater(np.abs(radial @ np.asarray(normal, float) - offset)[wall].max(),
                                   0.05)

    def test_every_camera_file_gives_the_same_cloud(self):
        """--intrinsics and --distortion, OpenCV YAML and XML, both ROS
        layouts and Open3D's JSON: the same cloud and z-depth, byte for byte;
        tandrel's zdepth map is tandrel-cloud's z-map of its depth map."""
        self.run_program(SYNTH_FRAMES, "--size", f"{WIDTH}x{HEIGHT}", "--channels", "y", "s")
        fx, fy, cx, cy = 101.25, 99.5, 47.75, 36.125
        cameras = [("pinhole", [0.0] * 5), ("plumb_bob", [-0.21, 0.05, 0.001, -0.002, 0.01]),
                   ("rational", [-0.2, 0.04, 0.001, -0.002, 0.003, 0.1, -0.01, 0.002])]
        for name, coefficients in cameras:
            with self.subTest(name):
                given = ["--intrinsics", f"{fx!r},{fy!r},{cx!r},{cy!r}"]
                if any(coefficients):
                    given += ["--distortion", ",".join(repr(c) for c in coefficients)]
                files = camera_files(fx, fy, cx, cy, coefficients)
                for file, text in files.items():
                    self.write(file, text)
                # Open3D's JSON holds no distortion: written for the pinhole only.
                written = not any(coefficients)
                self.run_program(TANDREL, "--channel", "Y", "--maps", "depth,zdepth", *given,
                                 *(["--write-camera"] if written else []), *frames("s"), "ref",
                                 "20e6", "npy")
                sources = [f"--camera={file}" for file in files]
                if written:
                    sources += ["--camera=ref_camera.json", "--camera=ref_camera.yaml"]
                self.run_program(CLOUD, *given, "--z-map", "ref_z.npy", "ref_depth.npy",
                                 "ref.ply")
                with open(self.path("ref.ply"), "rb") as f:
                    reference = f.read()
                self.assertIn(f"comment tandrel intrinsics {fx!r} {fy!r} {cx!r} {cy!r}\n"
                              .encode(), reference)
                self.assertEqual(b"comment tandrel distortion" in reference, any(coefficients))
                np.testing.assert_array_equal(np.load(self.path("ref_z.npy")),
                                              np.load(self.path("ref_zdepth.npy")))
                for source in sources:
                    self.run_program(CLOUD, source, "--z-map", "z.npy", "ref_depth.npy", "c.ply")
                    with open(self.path("c.ply"), "rb") as f:
                        self.assertEqual(f.read(), reference, source)
                    self.run_program(TANDREL, "--channel", "Y", "--maps", "zdepth", source,
                                     *frames("s"), "from", "20e6", "npy")
                    with open(self.path("from_zdepth.npy"), "rb") as a, \
                            open(self.path("ref_zdepth.npy"), "rb") as b:
                        self.assertEqual(a.read(), b.read(), source)
                if written:
                    intrinsic = o3d.io.read_pinhole_camera_intrinsic(self.path("ref_camera.json"))
                    self.assertEqual((intrinsic.width, intrinsic.height), (WIDTH, HEIGHT))
                    np.testing.assert_array_equal(intrinsic.intrinsic_matrix,
                                                  [[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
                    with open(self.path("ref_camera.yaml")) as f:
                        info = yaml.safe_load(f)
                    self.assertEqual(info["camera_matrix"]["data"], [fx, 0, cx, 0, fy, cy, 0, 0, 1])
                    self.assertEqual(info["distortion_model"], "plumb_bob")
                    self.assertEqual((info["image_width"], info["image_height"]), (WIDTH, HEIGHT))

    def test_coloured_clouds_read_by_open3d_and_pcl(self):
        rng = np.random.default_rng(3)
        depth = rng.uniform(0.5, 4.0, (HEIGHT, WIDTH)).astype(np.float32)
        depth[2, 3] = np.nan  # no point
        amplitude = rng.uniform(0, 100, (HEIGHT, WIDTH)).astype(np.float32)
        amplitude[5, 6] = np.nan  # a point whose colour has no value: magenta
        np.save(self.path("s_depth.npy"), depth)
        np.save(self.path("s_amp.npy"), amplitude)
        finite = amplitude[np.isfinite(amplitude)]
        low, high = np.percentile(finite, 1), np.percentile(finite, 99)
        grey = np.rint(np.clip((amplitude.astype(np.float64) - low) / (high - low), 0, 1) * 255)
        expected = np.repeat(grey[..., None], 3, -1)
        expected[5, 6] = (255, 0, 255)
        kept = np.isfinite(depth)
        for cloud in ("c.ply", "c.pcd"):
            for encoding in ([], ["--ascii"]):
                with self.subTest(cloud=cloud, encoding=encoding):
                    self.run_program(CLOUD, "--fov", "60", "--depth-unit", "mm", *encoding,
                                     "--attach", "s_amp.npy", "--colour", "amplitude",
                                     "s_depth.npy", cloud)
                    read = o3d.io.read_point_cloud(self.path(cloud), remove_nan_points=False)
                    colours = np.rint(np.asarray(read.colors) * 255)
                    if cloud.endswith(".pcd"):
                        colours = colours.reshape(HEIGHT, WIDTH, 3)[kept]
                    np.testing.assert_array_equal(colours, expected[kept])
                    with open(self.path(cloud), "rb") as f:
                        header = f.read(400)
                    mark = b"comment" if cloud.endswith(".ply") else b"#"
                    self.assertIn(mark + b" tandrel unit mm\n", header)
        # PCL's tools read them, colour included.
        self.run_program(CLOUD, "--fov", "60", "--colour", "depth", "s_depth.npy", "d.ply")
        self.run_program("pcl_ply2pcd", "d.ply", "from_ply.pcd")
        with open(self.path("from_ply.pcd"), "rb") as f:
            self.assertRegex(f.read(300).decode("latin-1"), r"FIELDS x y z rgba?\b")

    def test_bad_camera_files_refused_in_one_line(self):
        np.save(self.path("d.npy"), np.ones((HEIGHT, WIDTH), np.float32))
        good = camera_files(90.0, 90.0, CX, CY, [0.0] * 5)
        other_size = camera_files(90.0, 90.0, CX, CY, [0.0] * 5, width=WIDTH + 1)
        cases = [
            ("unknown kind", "hello: world\n", "not a camera file tandrel reads"),
            ("empty", "", "not a camera file tandrel reads"),
            ("not YAML", "camera_matrix: [1, 2\n", "not readable as YAML"),
            ("no camera matrix", "%YAML:1.0\nimage_width: 4\n", "has no camera_matrix"),
            ("matrix 2x2", good["opencv.yaml"].replace("rows: 3\n   cols: 3", "rows: 2\n   cols: 2"),
             "is 2x2, not 3x3"),
            ("eight numbers in K", "distortion_model: plumb_bob\nD: []\n"
             "K: [90, 0, 47.5, 0, 90, 35.5, 0, 0]\n", "holds 8 numbers, not the 9 of a 3x3 matrix"),
            ("XML matrix 3x2", good["opencv.xml"].replace("<cols>3</cols>", "<cols>2</cols>", 1),
             "not 3x3"),
            ("no distortion model", good["ros_calibration.yaml"].replace(
                "distortion_model: plumb_bob\n", ""), "has no distortion_model"),
            ("fisheye", good["ros_calibration.yaml"].replace("plumb_bob", "equidistant"),
             "distortion model 'equidistant' is not one tandrel takes"),
            ("skew", good["ros_message.yaml"].replace("K: [90.0, 0.0", "K: [90.0, 0.5"),
             "has a skew"),
            ("Open3D JSON of 8 numbers", '{"width": 96, "height": 72, "intrinsic_matrix": '
             '[90, 0, 0, 0, 90, 0, 47.5, 35.5]}', "holds 8 numbers"),
            ("another size", other_size["opencv.xml"], "for 97x72 images; the maps are 96x72"),
            ("deep nesting", "k: " + "[" * 60000, "not readable as YAML"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                self.write("bad.yaml", text)
                cap = [] if SANITIZED else ["prlimit", "--as=3000000000"]
                result = subprocess.run(
                    [*cap, "timeout", "60", CLOUD, "--camera", "bad.yaml", "d.npy", "c.ply"],
                    cwd=self.dir, capture_output=True, text=True,
                    env=dict(os.environ, ASAN_OPTIONS="hard_rss_limit_mb=3000"))
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("tandrel-cloud: bad.yaml: "), lines[0])
                self.assertIn(reason, lines[0])
                self.assertFalse(os.path.exists(self.path("c.ply")))
        self.run_program(SYNTH_FRAMES, "--size", f"{WIDTH}x{HEIGHT}", "--channels", "y", "s")
        self.write("other.xml", other_size["opencv.xml"])
        usage = [
            ([TANDREL, "--maps", "zdepth", *frames("s"), "out"], 1,
             "tandrel: --maps: the zdepth map needs a camera"),
            ([TANDREL, "--fov", "60", *frames("s"), "out"], 1,
             "tandrel: --fov: the camera is used only by the zdepth map"),
            ([TANDREL, "--fov", "60", "--camera", "other.xml", "--maps", "zdepth", *frames("s"),
              "out"], 1, "tandrel: --camera: give the camera once"),
            ([TANDREL, "--channel", "Y", "--camera", "other.xml", "--maps", "zdepth",
              *frames("s"), "out"], 2, "tandrel: other.xml: OpenCV XML for 97x72 images"),
            ([UNWRAP, "--maps", "depth,zdepth", "80e6", *frames("s"), "100e6", *frames("s"),
              "out"], 1, "tandrel-unwrap: --maps: the zdepth map needs a camera"),
            ([CLOUD, "--fov", "60", "--colour", "red", "d.npy", "c.ply"], 1,
             "tandrel-cloud: --colour: 'red' is not amplitude, intensity or depth"),
            ([CLOUD, "--fov", "60", "--colour", "amplitude", "d.npy", "c.ply"], 1,
             "tandrel-cloud: --colour: no amplitude map among --attach"),
            ([CLOUD, "--intrinsics", "9,9,1,1", "--distortion", "0.1,0,0,0", "--write-camera",
              "d.npy", "c.ply"], 1, "tandrel-cloud: --distortion: "),
        ]
        for command, status, line in usage:
            with self.subTest(command[1:4]):
                result = self.run_program(*command, status=status)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)
                self.assertEqual(glob.glob(self.path("out_*")) + glob.glob(self.path("c.*")), [])


if __name__ == "__main__":
    unittest.main()
