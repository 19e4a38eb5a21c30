# Types of the tandrel module, for editors and type checkers.
from collections.abc import Iterator, Mapping, Sequence
from os import PathLike
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str

class Error(ValueError):
    subject: str
    reason: str

class ArgumentError(Error, TypeError): ...
class FileError(Error, OSError): ...
class Warning(UserWarning): ...

_Path = str | bytes | PathLike[str] | PathLike[bytes]
_Window = tuple[int, int, int, int]
_Float32 = npt.NDArray[np.float32]
_Attributes = dict[str, Any]

class Maps(Mapping[str, _Float32]):
    int: _Float32
    amp: _Float32
    phase: _Float32
    depth: _Float32
    residual: _Float32
    valid: _Float32
    confidence: _Float32
    sigma: _Float32
    flags: _Float32
    zdepth: _Float32
    multipath: _Float32
    def __init__(self, entries: Mapping[str, npt.ArrayLike]
                 | Sequence[tuple[str, npt.ArrayLike, Mapping[str, Any]]]) -> None: ...
    def __getitem__(self, word: str) -> _Float32: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __getattr__(self, word: str) -> _Float32: ...
    def attributes(self, word: str) -> _Attributes: ...

@overload
def read_exposure(paths: Sequence[_Path] | _Path, channel: str = "R", part: int | str = 0, *,
                  with_window: Literal[False] = False, phases: str | Sequence[float] | None = None,
                  phase_channels: str | Sequence[str] | None = None) -> _Float32: ...
@overload
def read_exposure(paths: Sequence[_Path] | _Path, channel: str = "R", part: int | str = 0, *,
                  with_window: Literal[True], phases: str | Sequence[float] | None = None,
                  phase_channels: str | Sequence[str] | None = None) -> tuple[_Float32, _Window]: ...
def read_map(path: _Path, size: tuple[int, int] | None = None) -> tuple[_Float32, _Attributes]: ...
def demodulate(frames: npt.ArrayLike | Sequence[npt.ArrayLike], frequency: float | str = 20e6, *,
               depth_unit: Literal["m", "mm"] = "m", min_amplitude: float | None = None,
               saturation: float | None = None, denoise: int = 0, threads: int = 1,
               data_window: _Window | None = None, intrinsics: Sequence[float] | npt.ArrayLike | None = None,
               distortion: Sequence[float] | None = None, fov: float | None = None,
               camera: _Path | None = None,
               out: Mapping[str, npt.NDArray[np.float32]] | None = None,
               maps: str | Sequence[str] | None = None, noise_model: str | None = None,
               invalid_if: str = "all", phases: str | Sequence[float] | None = None) -> Maps: ...
def unwrap(exposures: Sequence[tuple[float | str, npt.ArrayLike | Sequence[npt.ArrayLike]]], *,
           depth_unit: Literal["m", "mm"] = "m", min_amplitude: float | None = None,
           saturation: float | None = None, max_residual: float | None = None,
           min_confidence: float = 0.95, invalid_if: str = "all", noise_model: str | None = None,
           denoise: int = 0, threads: int = 1, data_window: _Window | None = None,
           intrinsics: Sequence[float] | npt.ArrayLike | None = None,
           distortion: Sequence[float] | None = None, fov: float | None = None,
           camera: _Path | None = None,
           out: Mapping[str, npt.NDArray[np.float32]] | None = None,
           multipath: Literal["off", "flag", "correct"] | None = None, phases: str | Sequence[float] | Sequence[str | Sequence[float]] | None = None) -> Maps: ...
def points(depth: npt.ArrayLike, intrinsics: Sequence[float] | npt.ArrayLike | None = None,
           distortion: Sequence[float] | None = None, fov: float | None = None, *,
           valid: npt.ArrayLike | None = None, input_unit: Literal["m", "mm"] = "m",
           depth_unit: Literal["m", "mm"] = "m", threads: int = 1,
           camera: _Path | None = None, out: npt.NDArray[np.float32] | None = None) -> _Float32: ...
def z_depth(depth: npt.ArrayLike, intrinsics: Sequence[float] | npt.ArrayLike | None = None,
            distortion: Sequence[float] | None = None, fov: float | None = None, *,
            valid: npt.ArrayLike | None = None, input_unit: Literal["m", "mm"] = "m",
            depth_unit: Literal["m", "mm"] = "m", threads: int = 1,
           camera: _Path | None = None, out: npt.NDArray[np.float32] | None = None) -> _Float32: ...
def write_maps(base: _Path, maps: Maps | Mapping[str, npt.ArrayLike], format: str = "cimg",
               sync: bool = False) -> list[str]: ...
