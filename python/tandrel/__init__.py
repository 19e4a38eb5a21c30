"""tandrel: continuous-wave Time-of-Flight maps from numpy arrays.

The functions of the tandrel programs on arrays in memory, with the same maps
bit for bit:

    import numpy as np, tandrel
    frames = tandrel.read_exposure(["a_0.exr", "a_1.exr", "a_2.exr", "a_3.exr"])
    maps = tandrel.demodulate(frames, frequency=20e6)
    print(np.nanmean(maps.depth), list(maps))   # ['int', 'amp', 'phase', 'depth']
    tandrel.write_maps("out/a", maps, format="exr")

read_exposure   the four frames of an exposure, float32 (4, H, W)
read_map        a map file of any exact format, with what it says of itself
demodulate      intensity, amplitude, phase and depth (tandrel)
unwrap          depth beyond one wrap from 2 or 3 frequencies (tandrel-unwrap)
points, z_depth radial depth to points and to z-depth (tandrel-cloud)
write_maps      maps to files, all or nothing
Maps            the maps of one call, by map word: maps.depth, maps["depth"]

Arrays: a C-contiguous float32 array is used where it lies, never copied and
never written; any other array (float64, integers, a slice with strides, a
read-only array) is converted once to float32 by numpy's rules. Each call runs
on one thread unless given threads=N, and lets other Python threads run while
it computes. A bad argument raises tandrel.Error (a ValueError), one of the
wrong type tandrel.ArgumentError (also a TypeError), a file that cannot be
read or written tandrel.FileError (also an OSError), with the text the
programs print after their name; memory that cannot be had raises
MemoryError, and a path holding a NUL byte ValueError, as open() does. Paths
are str, bytes (any bytes the system allows, UTF-8 or not) or os.PathLike.
"""

import os as _os
from collections.abc import Mapping as _Mapping

import numpy as _np  # the arrays' type; imported first so that errors name numpy

from . import _tandrel

__version__ = _tandrel.__version__
Error = _tandrel.Error
ArgumentError = _tandrel.ArgumentError
FileError = _tandrel.FileError
Warning = _tandrel.Warning  # noqa: A001 - the programs' warning lines

__all__ = ["Error", "ArgumentError", "FileError", "Warning", "Maps", "read_exposure", "read_map", "demodulate",
           "unwrap", "points", "z_depth", "write_maps", "__version__"]


class Maps(_Mapping):
    """The maps of one call, each a float32 array (H, W), under its map word.

    The map words are the programs' output names without the underscore
    ('int' for intensity, 'amp' for amplitude):
        demodulate gives int, amp, phase, depth;
        unwrap gives int, amp, depth, residual, valid, confidence, sigma, flags;
        with a camera, either also gives zdepth;
        unwrap correcting multipath also gives multipath.
    Each is an attribute and a key:

        maps.depth            maps["depth"]            "depth" in maps
        list(maps)            the words in the order the programs write them
        maps.attributes("depth")
            what a file of the map says of itself, as read_map returns it:
            {'map': 'depth', 'unit': 'm', 'modulation_frequency': 20000000.0,
             'frame_data_window': (0, 0, W-1, H-1)}

    Maps(entries) builds one from a dict {word: array} or from
    (word, array, attributes) triples, for write_maps.
    """

    __slots__ = ("_arrays", "_attributes")

    def __init__(self, entries):
        arrays, attributes = {}, {}
        items = entries.items() if isinstance(entries, _Mapping) else entries
        for item in items:
            if len(item) == 2:
                word, array = item
                info = {}
            else:
                word, array, info = item
            arrays[word] = array
            attributes[word] = dict(info)
        object.__setattr__(self, "_arrays", arrays)
        object.__setattr__(self, "_attributes", attributes)

    def __getitem__(self, word):
        return self._arrays[word]

    def __iter__(self):
        return iter(self._arrays)

    def __len__(self):
        return len(self._arrays)

    def __getattr__(self, word):
        if word.startswith("_"):  # copy and pickle probe before the slots are set
            raise AttributeError(word)
        try:
            return self._arrays[word]
        except KeyError:
            raise AttributeError(f"no map {word!r}; these maps are {list(self._arrays)}") from None

    def __setattr__(self, name, value):
        raise AttributeError("Maps is read-only; build a new one with Maps({...})")

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._arrays))

    def attributes(self, word):
        """What a file of map `word` says of itself (a new dict each call)."""
        return dict(self._attributes[word])

    def __reduce__(self):  # copy and pickle: the same maps and attributes
        return (Maps, (self._entries(),))

    def _entries(self):
        return [(word, array, self._attributes[word]) for word, array in self._arrays.items()]

    def __repr__(self):
        shapes = ", ".join(f"{word}: {getattr(array, 'shape', '?')}"
                           for word, array in self._arrays.items())
        return f"Maps({shapes})"


def read_exposure(paths, channel="R", part=0, *, with_window=False, phases=None, phase_channels=None):
    """Read the frames of one exposure (four at 0, 90, 180, 270 degrees, or one per shift).

    paths    four file names, the frames at 0, 90, 180 and 270 degrees, or
             three or more at the shifts demodulate(phases=...) is given;
             OpenEXR, or any frame format tandrel reads by extension (PNG,
             TIFF, npy, pfm, ...; raw frames need the programs' --size);
             or one file name holding every frame (tandrel --stacked): an npy
             of shape (N, H, W), or an OpenEXR part with one channel a frame
    phases   with one stacked file, the shifts it holds (tandrel --phases), which
             say how many frames it holds: four when not given
    phase_channels
             with a stacked OpenEXR part, its channels, one a frame in the
             order of the shifts (tandrel --phase-channels)
    channel  the channel read from every frame (tandrel --channel), default 'R'
    part     the part of multi-part frames, an index from 0 or a name (--part)
    with_window
             also return the 0 degree frame's data window (min_x, min_y,
             max_x, max_y), which demodulate(data_window=...) records in EXR maps

    Returns a float32 array of shape (N, H, W) (and the window). A frame
    without the channel is read as zeros with a tandrel.Warning, as the
    programs warn; frames of one size but different window origins are paired
    pixel by pixel, with a warning. The frames are checked as tandrel checks
    them (damaged files, header bombs, sizes) before memory is given to them;
    a failure raises tandrel.FileError naming the file.
    """
    if isinstance(paths, (str, bytes, _os.PathLike)):
        shifts = 4 if phases is None else len(_phase_text(phases).split(","))
        channels = [] if phase_channels is None else (
            phase_channels.split(",") if isinstance(phase_channels, str) else list(phase_channels))
        frames, window = _tandrel.read_exposure([paths], channel, part, shifts, channels)
    elif phases is not None or phase_channels is not None:
        raise Error("phases: read_exposure takes phases and phase_channels with one stacked file; "
                    "for one file a frame, give demodulate(phases=...)")
    else:
        frames, window = _tandrel.read_exposure(list(paths), channel, part)
    return (frames, window) if with_window else frames


def read_map(path, size=None):
    """Read a map file of any exact format: cimg, cimgz, raw, npy, exr, tif,
    tiff, pfm, pnk, inr, asc, csv (chosen by the file's extension).

    size     (W, H), needed for raw files, which have no header

    Returns (array, attributes): the float32 values, shape (H, W), exactly the
    32-bit patterns of the file; and what the file says of itself (EXR maps
    only; the others give empty or None fields):
    {'map': word, 'unit': 'm'|'mm'|'rad'|'', 'modulation_frequency': hertz or
    None, 'frame_data_window': (min_x, min_y, max_x, max_y) or None}.
    """
    return _tandrel.read_map(path, None if size is None else tuple(size))


def demodulate(frames, frequency=20e6, *, depth_unit="m", min_amplitude=None, saturation=None,
               denoise=0, threads=1, data_window=None, intrinsics=None, distortion=None,
               fov=None, camera=None, out=None, maps=None, noise_model=None, invalid_if="all",
               phases=None):
    """The maps of one exposure, as tandrel computes them.

    frames         array (4, H, W), or four arrays (H, W): the samples at 0, 90,
                   180 and 270 degrees. Any numbers: raw sensor dumps can be read
                   with numpy (np.fromfile, bit unpacking) and handed in.
    frequency      modulation frequency in hertz, greater than 0 and within a
                   32-bit float (the programs' rule); rounded to float32
    depth_unit     'm' (default) or 'mm': depth times 1000 before its rounding
    min_amplitude  depth is NaN where the amplitude is below it, or NaN
    saturation     depth is NaN where any raw sample reaches it
    denoise        0 (default, off) or a radius 1..15: I = F0 - F2 and
                   Q = F3 - F1 smoothed before the arctangent over
                   (2*radius+1)^2 pixels, never across a depth edge or a
                   saturated pixel, as tandrel --denoise (noise estimated
                   from the frames); the intensity stays the samples' mean
    threads        threads to compute on (default 1; 0: every core; at most
                   1024, as --threads); the bits never change
    data_window    (min_x, min_y, max_x, max_y) of the frames, recorded in EXR
                   maps; default (0, 0, W-1, H-1)
    intrinsics, distortion, fov, camera
                   the camera of a 'zdepth' map, as points() takes it: with
                   any of them the result also holds 'zdepth', the z-depth
                   (distance along the optical axis) of the final depth, in
                   its unit, the same bits as the program's --maps zdepth
    out            {map word: array} for any of the maps: each is computed
                   into the caller's float32 (H, W) C-contiguous writable
                   array, which must share no memory with the frames or
                   another; the result holds those arrays (numpy's out=)
    maps           the maps to return, as tandrel's --maps: comma-separated
                   words or a list of int, amp, phase, depth, sigma, flags,
                   valid, zdepth, in that order whatever the order given
                   (default: the four, and zdepth with a camera)
    noise_model    'READ,GAIN' (--noise-model): each sample's variance
                   READ^2 + GAIN*F_k for the sigma and the motion test;
                   default: estimated from the frames
    invalid_if     the flag words that make 'valid' 0 (--invalid-if):
                   'all' (default), 'none', or any of the flag words

    'sigma' is the depth's predicted standard deviation (depth unit),
    'flags' the sum of the bits of the reasons set (bits as tandrel's: 1
    invalid-sample, 2 saturated, 4 low-amplitude, 32 flying, 256 motion),
    'valid' 1 where no reason of invalid_if is set; with any of them the
    depth is cleared by min_amplitude and saturation alone, as tandrel's. A
    warning says when the frames are too small for the motion test's noise
    estimate.

    phases         the frames' phase shifts in degrees (tandrel --phases), a
                   sequence of three or more numbers or their comma-separated
                   text; frames then (N, H, W) or N arrays, frame k at the k-th
                   shift. 0, 90, 180, 270 in any order: the frames are put in
                   that order, the maps bit for bit those without phases.
                   Other shifts give the four maps of tandrel --phases (I, Q
                   from the shifts' sums or least-squares fit, amplitude pi A
                   for every N) and take frequency, depth_unit and threads
                   only.

    Returns Maps with 'int', 'amp', 'phase', 'depth', float32 (H, W):
      intensity  (F0 + F1 + F2 + F3) / 4
      amplitude  sqrt((F0 - F2)^2 + (F3 - F1)^2) * pi / 2
      phase      atan2(F3 - F1, F0 - F2), -pi..pi
      depth      c * phase / (4 pi f), phase + 2 pi where negative, 0..c/(2f):
                 radial, the distance along each pixel's ray
    with the programs' precision at every step, so the same bits as tandrel's
    files. A NaN sample gives NaN in all four maps. The frames are only read.
    """
    if phases is not None:
        text = phases if isinstance(phases, str) else ",".join(repr(float(d)) for d in phases)
        try:
            degrees = [float(part) for part in text.split(",")]
        except ValueError:
            degrees = None  # demodulate_shifts names what is wrong
        if degrees is not None and sorted(degrees) == [0.0, 90.0, 180.0, 270.0]:
            frames = [frames[degrees.index(shift)] for shift in (0.0, 90.0, 180.0, 270.0)]
        else:
            given = {"min_amplitude": min_amplitude, "saturation": saturation, "data_window": data_window,
                     "intrinsics": intrinsics, "distortion": distortion, "fov": fov, "camera": camera,
                     "out": out, "maps": maps, "noise_model": noise_model}
            others = [name for name, value in given.items() if value is not None]
            others += ["denoise"] if denoise else []
            others += ["invalid_if"] if invalid_if != "all" else []
            if others:
                raise Error("phases: shifts other than 0, 90, 180 and 270 take frequency, depth_unit "
                            "and threads only, not " + ", ".join(others))
            if not isinstance(frames, _np.ndarray):
                frames = _np.stack([_np.asarray(frame, dtype=_np.float32) for frame in frames])
            return Maps(_tandrel.demodulate_shifts(frames, text, frequency, depth_unit, threads))
    return Maps(_tandrel.demodulate(frames, frequency, depth_unit, min_amplitude, saturation,
                                    denoise, threads, _window(data_window), intrinsics,
                                    _list(distortion), fov, camera, out,
                                    maps if maps is None or isinstance(maps, str)
                                    else ",".join(maps), noise_model, invalid_if))


def _phase_text(shifts):
    return shifts if isinstance(shifts, str) else ",".join(repr(float(d)) for d in shifts)


def _phase_lists(phases, count):
    """unwrap's phases=: one list (text or numbers) for every exposure, or one per exposure."""
    if phases is None:
        return None
    if isinstance(phases, str) or all(not isinstance(p, (str, list, tuple)) for p in phases):
        return [_phase_text(phases)]
    return [_phase_text(p) for p in phases]


def unwrap(exposures, *, depth_unit="m", min_amplitude=None, saturation=None, max_residual=None,
           min_confidence=0.95, invalid_if="all", noise_model=None, denoise=0, threads=1,
           data_window=None, intrinsics=None, distortion=None, fov=None, camera=None, out=None,
           multipath=None,
           phases=None):
    """Depth beyond one wrap from the exposures of one scene at 2 or 3 frequencies,
    as tandrel-unwrap computes it.

    exposures      [(hertz, frames), ...]: 2 or 3 pairs, frames as demodulate
                   takes them, all of one size; whole hertz, no two equal,
                   each a multiple of their common divisor f0 at most 64 times
    depth_unit     'm' or 'mm' (depth and residual)
    min_amplitude  a pixel is invalid where any frequency's amplitude is below it
    saturation     a pixel is invalid where any raw sample reaches it
    max_residual   a pixel is flagged 'residual' where the frequencies' distances
                   spread more than this (depth unit); no default
    min_confidence a pixel is flagged 'wrap' where the probability that its
                   wrap counts are right is below this (0..1, default 0.95)
    invalid_if     the flag words that make a pixel invalid, comma-separated:
                   'all' (default), 'none', or any of invalid-sample, saturated,
                   low-amplitude, wrap, residual, flying, no-ray, multipath,
                   motion
    noise_model    'READ,GAIN': each sample's variance READ^2 + GAIN*F_k (frame
                   units); default: estimated from the frames
    denoise        0 (default, off) or a radius 1..15: each frequency's I and Q
                   smoothed before the arctangent, as tandrel-unwrap --denoise
    threads        accepted for symmetry; the unwrapping runs on one thread
    out            {map word: array} for any of the maps, as demodulate takes it
    phases         the frames' phase shifts (tandrel-unwrap --phases): one list
                   (numbers or their comma-separated text) for every exposure,
                   or a list of them, one per exposure; an exposure's frames
                   are then (N, H, W), one per shift. Three frames without
                   noise_model: no 'confidence' or 'sigma', with a warning
    multipath      'off', 'flag' or 'correct', as tandrel-unwrap --multipath;
                   default 'correct' with 3 frequencies, 'flag' with 2

    Returns Maps with 'int' and 'amp' (means over the frequencies), 'depth'
    (0..c/(2 f0), NaN where invalid), 'residual', 'valid' (1 or 0),
    'confidence', 'sigma' (depth unit) and 'flags' (bits as tandrel-unwrap's).
    Correcting multipath, also the map multipath: the depth before minus
    after the correction, 0 where none.
    """
    pairs = [tuple(pair) if isinstance(pair, (list, tuple)) else pair for pair in exposures]
    return Maps(_tandrel.unwrap(pairs, depth_unit, min_amplitude, saturation, max_residual,
                                min_confidence, invalid_if, noise_model, denoise, threads,
                                _window(data_window), intrinsics, _list(distortion), fov,
                                camera, out, multipath, _phase_lists(phases, len(pairs))))


def points(depth, intrinsics=None, distortion=None, fov=None, *, valid=None, input_unit="m",
           depth_unit="m", threads=1, camera=None, out=None):
    """The point of every pixel of a radial depth map, as tandrel-cloud puts it.

    depth        radial depth (distance along the ray), array (H, W)
    intrinsics   (fx, fy, cx, cy) in pixels, or the 3x3 camera matrix K
                 [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] (OpenCV's camera_matrix,
                 Open3D's intrinsic_matrix), or
    fov          the field of view across the width in degrees (ideal pinhole)
    distortion   4, 5 or 8 coefficients in OpenCV's order (k1 k2 p1 p2 k3 k4 k5 k6)
    camera       or a camera file (a path), as the programs' --camera reads it:
                 a tandrel calibration, OpenCV FileStorage YAML or XML, ROS
                 camera_info YAML, Open3D's intrinsic JSON; its image size, when
                 it has one, must be the depth map's
    valid        a validity map (H, W): no point where it is 0 or NaN
    input_unit   the unit of depth, 'm' (default) or 'mm'
    depth_unit   the unit of the points, 'm' (default) or 'mm'
    out          an array to write the points into: float32 (H, W, 3),
                 C-contiguous, writable, sharing no memory with depth or valid

    Returns float32 (H, W, 3): x right, y down, z forward; NaN where a pixel
    has no point (depth not finite or not above 0, invalid, or no ray).
    """
    return _tandrel.points(depth, intrinsics, _list(distortion), fov, valid, input_unit,
                           depth_unit, threads, camera, out)


def z_depth(depth, intrinsics=None, distortion=None, fov=None, *, valid=None, input_unit="m",
            depth_unit="m", threads=1, camera=None, out=None):
    """The z-depth map of a radial depth map, as tandrel-cloud --z-map writes it.

    Arguments as for points(); out: a float32 (H, W) array for the result.
    Returns float32 (H, W): the z coordinate of
    each pixel's point (distance along the optical axis, not along the ray),
    NaN where the pixel has no point. The same values as points()[..., 2].
    """
    return _tandrel.z_depth(depth, intrinsics, _list(distortion), fov, valid, input_unit,
                            depth_unit, threads, camera, out)


def write_maps(base, maps, format="cimg", sync=False):  # noqa: A002 - the option's name
    """Write maps as files '<base>_<word>.<format>', all of them or none.

    base     the prefix of the files, folders included ('out/scene')
    maps     a Maps (from demodulate or unwrap), or a dict {word: array}
    format   any format word of the programs (cimg, raw, exr, npy, tif, pfm,
             png, ...), used as the extension as given
    sync     flush each file to disk before it is renamed into place

    Each file is written beside its final name and renamed into place only
    when all are complete; on any failure none is left. The files are the
    same bytes as the programs write for the same maps. Returns the paths.
    """
    if not isinstance(maps, Maps):
        maps = Maps(maps)
    return _tandrel.write_maps(base, maps._entries(), format, bool(sync))


def _window(window):
    return None if window is None else tuple(int(v) for v in window)


def _list(values):
    return None if values is None else [float(v) for v in values]
