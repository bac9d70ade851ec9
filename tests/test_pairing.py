"""How frames pair: A/B names found and said, the frame double pairing leaves out named, and the
closing warning that names the --pairing the source suggests."""

import warnings

import numpy as np
import pytest

import imageio.v3 as iio

from pivkit import frame_pairs
from pivkit._outputs import story
from pivkit._sources import Source, ab_suffixes, other_pairing, pair_indices


def write_named(folder, names, shape=(8, 8)):
    folder.mkdir(exist_ok=True)
    for k, name in enumerate(names):
        iio.imwrite(folder / name, np.full(shape, k, np.uint8))
    return folder


@pytest.mark.parametrize("names, marks", [
    (["run1_0000_a.tif", "run1_0000_b.tif", "run1_0001_a.tif", "run1_0001_b.tif"], ("_a", "_b")),
    (["img0001A.png", "img0001B.png", "img0002A.png", "img0002B.png"], ("A", "B")),
    (["p_0001_1.png", "p_0001_2.png", "p_0002_1.png", "p_0002_2.png"], ("_1", "_2")),
    (["x_0_a.png", "x_0_b.png", "x_1_a.png"], ("_a", "_b")),                  # an odd A at the end
    (["frame_1.png", "frame_2.png", "frame_3.png", "frame_4.png"], None),      # a plain sequence
    (["a_0_a.png", "a_0_b.png", "a_1_b.png", "a_1_a.png"], None),              # B before A
    (["s_0_a.png", "s_0_b.tif"], None),                                         # two extensions
    (["only_a.png"], None),
])
def test_ab_names(names, marks):
    assert ab_suffixes(names) == marks


def test_auto_pairs_ab_folders_double_and_says_so(tmp_path):
    names = ["run1_%04d_%s.png" % (k // 2, "ab"[k % 2]) for k in range(6)]
    folder = write_named(tmp_path / "ab", names)
    with pytest.warns(RuntimeWarning, match=r"pairing: double \(A/B names: run1_0000_a.png with "
                                            r"run1_0000_b.png"):
        pairs = list(frame_pairs(folder))
    assert [(int(a[0, 0]), int(b[0, 0])) for _, a, b in pairs] == [(0, 1), (2, 3), (4, 5)]

    plain = write_named(tmp_path / "plain", ["f%03d.png" % k for k in range(4)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")      # consecutive, as always, and silent
        assert len(list(frame_pairs(plain))) == 3


@pytest.mark.parametrize("kind", ["images", "movie", "count"])
def test_double_pairing_names_the_odd_frame_it_leaves_out(tmp_path, kind):
    folder = write_named(tmp_path / "odd", ["f%03d.png" % k for k in range(5)])
    if kind == "images":
        frames, left_out = Source(folder), r".*odd/f004.png, which has no partner"
    elif kind == "movie":
        tifffile = pytest.importorskip("tifffile")
        tifffile.imwrite(tmp_path / "odd.tif", np.zeros((5, 8, 8), np.uint8))
        frames, left_out = Source(tmp_path / "odd.tif"), r"frame 4 of .*odd.tif"
    else:
        frames, left_out = 5, r"frame 4"
    with pytest.warns(RuntimeWarning, match=r"double pairing leaves out the last of 5 frames, "
                                            + left_out):
        assert pair_indices(frames, "double") == [(0, 1), (2, 3)]


AB = ["r_0_a.png", "r_0_b.png", "r_1_a.png", "r_1_b.png"]
PLAIN = ["f0.png", "f1.png", "f2.png", "f3.png", "f4.png"]


@pytest.mark.parametrize("paths, count, pairing, other", [
    (AB, 4, "consecutive", "double"),
    (AB, 4, "auto", None),
    (AB, 4, "double", None),
    (PLAIN, 5, "consecutive", None),
    (PLAIN, 5, "double", "consecutive"),
    (PLAIN[:4], 4, "consecutive", "double"),    # an even count may be a double-frame camera's
    ([], 11, "consecutive", None),               # a movie: only its count
    ([], 12, "double", "consecutive"),
])
def test_other_pairing(paths, count, pairing, other):
    assert other_pairing(paths, count, pairing) == other


@pytest.mark.parametrize("replaced, other, named", [(0.41, "double", True), (0.41, None, False),
                                                    (0.15, "double", False)])
def test_the_closing_warning_names_the_pairing_to_try_only_past_a_fifth_replaced(replaced, other,
                                                                                 named):
    counts = dict(pairs=79, vectors=1000, replaced=int(replaced * 1000), masked=0, no_signal=0,
                  on_edge=0, reach=16, other_pairing=other)
    _, lines = story(counts, 8)
    assert len(lines) == 1 and lines[0].startswith("%.1f %% of the vectors were replaced" % (100 * replaced))
    assert ("try --pairing double" in lines[0]) == named


@pytest.fixture
def ab_run_folder(tmp_path):
    from pivkit._synthetic import particle_frames
    from pivkit_helpers import uniform

    folder = tmp_path / "ab"
    folder.mkdir()
    for k in range(3):      # each A/B pair its own particles: B to the next A does not match
        a, b = particle_frames((96, 128), 2, uniform(1.5, -0.75), seed=10 + k)
        iio.imwrite(folder / ("run1_%04d_a.png" % k), a)
        iio.imwrite(folder / ("run1_%04d_b.png" % k), b)
    return folder


def test_a_run_of_ab_images_paired_consecutively_is_told_to_try_double(tmp_path, capsys, ab_run_folder):
    from pivkit import _cli as cli

    out = tmp_path / "out"
    assert cli.main(["run", str(ab_run_folder), "-o", str(out), "--pairing", "consecutive", "--quiet"]) == 0
    warning = [line for line in capsys.readouterr().err.splitlines() if "replaced" in line]
    assert len(warning) == 1 and "try --pairing double" in warning[0], warning


def test_the_command_pairs_ab_images_by_default_and_records_what_it_chose(tmp_path, capsys, ab_run_folder):
    import xarray as xr

    from pivkit import _cli as cli

    out = tmp_path / "out"
    assert cli.main(["run", str(ab_run_folder), "-o", str(out), "--quiet"]) == 0
    assert "pairing: double (A/B names" in capsys.readouterr().err
    with xr.open_zarr(out / "vectors.zarr") as stored:
        assert stored.attrs["pairing"] == "double"
        assert stored.sizes["pair"] == 3
    # A resume under the default finds the same settings.
    assert cli.main(["run", str(ab_run_folder), "-o", str(out), "--quiet", "--resume"]) == 0
