"""Typed use of patchscan and reelview, checked by mypy against the installed
stubs (never run). The ignores mark calls the stubs must reject; mypy's
--warn-unused-ignores turns an accepted bad call into an error."""

import os
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import patchscan
import reelview


def displacement(frame_a: npt.NDArray[np.uint8], frame_b: npt.NDArray[np.uint8]) -> Tuple[int, int]:
    scores = patchscan.ssd_correlation(frame_a[16:48, 16:48], frame_b[8:56, 8:56])
    assert_type(scores, npt.NDArray[np.float64])
    dy, dx = np.unravel_index(np.argmin(scores), scores.shape)
    return int(dy) - 8, int(dx) - 8


def sums(window: npt.NDArray[np.float64], region: npt.NDArray[np.float64]) -> float:
    return float(patchscan.sad_correlation(window, region).min())


def batch(frame_a: npt.NDArray[np.uint16], frame_b: npt.NDArray[np.uint16]) -> npt.NDArray[np.float64]:
    corners = np.array([(8, 8), (8, 24)])
    scores = patchscan.sad_batch(frame_a, frame_b, corners + 8, corners, (16, 16), (32, 32), threads=2)
    out = np.empty_like(scores)
    return patchscan.ssd_batch(frame_a, frame_b, corners + 8, corners, (16, 16), (32, 32), out=out)


def running_variants() -> str:
    info = patchscan.kernel_info()
    entry = info["kernels"][("sad", "uint8")]
    assert_type(entry["variants"], Tuple[str, ...])
    return ", ".join(info["instruction_sets"]) + ": " + entry["variant"] + " because " + entry["why"]


def first_green(path: str) -> Optional[npt.NDArray[np.uint8]]:
    with reelview.create_reader((-1, 0), path) as movie:
        assert_type(movie, reelview.MovieReader)
        width, height = movie.size
        assert_type(movie.time_scale, int)
        frame = movie.read_bgra()
        if frame is None:
            return None
        movie.seek(movie.duration // 2)
        return frame[..., 1]


def grey_frames(path: "os.PathLike[str]") -> Tuple[npt.NDArray[np.uint16], float]:
    movie = reelview.create_reader((-1, 0), path, allow_other_files=False)
    assert_type(movie.read("gray"), Optional[npt.NDArray[np.uint8]])
    assert_type(movie.read_frame(-1, pixel_format="gray16"), npt.NDArray[np.uint16])
    assert_type(movie[0], npt.NDArray[np.uint8])
    movie.seek_frame(len(movie) // 2)
    deep = np.stack(list(movie.frames("gray16")))
    times = movie.frame_times
    assert_type(times, npt.NDArray[np.float64])
    movie.close()
    return deep, movie.fps * movie.duration_seconds + float(times[-1])


def rejected(window: npt.NDArray[np.uint8], movie: reelview.MovieReader) -> None:
    patchscan.sad_correlation(window)  # type: ignore[call-arg]
    patchscan.ssd_correlation(window, [[1, 2]])  # type: ignore[arg-type]
    patchscan.ssd_correlation(window=window, region=window)  # type: ignore[call-arg]
    patchscan.sad_batch(window, window, [(0, 0)], [(0, 0)], (1, 1), (1, 1), 2)  # type: ignore[call-arg]
    patchscan.ssd_batch(window, window, [(0, 0)], [(0, 0)], 1, (1, 1))  # type: ignore[arg-type]
    movie.seek(1.5)  # type: ignore[arg-type]
    movie.width = 3  # type: ignore[misc]
    reelview.create_reader((0, 0))  # type: ignore[call-arg]
    movie.read_frame("last")  # type: ignore[call-overload]
    movie.seek_frame(index=2)  # type: ignore[call-arg]
    movie.position = 2  # type: ignore[misc]
    patchscan.kernel_info()["kernels"]["sad"]  # type: ignore[index]


version: str = patchscan.__version__ + reelview.__version__
