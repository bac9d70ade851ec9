"""Physical units: --scale, --calibration and --dt through the store, NetCDF, analyze and VectorField."""

import numpy as np
import pytest
import xarray as xr

import pivkit
from pivkit import _cli as cli, units
from pivkit._synthetic import particle_frames
from pivkit_helpers import uniform
from test_pivkit_cli import pivkit_command, stored, write_images

SHIFT = (1.5, -0.75)
SCALE, DT = 2.5e-5, 1e-3            # 25 um per px, 1 ms between frames


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    return write_images(folder, particle_frames((96, 128), 3, uniform(*SHIFT), seed=2))


def test_scale_and_dt_round_trip_through_the_store_and_netcdf(images, tmp_path):
    px, physical = tmp_path / "px", tmp_path / "m"
    assert cli.main(["run", str(images), "-o", str(px), "--quiet"]) == 0
    assert cli.main(["run", str(images), "-o", str(physical), "--quiet", "--scale", str(SCALE),
                     "--dt", str(DT)]) == 0
    plain, metric = stored(px), stored(physical)
    np.testing.assert_array_equal(metric["u_px"].values, plain["u"].values)      # px kept
    np.testing.assert_allclose(metric["u"].values, plain["u"].values * SCALE / DT, rtol=1e-15)
    np.testing.assert_allclose(metric["y"].values, plain["y"].values * SCALE, rtol=1e-15)
    np.testing.assert_array_equal(metric["x_px"].values, plain["x"].values)
    assert metric.attrs["scale"] == SCALE and metric.attrs["dt"] == DT
    assert metric["u"].attrs["units"] == "m s-1" and metric["x"].attrs["units"] == "m"
    assert metric["x"].attrs["standard_name"] == "projection_x_coordinate"
    assert metric["v_px"].attrs["units"] == plain["v"].attrs["units"] == "px per pair"
    assert all(metric[name].attrs["long_name"] for name in ("u", "v", "valid", "replaced"))

    assert cli.main(["stats", str(physical), "--netcdf", "--quiet"]) == 0
    with xr.open_dataset(physical / "statistics.nc") as netcdf:
        np.testing.assert_allclose(netcdf["mean_u"].values, metric["u"].mean("pair").values, rtol=1e-12)
        assert netcdf["mean_u"].attrs["units"] == "m s-1" and netcdf["tke"].attrs["units"] == "m2 s-2"
        assert netcdf["mean_vorticity"].attrs["units"] == "s-1" and netcdf["x"].attrs["units"] == "m"
        assert netcdf.attrs["scale"] == SCALE and netcdf.attrs["dt"] == DT


CALIBRATIONS = [
    ("point 0 0\npoint 300 400\ndistance 0.05\n", 1e-4, None),
    ("# ruler\n\npoint 10 10   # left mark\npoint 10 210\ndistance 2e-2\n", 1e-4, None),
    ("point 0 0\npoint 3 4\n", None, "two 'point X Y' lines and one 'distance METRES'"),
    ("point 0 0\npoint 0 0.5\ndistance 1\n", None, "at least 1 px apart"),
    ("point 0 0\npoint 3 4\ndistance -1\n", None, "line 3"),
    ("point 0 nan\npoint 3 4\ndistance 1\n", None, "line 1"),
    ("scale 1e-4\n", None, "line 1: expected 'point X Y'"),
]


@pytest.mark.parametrize("text, scale, message", CALIBRATIONS)
def test_calibration_files(tmp_path, text, scale, message):
    path = tmp_path / "calibration.txt"
    path.write_text(text)
    if message is None:
        assert units.read_calibration(str(path)) == pytest.approx(scale, rel=1e-12)
    else:
        with pytest.raises(ValueError, match=message) as error:
            units.read_calibration(str(path))
        assert str(path) in str(error.value)


def test_calibration_file_gives_the_scale_it_names(images, tmp_path):
    calibration = tmp_path / "ruler.txt"
    calibration.write_text("point 0 0\npoint 0 400\ndistance %r\n" % (400 * SCALE))
    out = tmp_path / "out"
    assert cli.main(["run", str(images), "-o", str(out), "--calibration", str(calibration),
                     "--dt", str(DT), "--quiet"]) == 0
    assert stored(out).attrs["scale"] == pytest.approx(SCALE, rel=1e-12)


@pytest.mark.parametrize("options, named", [
    (["--scale", "1e-4"], "give --dt SECONDS"),
    (["--dt", "0.01"], "--dt needs --scale"),
    (["--scale", "0"], "--scale: must be finite and above 0"),
    (["--scale", "nan", "--dt", "1"], "--scale: must be finite and above 0"),
    (["--calibration", "/dev/null", "--dt", "1"], "/dev/null: not a regular file"),
    (["--calibration", "empty.txt", "--dt", "1"], "empty.txt: a calibration needs"),
    (["--calibration", "missing.txt", "--dt", "1"], "missing.txt"),
])
def test_unit_errors_end_with_one_line(images, tmp_path, options, named):
    (tmp_path / "empty.txt").write_text("# nothing\n")
    result = pivkit_command("run", images, "-o", tmp_path / "out", *options, cwd=tmp_path)
    lines = result.stderr.strip().splitlines()
    assert result.returncode == 1 and len(lines) == 1 and named in lines[0], result.stderr


def test_movie_dt_comes_from_its_frame_times(tmp_path):
    movie = tmp_path / "particles.mkv"
    assert cli.main(["demo", "--movie", str(movie), "--frames", "3", "--size", "128"]) == 0
    assert cli.main(["demo", "--movie", str(movie)]) == 1          # never over a file
    out = tmp_path / "out"
    assert cli.main(["run", str(movie), "-o", str(out), "--scale", "1e-4", "--plot", "--report",
                     "--quiet"]) == 0
    assert all((out / name).stat().st_size for name in ("mean_field.png", "pair_0000.png", "report.html"))
    assert "data:image/jpeg;base64," in (out / "report.html").read_text()     # frame A under the field
    dataset = stored(out)
    assert dataset.attrs["dt"] == pytest.approx(0.1)                # the demo's 10 frames/s
    assert dataset["time"].attrs["standard_name"] == "time"


def test_analyze_and_vector_field_take_scale_and_dt():
    frame_a = np.random.default_rng(1).integers(0, 256, (96, 96), dtype=np.uint8)
    frame_b = np.roll(frame_a, 1, axis=1)
    plain = pivkit.analyze(frame_a, frame_b, window=32, step=32)
    field = pivkit.analyze(frame_a, frame_b, window=32, step=32, scale=1e-4, dt=0.01)
    np.testing.assert_array_equal(field.u, plain.u)
    np.testing.assert_allclose(field.u_m_s, plain.u * 0.01)
    np.testing.assert_allclose(field.x_m, plain.x * 1e-4)
    dataset = field.to_xarray()
    assert dataset["u"].attrs["units"] == "m s-1" and dataset["u_px"].attrs["units"] == "px per pair"
    assert repr(field) == ("VectorField(3 x 3 vectors, valid 9, replaced 0, masked 0, window=[32, 32, 32], "
                           "step=32, search=8, method='ssd', scale=0.0001 m/px, dt=0.01 s)")
    with pytest.raises(ValueError, match="needs the field's scale and dt"):
        plain.u_m_s
    for bad in (dict(scale=1e-4), dict(scale=-1, dt=1), dict(scale=1, dt=float("inf"))):
        with pytest.raises(ValueError, match="scale|dt"):
            pivkit.analyze(frame_a, frame_b, window=32, step=32, **bad)
