#!/usr/bin/python3
"""The Python module against the programs, as a user runs both.

Each test writes its frames (synth-frames' scene, or frames holding NaN,
infinities and overflowing differences written with OpenImageIO), runs the
program on them in a temporary folder and asks the module for the same maps:
the arrays and the files must be the same bytes. Then what only the module
has: no copy of its input, the interpreter lock released, bad arguments and
bad files as exceptions with the programs' text, never a crash.

Run by ctest (python_module) with PYTHONPATH at the built module and the
programs' paths in TANDREL_BINARY, TANDREL_UNWRAP_BINARY,
TANDREL_CLOUD_BINARY, SYNTH_FRAMES_BINARY.
"""
import os
import pickle
import re
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import warnings

import numpy as np
import OpenImageIO as oiio
import pytest

import tandrel

TANDREL = os.environ["TANDREL_BINARY"]
UNWRAP = os.environ["TANDREL_UNWRAP_BINARY"]
CLOUD = os.environ["TANDREL_CLOUD_BINARY"]
SYNTH = os.environ["SYNTH_FRAMES_BINARY"]
SANITIZED = os.environ.get("TANDREL_SANITIZED") == "1"
WIDTH, HEIGHT = 37, 23  # odd sizes: a transposed map cannot match
EXACT_FORMATS = ["cimg", "cimgz", "raw", "npy", "exr", "tif", "pfm", "pnk", "inr", "asc", "csv"]
PICTURE_FORMATS = ["png", "pgm", "jpg", "bmp", "txt", "TXT", ""]


def run(command, **kw):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, **kw)


def run_ok(command):
    result = run(command)
    assert result.returncode == 0, f"{command[0]}: {result.returncode}: {result.stderr}"
    return result


def program_message(result, program):
    """The program's error line without 'program: ' and the newline."""
    assert result.returncode != 0
    line = result.stderr.rstrip("\n")
    assert "\n" not in line and line.startswith(program + ": "), line
    return line[len(program) + 2:]


def synth(directory, name="scene", *options):
    run_ok([SYNTH, "--size", f"{WIDTH}x{HEIGHT}", *options, directory / name])
    return [directory / f"{name}_{k}.exr" for k in range(4)]


def write_frame(path, values, origin=(0, 0)):
    layout = oiio.ImageSpec(values.shape[1], values.shape[0], 1, oiio.FLOAT)
    layout.channelnames = ("R",)
    layout.x, layout.y = origin
    out = oiio.ImageOutput.create(str(path))
    assert out is not None and out.open(str(path), layout), oiio.geterror()
    assert out.write_image(values.reshape(values.shape[0], values.shape[1], 1)), out.geterror()
    out.close()


def edge_frames():
    """Samples that put every kind of value into the maps."""
    rng = np.random.default_rng(21)
    frames = rng.uniform(-50.0, 900.0, (4, HEIGHT, WIDTH)).astype(np.float32)
    frames[0, 0, 0] = np.nan                                  # NaN in every map
    frames[0, 0, 1] = np.inf                                  # inf intensity and amplitude
    frames[0, 0, 2], frames[2, 0, 2] = 3e38, -3e38            # a difference that overflows
    frames[3, 1, :] = frames[1, 1, :] + 1e-3                  # phases near 0 and 2 pi
    frames[1, 2, 0] = frames[3, 2, 0] = 0.0
    frames[0, 2, 0], frames[2, 2, 0] = 0.0, 7.0               # phase exactly pi
    frames[:, 3, 3] = -20.0                                   # negative intensity
    frames[1, 4, :5] = [1e-45, -1e-45, 1e-38, 0.0, -0.0]      # subnormals and signed zeros
    return frames


@pytest.fixture
def scene(tmp_path):
    return synth(tmp_path)


@pytest.fixture
def edge_scene(tmp_path):
    frames = edge_frames()
    paths = [tmp_path / f"edge_{k}.exr" for k in range(4)]
    for path, frame in zip(paths, frames):
        write_frame(path, frame)
    return paths, frames


def same_bytes(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def assert_same_files(ours, theirs):
    assert len(ours) == len(theirs)
    for mine, program in zip(ours, theirs):
        with open(mine, "rb") as a, open(program, "rb") as b:
            assert a.read() == b.read(), f"{mine} differs from {program}"


# ------------------------------------------------------------ tandrel's maps

TANDREL_CASES = {
    "defaults": ([], {}),
    "millimetres at 30 MHz": (["--depth-unit", "mm"], {"depth_unit": "mm", "frequency": 30e6}),
    "validity rules": (["--min-amplitude", "0.05", "--saturation", "0.9"],
                       {"min_amplitude": 0.05, "saturation": 0.9}),
    "odd frequency": ([], {"frequency": 12345.678}),
    "denoised, saturated left out": (["--denoise", "2", "--saturation", "0.9"],
                                     {"denoise": 2, "saturation": 0.9}),
}


@pytest.mark.parametrize("case", TANDREL_CASES)
@pytest.mark.parametrize("scene_kind", ["synthetic", "edge values"])
def test_demodulate_writes_the_files_tandrel_writes(tmp_path, scene, edge_scene, case, scene_kind):
    options, keywords = TANDREL_CASES[case]
    paths = scene if scene_kind == "synthetic" else edge_scene[0]
    frequency = keywords.get("frequency", 20e6)
    frames = tandrel.read_exposure(paths)
    maps = tandrel.demodulate(frames, **keywords)
    assert list(maps) == ["int", "amp", "phase", "depth"]
    computed = {word: maps[word].copy() for word in maps}
    for fmt in EXACT_FORMATS + PICTURE_FORMATS:
        theirs = tmp_path / f"program_{fmt}" / "m"
        ours = tmp_path / f"module_{fmt}" / "m"
        theirs.parent.mkdir()
        ours.parent.mkdir()
        run_ok([TANDREL, *options, *paths, theirs, repr(frequency), fmt])
        written = tandrel.write_maps(ours, maps, format=fmt)
        expected = [f"{theirs}_{word}.{fmt or ''}" for word in maps]
        assert_same_files(written, expected)
        if fmt == "npy":
            for word, path in zip(maps, expected):
                assert same_bytes(maps[word], np.load(path)), word
    for word in maps:  # the integer pictures' clamping is the writer's own copy
        assert same_bytes(maps[word], computed[word]), word


# tandrel --maps with its quality options: the module's maps, the files
# tandrel writes, over a scene where a box moved while the frames were taken.
CHOSEN_CASES = {
    "every map": (["--maps", "int,amp,phase,depth,sigma,flags,valid"],
                  {"maps": "int,amp,phase,depth,sigma,flags,valid"}),
    "a list, a model, reasons": (["--maps", "depth,flags,valid", "--noise-model", "2,0.01",
                                  "--invalid-if", "motion,flying"],
                                 {"maps": ["valid", "depth", "flags"], "noise_model": "2,0.01",
                                  "invalid_if": "motion,flying"}),
    "validity rules, denoised": (["--maps", "depth,sigma,flags", "--min-amplitude", "40",
                                  "--saturation", "900", "--denoise", "1"],
                                 {"maps": "depth,sigma,flags", "min_amplitude": 40,
                                  "saturation": 900, "denoise": 1}),
}


@pytest.mark.parametrize("case", CHOSEN_CASES)
def test_demodulate_chosen_maps_are_tandrels(tmp_path, case):
    options, keywords = CHOSEN_CASES[case]
    run_ok([SYNTH, "--size", "64x48", "--scene", "steps", "--type", "float", "--channels", "r",
            "--noise", "2", "--motion", "1.5,0", tmp_path / "moving"])
    paths = [tmp_path / f"moving_{k}.exr" for k in range(4)]
    maps = tandrel.demodulate(tandrel.read_exposure(paths), **keywords)
    run_ok([TANDREL, *options, *paths, tmp_path / "program", "20e6", "npy"])
    words = [w for w in ["int", "amp", "phase", "depth", "sigma", "flags", "valid"]
             if w in options[1].split(",")]
    assert list(maps) == words
    for word in words:
        assert same_bytes(maps[word], np.load(tmp_path / f"program_{word}.npy")), word
    if "flags" in maps:
        assert np.any(maps["flags"].astype(int) & 256)  # the box's edges moved


def test_demodulate_maps_refused_and_small_frames_warned(tmp_path):
    frames = np.full((4, 5, 5), 100.0, np.float32)
    for keywords, match in [({"maps": "depth,bogus"}, "maps"), ({"noise_model": "2"}, "noise_model"),
                            ({"invalid_if": "motion,sky"}, "invalid_if")]:
        with pytest.raises(tandrel.Error, match=match):
            tandrel.demodulate(frames, **keywords)
    with pytest.warns(tandrel.Warning, match="motion"):
        maps = tandrel.demodulate(frames, maps="flags")
    assert not np.any(maps["flags"].astype(int) & 256)


def test_demodulate_at_other_shifts_is_tandrels(tmp_path):
    rng = np.random.default_rng(33)
    for phases in ([0, 120, 240], [0, 100, 230, 300], list(range(0, 360, 45))):
        frames = rng.uniform(100, 1000, (len(phases), 23, 37)).astype(np.float32)
        for k, frame in enumerate(frames):
            np.save(tmp_path / f"f{k}.npy", frame)
        run_ok([TANDREL, "--phases", ",".join(map(str, phases)), *[tmp_path / f"f{k}.npy" for k in range(len(phases))],
                tmp_path / "o", "80e6", "npy"])
        for given in (frames, list(frames)):
            maps = tandrel.demodulate(given, 80e6, phases=phases, threads=3)
            for word in ("int", "amp", "phase", "depth"):
                np.testing.assert_array_equal(maps[word], np.load(tmp_path / f"o_{word}.npy"))
        # The same frames read back by the module, as 16-bit PNG whole numbers too.
        read = tandrel.read_exposure([tmp_path / f"f{k}.npy" for k in range(len(phases))])
        np.testing.assert_array_equal(read, frames)
        # All of them in one file, as tandrel --stacked --phases reads it.
        np.save(tmp_path / "stacked.npy", frames)
        np.testing.assert_array_equal(tandrel.read_exposure(tmp_path / "stacked.npy", phases=phases), frames)
        run_ok([TANDREL, "--stacked", "--phases", ",".join(map(str, phases)), tmp_path / "stacked.npy",
                tmp_path / "s", "80e6", "npy"])
        for word in ("int", "amp", "phase", "depth"):
            np.testing.assert_array_equal(np.load(tmp_path / f"s_{word}.npy"), np.load(tmp_path / f"o_{word}.npy"))
    with pytest.raises(tandrel.FileError, match="holds 8 frames .* 3 shifts"):
        tandrel.read_exposure(tmp_path / "stacked.npy", phases=[0, 120, 240])
    with pytest.raises(tandrel.Error, match="^phases: "):
        tandrel.read_exposure([tmp_path / f"f{k}.npy" for k in range(3)], phases=[0, 120, 240])
    whole = np.round(frames[:3]).astype(np.uint16)
    for k, frame in enumerate(whole):
        output = oiio.ImageOutput.create(str(tmp_path / f"p{k}.png"))
        output.open(str(tmp_path / f"p{k}.png"), oiio.ImageSpec(37, 23, 1, oiio.UINT16))
        output.write_image(frame.reshape(23, 37, 1))
        output.close()
    np.testing.assert_array_equal(tandrel.read_exposure([tmp_path / f"p{k}.png" for k in range(3)]),
                                  whole.astype(np.float32))
    # Four-phase shifts in another order: the frames put in order, the same bits.
    frames = rng.uniform(100, 1000, (4, 23, 37)).astype(np.float32)
    shuffled = tandrel.demodulate(frames, phases="90,0,270,180", min_amplitude=5)
    plain = tandrel.demodulate(frames[[1, 0, 3, 2]], min_amplitude=5)
    for word in ("int", "amp", "phase", "depth"):
        np.testing.assert_array_equal(shuffled[word], plain[word])
    for keywords, match in [({"phases": [0, 120]}, "at least three"), ({"phases": "0,x,240"}, "not a number"),
                            ({"phases": [0, 120, 240], "denoise": 2}, "denoise"),
                            ({"phases": [0, 90, 180]}, "3 frames")]:
        with pytest.raises(tandrel.Error, match=match):
            tandrel.demodulate(frames[:3] if "3 frames" not in match else frames, **keywords)


def test_unwrap_at_other_shifts_is_tandrel_unwraps(tmp_path):
    hertz = (80_000_000, 16_000_000, 120_000_000)
    run_ok([SYNTH, "--scene", "steps", "--type", "float", "--channels", "r", "--size", "64x48", "--noise", "2",
            "--phases", "0,120,240", "--frequencies", ",".join(map(str, hertz)), tmp_path / "t"])
    names = lambda f: [tmp_path / f"t_f{f}_{k}.exr" for k in range(3)]
    groups = sum(([f, *names(f)] for f in hertz), [])
    run_ok([UNWRAP, "--phases", "0,120,240", "--noise-model", "2,0", "--format", "npy", *groups, tmp_path / "o"])
    exposures = [(f, tandrel.read_exposure(names(f))) for f in hertz]
    maps = tandrel.unwrap(exposures, phases=[0, 120, 240], noise_model="2,0")
    for word in ("int", "amp", "depth", "residual", "valid", "confidence", "sigma", "flags"):
        np.testing.assert_array_equal(maps[word], np.load(tmp_path / f"o_{word}.npy"))
    # One list per exposure gives the same; without a noise model, no confidence or sigma.
    same = tandrel.unwrap(exposures, phases=["0,120,240"] * 3, noise_model="2,0")
    np.testing.assert_array_equal(same["depth"], maps["depth"])
    with pytest.warns(tandrel.Warning, match="noise_model"):
        unknown = tandrel.unwrap(exposures, phases="0,120,240")
    assert "confidence" not in unknown and "sigma" not in unknown
    with pytest.raises(tandrel.Error, match="phases"):
        tandrel.unwrap(exposures, phases=["0,120,240"] * 2)


def test_offset_frames_keep_their_window_in_exr_maps(tmp_path):
    paths = synth(tmp_path, "scene", "--offset", "-3,5")
    frames, window = tandrel.read_exposure(paths, with_window=True)
    assert window == (-3, 5, WIDTH - 4, HEIGHT + 4)
    run_ok([TANDREL, *paths, tmp_path / "p", "20e6", "exr"])
    maps = tandrel.demodulate(frames, data_window=window)
    assert maps.attributes("depth")["frame_data_window"] == window
    assert_same_files(tandrel.write_maps(tmp_path / "m", maps, "exr"),
                      [f"{tmp_path}/p_{w}.exr" for w in maps])


def test_nan_samples_give_nan_in_every_map(edge_scene):
    _, frames = edge_scene
    maps = tandrel.demodulate(frames)
    for word in maps:
        assert np.isnan(maps[word][0, 0]), word


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_threads_never_change_a_bit(edge_scene, threads):
    frames = np.tile(edge_scene[1], (1, 9, 5))  # more pixels than one block per thread
    one = tandrel.demodulate(frames, min_amplitude=30, saturation=800)
    many = tandrel.demodulate(frames, min_amplitude=30, saturation=800, threads=threads)
    for word in one:
        assert same_bytes(one[word], many[word]), word


def test_channel_and_part_choose_what_the_programs_choose(tmp_path):
    for name, options in {"y": ["--channels", "y"], "multi": ["--multipart"]}.items():
        synth(tmp_path, name, *options)
    y = [tmp_path / f"y_{k}.exr" for k in range(4)]
    multi = [tmp_path / f"multi_{k}.exr" for k in range(4)]
    plain = tandrel.read_exposure(synth(tmp_path, "plain", "--channels", "r"))
    assert same_bytes(tandrel.read_exposure(y, channel="Y"), plain)
    assert same_bytes(tandrel.read_exposure(multi, part=0), tandrel.read_exposure(multi, part="frame"))
    with pytest.warns(tandrel.Warning, match=r'no channel "R", read as zeros \(channels: Y'):
        zeros = tandrel.read_exposure(y)
    assert not zeros.any()


# ------------------------------------------------------------ input arrays

def test_other_arrays_are_converted_once_and_never_written(edge_scene):
    frames = edge_scene[1]
    reference = tandrel.demodulate(frames)
    before = frames.copy()
    inputs = {
        "read-only": np.array(frames).view(),
        "float64": frames.astype(np.float64),
        "strided": np.repeat(frames, 2, axis=2)[:, :, ::2],
        "fortran": np.asfortranarray(frames),
        "four arrays": [frames[k] for k in range(4)],
        "nested lists": frames.tolist(),
    }
    inputs["read-only"].flags.writeable = False
    for name, given in inputs.items():
        maps = tandrel.demodulate(given)
        for word in maps:
            assert same_bytes(maps[word], reference[word]), (name, word)
    assert same_bytes(frames, before)
    integers = np.arange(4 * 6 * 5, dtype=np.uint16).reshape(4, 6, 5)
    assert same_bytes(tandrel.demodulate(integers).depth,
                      tandrel.demodulate(integers.astype(np.float32)).depth)


def test_float32_frames_are_not_copied():
    # tracemalloc sees numpy's allocations (a converted copy), not the maps,
    # which the core allocates as it allocates its own.
    frames = np.random.default_rng(1).uniform(0, 1, (4, 512, 512)).astype(np.float32)
    tracemalloc.start()
    try:
        for given, copied in ((frames, 0), (frames.astype(np.float64), frames.nbytes)):
            tracemalloc.reset_peak()
            start, _ = tracemalloc.get_traced_memory()
            maps = tandrel.demodulate(given)
            _, peak = tracemalloc.get_traced_memory()
            assert copied <= peak - start < copied + (1 << 20)
            del maps
    finally:
        tracemalloc.stop()


def test_other_threads_run_while_it_computes():
    frames = np.random.default_rng(2).uniform(0, 1, (4, 2048, 2048)).astype(np.float32)
    ticks = []
    done = threading.Event()

    def compute():
        tandrel.demodulate(frames)
        done.set()

    worker = threading.Thread(target=compute)
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    # A held lock would let this loop run only before and after the call.
    assert len(ticks) > 5


# ------------------------------------------------------------ tandrel-unwrap

@pytest.mark.parametrize("options,keywords", [
    ([], {}),
    (["--depth-unit", "mm", "--min-amplitude", "0.05", "--max-residual", "10"],
     {"depth_unit": "mm", "min_amplitude": 0.05, "max_residual": 10}),
    (["--saturation", "0.9"], {"saturation": 0.9}),
    (["--invalid-if", "wrap,flying", "--min-confidence", "0.5", "--noise-model", "0.01,0.001"],
     {"invalid_if": "wrap,flying", "min_confidence": 0.5, "noise_model": "0.01,0.001"}),
    (["--denoise", "2", "--noise-model", "0.01,0"], {"denoise": 2, "noise_model": "0.01,0"}),
    (["--multipath", "off"], {"multipath": "off"}),
    (["--multipath", "correct"], {"multipath": "correct"}),
])
@pytest.mark.parametrize("frequencies", [(80000000, 100000000), (60000000, 80000000, 100000000)])
def test_unwrap_writes_the_files_tandrel_unwrap_writes(tmp_path, options, keywords, frequencies):
    run_ok([SYNTH, "--size", f"{WIDTH}x{HEIGHT}", "--noise", "0.01", "--frequencies",
            ",".join(map(str, frequencies)), tmp_path / "s"])
    groups, exposures = [], []
    for f in frequencies:
        paths = [tmp_path / f"s_f{f}_{k}.exr" for k in range(4)]
        groups += [str(f), *paths]
        exposures.append((f, tandrel.read_exposure(paths)))
    maps = tandrel.unwrap(exposures, **keywords)
    words = ["int", "amp", "depth", "residual", "valid", "confidence", "sigma", "flags"]
    # Three frequencies correct multipath by default; in that mode the module
    # returns the correction's map too.
    if keywords.get("multipath", "correct" if len(frequencies) == 3 else "flag") == "correct":
        words.append("multipath")
        options = [*options, "--maps", ",".join(words)]
    assert list(maps) == words
    for fmt in ("npy", "exr"):
        run_ok([UNWRAP, "--format", fmt, *options, *groups, tmp_path / f"p{fmt}"])
        assert_same_files(tandrel.write_maps(tmp_path / f"m{fmt}", maps, fmt),
                          [f"{tmp_path}/p{fmt}_{w}.{fmt}" for w in maps])
    threaded = tandrel.unwrap(exposures, threads=3, **keywords)
    for word in maps:
        assert same_bytes(maps[word], threaded[word]), word


# ------------------------------------------------------------ tandrel-cloud

@pytest.mark.parametrize("camera,keywords", [
    (["--fov", "70"], {"fov": 70}),
    (["--intrinsics", "40,41,18.5,11", "--distortion", "0.1,-0.05,0.001,0.002,0.01"],
     {"intrinsics": (40, 41, 18.5, 11), "distortion": (0.1, -0.05, 0.001, 0.002, 0.01)}),
])
def test_points_and_z_depth_are_tandrel_clouds(tmp_path, scene, camera, keywords):
    run_ok([TANDREL, "--depth-unit", "mm", *scene, tmp_path / "s", "20e6", "npy"])
    depth = tmp_path / "s_depth.npy"
    run_ok([CLOUD, *camera, "--input-unit", "mm", "--z-map", tmp_path / "z.npy", depth,
            tmp_path / "c.pcd"])
    radial = np.load(depth)
    z = tandrel.z_depth(radial, input_unit="mm", **keywords)
    assert same_bytes(z, np.load(tmp_path / "z.npy"))
    points = tandrel.points(radial, input_unit="mm", **keywords)
    with open(tmp_path / "c.pcd", "rb") as cloud:
        header = b""
        while not header.endswith(b"DATA binary\n"):
            header += cloud.readline()
        stored = np.frombuffer(cloud.read(), dtype="<f4").reshape(HEIGHT, WIDTH, 3)
    assert same_bytes(points, stored)
    assert same_bytes(points[..., 2], z)


def test_zdepth_maps_and_camera_files_are_the_programs(tmp_path, scene):
    """demodulate and unwrap with a camera hold tandrel's and tandrel-unwrap's
    zdepth map; a camera file gives points and z_depth what --camera gives."""
    camera_file = tmp_path / "camera.yaml"
    camera_file.write_text("%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n"
                           "  dt: d\n  data: [40., 0., 18.5, 0., 41., 11., 0., 0., 1.]\n"
                           "distortion_coefficients: !!opencv-matrix\n  rows: 1\n  cols: 5\n"
                           "  dt: d\n  data: [0.1, -0.05, 0.001, 0.002, 0.01]\n")
    frames = tandrel.read_exposure(scene)
    for camera, keywords in [(["--fov", "70"], {"fov": 70}),
                             (["--camera", camera_file], {"camera": camera_file})]:
        run_ok([TANDREL, "--depth-unit", "mm", "--maps", "depth,zdepth", *camera, *scene,
                tmp_path / "s", "20e6", "npy"])
        maps = tandrel.demodulate(frames, depth_unit="mm", threads=2, **keywords)
        assert list(maps) == ["int", "amp", "phase", "depth", "zdepth"]
        assert same_bytes(maps.zdepth, np.load(tmp_path / "s_zdepth.npy"))
        assert same_bytes(tandrel.z_depth(maps.depth, **keywords), maps.zdepth)
        assert same_bytes(tandrel.points(maps.depth, **keywords)[..., 2], maps.zdepth)
    run_ok([SYNTH, "--size", f"{WIDTH}x{HEIGHT}", "--frequencies", "80000000,100000000",
            tmp_path / "u"])
    groups, exposures = [], []
    for f in (80000000, 100000000):
        paths = [tmp_path / f"u_f{f}_{k}.exr" for k in range(4)]
        groups += [str(f), *paths]
        exposures.append((f, tandrel.read_exposure(paths)))
    run_ok([UNWRAP, "--format", "npy", "--maps", "zdepth", "--camera", camera_file, *groups,
            tmp_path / "u"])
    unwrapped = tandrel.unwrap(exposures, camera=camera_file)
    assert list(unwrapped)[-1] == "zdepth"
    assert same_bytes(unwrapped.zdepth, np.load(tmp_path / "u_zdepth.npy"))
    camera_file.write_text("hello: world\n")
    with pytest.raises(tandrel.FileError, match="not a camera file tandrel reads"):
        tandrel.z_depth(maps.depth, camera=camera_file)
    with pytest.raises(tandrel.Error, match="give the camera once"):
        tandrel.demodulate(frames, fov=60, camera=camera_file)


# ------------------------------------------------------------ read_map

def test_read_map_gives_back_every_exact_format(tmp_path, edge_scene):
    maps = tandrel.demodulate(edge_scene[1], depth_unit="mm")
    for fmt in EXACT_FORMATS:
        tandrel.write_maps(tmp_path / fmt, maps, fmt)
        for word in maps:
            size = (WIDTH, HEIGHT) if fmt == "raw" else None
            values, attributes = tandrel.read_map(tmp_path / f"{fmt}_{word}.{fmt}", size=size)
            expected = maps[word]
            if fmt in ("asc", "csv"):  # text keeps every number; NaN without its payload
                expected = np.where(np.isnan(expected), np.float32(np.nan), expected)
            assert same_bytes(values, expected), (fmt, word)
            if fmt == "exr":
                assert attributes == maps.attributes(word)
    values, attributes = tandrel.read_map(tmp_path / "exr_depth.exr")
    assert attributes == {"map": "depth", "unit": "mm", "modulation_frequency": 20e6,
                          "frame_data_window": (0, 0, WIDTH - 1, HEIGHT - 1)}


def test_text_maps_read_every_number_as_numpy_reads_it(tmp_path):
    """Numbers beyond double's range are numpy's (and strtod's) infinities and
    signed zeros, never the 0 a parser leaves when it gives up."""
    rows = [["1e400", "-1e400", "1e-400", "-1e-400"],
            ["3.5e38", "-1e39", "4.9e-324", "-0"],
            ["nan", "-inf", "inf", "0.1"]]
    expected = np.loadtxt([",".join(row) for row in rows], delimiter=",").astype(np.float32)
    (tmp_path / "m.csv").write_text("\n".join(",".join(row) for row in rows) + "\n")
    (tmp_path / "m.asc").write_text("4 3 1 1\n" + "\n".join(" ".join(row) for row in rows) + "\n")
    for name in ("m.csv", "m.asc"):
        values, _ = tandrel.read_map(tmp_path / name)
        assert same_bytes(values, expected), (name, values, expected)


def test_maps_by_word_and_attribute(edge_scene):
    maps = tandrel.demodulate(edge_scene[1])
    assert maps.depth is maps["depth"] and "phase" in maps and len(maps) == 4
    assert maps.attributes("phase")["unit"] == "rad"
    with pytest.raises(AttributeError, match="no map 'sigma'"):
        maps.sigma
    with pytest.raises(KeyError):
        maps["zdepth"]
    assert tandrel.Maps({"depth": maps.depth}).attributes("depth") == {}
    copied = pickle.loads(pickle.dumps(maps))
    assert list(copied) == list(maps) and copied.attributes("depth") == maps.attributes("depth")
    assert all(same_bytes(copied[word], maps[word]) for word in maps)


def out_calls(frames):
    """Each function that takes out=, with its arguments and the words of out=
    it is asked for (None: one array)."""
    pair = [(80000000, frames), (100000000, frames * np.float32(0.5) + np.float32(3))]
    depth = np.abs(frames[0]) / np.float32(100) + np.float32(0.5)
    return [
        ("demodulate", lambda **kw: tandrel.demodulate(frames, **kw), ["depth", "int"]),
        ("demodulate zdepth", lambda **kw: tandrel.demodulate(frames, fov=60, **kw), ["zdepth"]),
        ("unwrap", lambda **kw: tandrel.unwrap(pair, **kw), ["flags", "depth", "sigma"]),
        ("points", lambda **kw: tandrel.points(depth, fov=60, **kw), None),
        ("z_depth", lambda **kw: tandrel.z_depth(depth, fov=60, **kw), None),
    ]


@pytest.mark.parametrize("index", range(5))
def test_out_arrays_receive_the_same_bits(edge_scene, index):
    name, call, words = out_calls(edge_scene[1])[index]
    plain = call()
    if words is None:
        given = np.full(plain.shape, 7.0, np.float32)
        result = call(out=given)
        assert result is given and same_bytes(result, plain)
        return
    given = {word: np.full(plain[word].shape, 7.0, np.float32) for word in words}
    result = call(out=given)
    assert list(result) == list(plain)
    for word in plain:
        assert (result[word] is given.get(word)) == (word in given), word
        assert same_bytes(result[word], plain[word]), word


def test_out_arrays_that_do_not_fit_are_refused_before_any_work(edge_scene):
    frames = edge_scene[1]
    shape = frames.shape[1:]
    read_only = np.zeros(shape, np.float32)
    read_only.flags.writeable = False
    shared = np.zeros(shape, np.float32)
    cases = [
        ({"sigma": np.zeros(shape, np.float32)}, tandrel.Error, "out: no map 'sigma'"),
        ({"depth": np.zeros(shape, np.float64)}, tandrel.Error, r"out\['depth'\]: dtype float64"),
        ({"depth": np.zeros(shape[::-1], np.float32)}, tandrel.Error, "shape"),
        ({"depth": np.zeros((shape[0], shape[1] * 2), np.float32)[:, ::2]}, tandrel.Error,
         "not C-contiguous"),
        ({"depth": read_only}, tandrel.Error, "not writable"),
        ({"depth": frames[2]}, tandrel.Error, "shares memory"),
        ({"depth": shared, "amp": shared}, tandrel.Error, "shares memory"),
        ([np.zeros(shape, np.float32)], tandrel.ArgumentError, "expected a mapping"),
        ({"depth": [[0.0]]}, tandrel.ArgumentError, "expected a numpy array"),
    ]
    for out, error, message in cases:
        before = [value.copy() for value in out.values()] if isinstance(out, dict) else []
        with pytest.raises(error, match=message):
            tandrel.demodulate(frames, out=out)
        if isinstance(out, dict):
            assert all(same_bytes(a, b) for a, b in zip(out.values(), before))
    depth = np.ones(shape, np.float32)
    with pytest.raises(tandrel.Error, match="shape"):
        tandrel.points(depth, fov=60, out=np.zeros(shape, np.float32))
    with pytest.raises(tandrel.Error, match="shares memory"):
        tandrel.z_depth(depth, fov=60, out=depth)


# ------------------------------------------------------------ bad input

def frame_with_window(source, target, max_x, max_y):
    """A copy of an EXR frame whose header claims a far larger data window."""
    data = bytearray(source.read_bytes())
    key = b"dataWindow\0box2i\0" + (16).to_bytes(4, "little")
    at = data.index(key) + len(key)
    data[at + 8:at + 16] = max_x.to_bytes(4, "little") + max_y.to_bytes(4, "little")
    target.write_bytes(bytes(data))
    return target


def run_capped(code, *arguments, capped=True):
    """Python code in a child process under a memory cap (unless it maps
    more than the cap of a sparse file) and a time limit."""
    environment = dict(os.environ)
    limit = None
    if not capped:
        pass
    elif SANITIZED:
        # The sanitizer's allocator cannot run under RLIMIT_AS: a cap of its
        # own, and a refused allocation throws as it would without it.
        environment["ASAN_OPTIONS"] = (environment.get("ASAN_OPTIONS", "") +
                                       ":hard_rss_limit_mb=3000:allocator_may_return_null=1")
    else:
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
    program = "import sys, tandrel\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", program, *map(str, arguments)],
                          capture_output=True, text=True, timeout=120, preexec_fn=limit,
                          env=environment)


def test_damaged_frames_raise_the_programs_message(tmp_path, scene):
    truncated = tmp_path / "cut.exr"
    truncated.write_bytes(scene[1].read_bytes()[:-40])
    bomb = frame_with_window(scene[2], tmp_path / "bomb.exr", 1 << 20, 1 << 20)
    small = synth(tmp_path, "small", "--size", "8x8")[0]
    cases = [
        [scene[0], truncated, scene[2], scene[3]],
        [scene[0], scene[1], bomb, scene[3]],
        [scene[0], scene[1], scene[2], small],
        [scene[0], tmp_path / "missing.exr", scene[2], scene[3]],
        [scene[0], tmp_path, scene[2], scene[3]],
    ]
    for paths in cases:
        expected = program_message(run([TANDREL, *paths, tmp_path / "out"]), "tandrel")
        result = run_capped("""
            try:
                tandrel.read_exposure(sys.argv[1:5])
            except tandrel.FileError as error:
                assert isinstance(error, (OSError, ValueError)), type(error).__mro__
                print(error, end="")
            """, *paths)
        assert result.returncode == 0, result.stderr
        assert result.stdout == expected
    assert not list(tmp_path.glob("out*"))


def test_bad_arguments_raise_the_programs_reasons(tmp_path, scene):
    def reason(options, *arguments):
        return program_message(run([TANDREL, *options, *scene, tmp_path / "o", *arguments]),
                               "tandrel").split(": ", 1)[1]

    frames = tandrel.read_exposure(scene)
    cases = [
        (lambda: tandrel.demodulate(frames, frequency=0), "frequency", reason([], "0")),
        (lambda: tandrel.demodulate(frames, frequency="fast"), "frequency", reason([], "fast")),
        (lambda: tandrel.demodulate(frames, frequency=1e39), "frequency", reason([], "1e+39")),
        (lambda: tandrel.demodulate(frames, depth_unit="km"), "depth_unit",
         reason(["--depth-unit", "km"])),
        (lambda: tandrel.demodulate(frames, min_amplitude=float("nan")), "min_amplitude",
         reason(["--min-amplitude", "nan"])),
        (lambda: tandrel.demodulate(frames, saturation=float("inf")), "saturation",
         reason(["--saturation", "inf"])),
        (lambda: tandrel.demodulate(frames, denoise=16), "denoise", reason(["--denoise", "16"])),
        (lambda: tandrel.demodulate(frames, denoise=-1), "denoise", reason(["--denoise", "-1"])),
        (lambda: tandrel.read_exposure(scene, channel=""), "channel", reason(["--channel="])),
        (lambda: tandrel.write_maps(tmp_path / "w", tandrel.demodulate(frames), "gif"), "format",
         reason([], "20e6", "gif")),
    ]
    for call, subject, expected in cases:
        with pytest.raises(tandrel.Error) as raised:
            call()
        assert not isinstance(raised.value, OSError)
        assert str(raised.value) == f"{subject}: {expected}"
        assert (raised.value.subject, raised.value.reason) == (subject, expected)
    shapes = [np.zeros((3, 4, 5), np.float32), np.zeros((4, 5), np.float32),
              np.zeros((4, 0, 5), np.float32), [np.zeros((4, 5)), np.zeros((4, 6)), 1, 2],
              np.array(["a", "b", "c", "d"]), [frames[0]] * 3 + [frames[0][:-1]]]
    for given in shapes:
        with pytest.raises(tandrel.Error, match=r"^frames(\[\d\])?: "):
            tandrel.demodulate(given)
    part = program_message(run([TANDREL, "--part", "preview", *scene, tmp_path / "o"]), "tandrel")
    with pytest.raises(tandrel.FileError) as raised:
        tandrel.read_exposure(scene, part="preview")
    assert str(raised.value) == part
    groups = ["100000000", *scene, "100000000", *scene]
    unwrap_reason = program_message(run([UNWRAP, *groups, tmp_path / "u"]),
                                    "tandrel-unwrap").split(": ", 1)[1]
    with pytest.raises(tandrel.Error) as raised:
        tandrel.unwrap([(100e6, frames), (100e6, frames)])
    assert str(raised.value) == f"exposures: {unwrap_reason}"


def test_hostile_arguments_raise_and_never_end_the_interpreter(tmp_path):
    """Each case in a child interpreter under a memory cap: the exception it
    raises (type and text), where a signal or an abort once ended it."""
    big = tmp_path / "wide.f32"
    with open(big, "wb") as sparse:  # a memory map of 2^32+1 floats, no disk used
        sparse.truncate(4 * (2**32 + 1))
    frames = tmp_path / "frames.npy"
    np.save(frames, np.ones((4, 8, 300), np.float32))
    cases = [
        # numpy's own MemoryError for a float32 copy it cannot allocate
        ("tandrel.demodulate(np.broadcast_to(np.float32(0.5), (4, 60000, 60000)))",
         "MemoryError", ""),
        ("tandrel.z_depth(np.memmap(sys.argv[1], np.float32, 'r', shape=(1, 2**32 + 1)), fov=60)",
         "Error", "depth: 4294967297x1 pixels is more than tandrel computes (each side at most "
         "2147483647)"),
        ("tandrel.write_maps(sys.argv[2] + '/w', {'depth': np.memmap(sys.argv[1], np.float32, "
         "'r', shape=(2**32 + 1, 1))})", "Error", "depth: 1x4294967297 pixels is more than"),
        ("tandrel.demodulate(np.load(sys.argv[3]), threads=100000)", "Error",
         "threads: '100000' is not a whole number from 0 to 1024"),
        ("tandrel.demodulate(np.load(sys.argv[3]), threads=-1)", "Error",
         "threads: '-1' is not a whole number from 0 to 1024"),
        ("tandrel.demodulate(np.load(sys.argv[3]), threads=0)", "OK", ""),
        # more threads than the cap leaves room for: refused, the others joined
        ("tandrel.demodulate(np.load(sys.argv[3]), threads=1024)", "Error",
         "threads: could not start thread "),
        ("tandrel.z_depth(np.load(sys.argv[3])[0], fov=60, threads=1024)", "Error",
         "threads: could not start thread "),
        ("tandrel.read_exposure(['a', 'b', 'c', 'd'], part=1.5)", "ArgumentError",
         "part: needs a part index from 0, or a part name, not float"),
        ("tandrel.read_exposure(['a', 'b', 'c', 'd'], part=None)", "ArgumentError",
         "part: needs a part index from 0, or a part name, not NoneType"),
        ("tandrel.demodulate(np.ones((4, 2, 2), np.complex64))", "ArgumentError",
         "frames: not an array of real numbers (dtype complex64)"),
        ("tandrel.demodulate(np.zeros((4, 2, 2), 'datetime64[s]'))", "ArgumentError",
         "frames: not an array of real numbers (dtype datetime64[s])"),
        ("tandrel.z_depth(np.ones((2, 2)), intrinsics='fast')", "ArgumentError",
         "intrinsics: not (fx, fy, cx, cy) or a 3x3 camera matrix (str)"),
        ("tandrel.z_depth(np.ones((2, 2)), intrinsics=[[9, 1, 1], [0, 9, 1], [0, 0, 1]])", "Error",
         "intrinsics: a 3x3 camera matrix must be [[fx, 0, cx], [0, fy, cy], [0, 0, 1]]"),
        # NUL bytes, refused as open() refuses them, before any file is touched
        ("tandrel.write_maps(sys.argv[2] + '/scene\\0x', {'depth': np.ones((2, 2))})",
         "ValueError", "embedded null byte"),
        ("tandrel.read_map(b'map\\0.npy')", "ValueError", "embedded null byte"),
        ("tandrel.read_exposure(['a', 'b\\0', 'c', 'd'])", "ValueError", "embedded null byte"),
    ]
    for code, kind, text in cases:
        if SANITIZED and "could not start thread" in text:
            # The sanitizer's own cap is on resident memory, which thread
            # stacks hardly touch: the system never refuses a thread there.
            continue
        result = run_capped(f"""
            import numpy as np
            try:
                {code}
                print("OK", end="")
            except Exception as error:
                print(type(error).__name__, error, end="")
            """, big, tmp_path, frames, capped="memmap" not in code)
        assert result.returncode == 0, (code, result.returncode, result.stderr)
        assert result.stdout.startswith(f"{kind} {text}".rstrip()), (code, result.stdout)
    assert issubclass(tandrel.ArgumentError, tandrel.Error)
    assert issubclass(tandrel.ArgumentError, TypeError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frames.npy", "wide.f32"]


def test_bytes_paths_that_are_not_utf8_and_camera_matrices(tmp_path, edge_scene):
    frames = edge_scene[1]
    maps = tandrel.demodulate(frames)
    base = os.fsencode(tmp_path) + b"/sc\xffene"
    written = tandrel.write_maps(base, maps, "npy")
    assert [os.fsencode(path) for path in written] == [base + b"_" + word.encode() + b".npy"
                                                       for word in maps]
    values, _ = tandrel.read_map(written[3])
    assert same_bytes(values, maps.depth)
    with pytest.raises(tandrel.FileError) as raised:
        tandrel.read_map(base + b"_none.npy")
    assert os.fsencode(raised.value.filename) == base + b"_none.npy"
    # OpenCV's camera_matrix and Open3D's intrinsic_matrix: the same rays
    matrix = np.array([[40.0, 0.0, 18.0], [0.0, 41.0, 11.5], [0.0, 0.0, 1.0]])
    assert same_bytes(tandrel.points(maps.depth, matrix),
                      tandrel.points(maps.depth, (40.0, 41.0, 18.0, 11.5)))


def test_map_bombs_and_damaged_maps_are_refused_in_little_memory(tmp_path):
    (tmp_path / "bomb.cimg").write_bytes(b"1 float little_endian\n100000 100000 1 1\n" + bytes(64))
    (tmp_path / "bomb.npy").write_bytes(
        b"\x93NUMPY\x01\x00v\x00{'descr': '<f4', 'fortran_order': False, 'shape': (100000, 100000), }"
        .ljust(10 + 118, b" ") + b"\n" + bytes(64))
    (tmp_path / "cut.raw").write_bytes(bytes(4 * 10))
    for name, size in (("bomb.cimg", None), ("bomb.npy", None), ("cut.raw", (5, 5)),
                       ("none.exr", None)):
        if SANITIZED and name == "bomb.cimg":
            # The image library's cimg loader allocates the header's size
            # before reading: without a sanitizer the cap turns that into a
            # refused allocation and a FileError; the sanitizer's allocator
            # ends the process instead. Checked without it.
            continue
        result = run_capped("""
            try:
                tandrel.read_map(sys.argv[1], size=eval(sys.argv[2]))
            except tandrel.FileError as error:
                print(type(error).__name__, error, end="")
            """, tmp_path / name, repr(size))
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith(f"FileError {tmp_path / name}: "), result.stdout


def test_a_full_disk_leaves_no_file_and_raises(tmp_path, edge_scene):
    frames = np.tile(edge_scene[1], (1, 20, 20))
    np.save(tmp_path / "frames.npy", frames)
    result = run_capped("""
        import resource, signal, numpy as np
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        maps = tandrel.demodulate(np.load(sys.argv[1]))
        resource.setrlimit(resource.RLIMIT_FSIZE, (500_000, 500_000))
        try:
            tandrel.write_maps(sys.argv[2], maps, "cimg", sync=True)
        except tandrel.FileError as error:
            print(error, end="")
        """, tmp_path / "frames.npy", tmp_path / "full")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{tmp_path}/full_") and "File too large" in result.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["frames.npy"] + [p.name for p in tmp_path.glob("edge_*.exr")])


def test_raw_12_bit_packed_sensor_dump(tmp_path):
    """The manual's example (docs/python.md): two 12-bit samples in three bytes, low first."""
    rng = np.random.default_rng(12)
    samples = rng.integers(0, 4096, (4, HEIGHT, WIDTH + 1), dtype=np.uint16)  # even row length
    flat = samples.reshape(-1, 2)
    packed = np.empty((flat.shape[0], 3), np.uint8)
    packed[:, 0] = flat[:, 0] & 0xFF
    packed[:, 1] = (flat[:, 0] >> 8) | ((flat[:, 1] & 0x0F) << 4)
    packed[:, 2] = flat[:, 1] >> 4
    packed.tofile(tmp_path / "dump.raw")

    raw = np.fromfile(tmp_path / "dump.raw", dtype=np.uint8).reshape(-1, 3).astype(np.uint16)
    first = raw[:, 0] | ((raw[:, 1] & 0x0F) << 8)
    second = (raw[:, 1] >> 4) | (raw[:, 2] << 4)
    frames = np.stack([first, second], axis=1).reshape(4, HEIGHT, WIDTH + 1)
    maps = tandrel.demodulate(frames.astype(np.float32) / 4095)

    assert same_bytes(frames, samples)
    expected = tandrel.demodulate(samples.astype(np.float32) / 4095)
    assert same_bytes(maps.depth, expected.depth)


def test_version_and_help():
    version = run_ok([TANDREL, "--version"]).stdout
    assert tandrel.__version__ and tandrel.__version__ in version
    for name in ("read_exposure", "read_map", "demodulate", "unwrap", "points", "z_depth",
                 "write_maps", "Maps"):
        assert len(getattr(tandrel, name).__doc__.splitlines()) > 3, name


def help_list(program, option, pattern):
    """The word list the program's --help prints from its table for an option."""
    lines = [line for line in run_ok([program, "--help"]).stdout.splitlines()
             if line.startswith(f"  {option} ")]
    assert len(lines) == 1, (program, option)
    return re.search(pattern, lines[0]).group(1).split(",")


def test_docstrings_and_stub_name_the_programs_words():
    """The word lists of the docstrings and the stub are the programs' tables."""
    # The functions return the programs' default maps.
    demodulated = help_list(TANDREL, "--maps", r"\(default: ([a-z,]+)\)")
    unwrapped = help_list(UNWRAP, "--maps", r"\(default: ([a-z,]+)\)")
    # and, given a camera, the maps tandrel-unwrap writes only when asked (zdepth)
    optional = [m for m in help_list(UNWRAP, "--maps", r"of ([a-z,]+) ") if m not in unwrapped]
    # the correction's map only in its mode; the camera's otherwise
    assert optional[-1] == "multipath"
    correcting, optional = optional[-1:], optional[:-1]
    flags = help_list(UNWRAP, "--invalid-if", r"all, none, ([a-z,-]+) ")
    words = list(dict.fromkeys(demodulated + unwrapped + optional + correcting))

    listed = re.search(r"demodulate gives ([a-z, ]+);\s+unwrap gives ([a-z, ]+);\s+"
                       r"with a camera, either also gives ([a-z, ]+);\s+"
                       r"unwrap correcting multipath also gives ([a-z, ]+)\.", tandrel.Maps.__doc__)
    assert [w.split(", ") for w in listed.groups()] == [demodulated, unwrapped, optional,
                                                         correcting]
    returned = tandrel.demodulate.__doc__.split("Returns Maps with", 1)[1].split(", float32", 1)[0]
    assert re.findall(r"'([a-z]+)'", returned) == demodulated
    returned = tandrel.unwrap.__doc__.split("Returns Maps with", 1)[1]
    assert re.findall(r"'([a-z]+)'", returned) == unwrapped
    invalid_if = re.search(r"any of ([a-z,\s-]+?)\n\s*noise_model", tandrel.unwrap.__doc__).group(1)
    assert re.split(r",\s+", invalid_if) == flags

    stub = open(os.path.join(os.path.dirname(tandrel.__file__), "__init__.pyi")).read()
    maps_class = stub.split("class Maps", 1)[1].split("\n    def ", 1)[0]
    assert re.findall(r"^    ([a-z]+): _Float32$", maps_class, re.M) == words
    functions = next(p for p in tandrel.__doc__.split("\n\n") if p.startswith("read_exposure"))
    named = [name for line in re.findall(r"^([A-Za-z_]+(?:, [A-Za-z_]+)*) ", functions, re.M)
             for name in line.split(", ")]
    exceptions = {name for name in tandrel.__all__
                  if isinstance(getattr(tandrel, name), type) and issubclass(getattr(tandrel, name), Exception)}
    assert sorted(named) == sorted(set(tandrel.__all__) - exceptions - {"__version__"})
    # The manual's table of functions (docs/python.md) and its table of exceptions.
    manual = open(os.path.join(os.path.dirname(__file__), "..", "docs", "python.md")).read()
    functions = manual.split("## Functions", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\| `([a-z_]+)\(", functions, re.M)
    assert sorted(listed + ["Maps"]) == sorted(named)
    errors = manual.split("## Errors", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^\| `tandrel\.([A-Za-z]+)`", errors, re.M)
    assert sorted(listed) == sorted(exceptions)
