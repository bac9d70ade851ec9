"""The store's schema: one set of names with or without units, NaN wherever nothing was
measured, flags and attributes that every NetCDF engine of xarray writes, the layout
number that resume and the readers check."""

import json
import shutil

import imageio.v3 as iio
import numpy as np
import pytest
import xarray as xr
import zarr

import pivkit
from pivkit import _cli as cli, _outputs
from pivkit._field import decoded_attributes, encoded_attributes
from pivkit._sources import Source
from pivkit._store import read_attributes
from pivkit._synthetic import particle_frames
from pivkit_helpers import read_csv, uniform
from test_pivkit_cli import write_images

SCALE, DT = 2.5e-5, 1e-3
FLAGS = ("valid", "replaced", "masked", "no_signal")
ENGINES = ("scipy", "netcdf4", "h5netcdf")
ENGINE_MODULES = {"scipy": "scipy.io", "netcdf4": "netCDF4", "h5netcdf": "h5netcdf"}


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Two finished runs of three frames with a mask over a block in the middle: in px
    and calibrated."""
    folder = tmp_path_factory.mktemp("schema")
    images = write_images(folder / "images", particle_frames((96, 128), 3, uniform(1.5, -0.75), seed=2))
    mask = np.zeros((96, 128), np.uint8)
    mask[32:80, 48:96] = 255
    iio.imwrite(folder / "mask.png", mask)
    common = [str(images), "--mask", str(folder / "mask.png"), "--quiet"]
    outs = {"px": folder / "px", "m": folder / "m"}
    assert cli.main(["run", "-o", str(outs["px"]), *common]) == 0
    assert cli.main(["run", "-o", str(outs["m"]), *common, "--scale", str(SCALE), "--dt", str(DT)]) == 0
    return dict(outs, images=images, mask=folder / "mask.png")


def opened(out):
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        return dataset.load()


def test_the_names_are_the_same_with_or_without_units_and_all_described(runs):
    px, metric = opened(runs["px"]), opened(runs["m"])
    assert set(px.variables) == set(metric.variables)
    assert {"u", "v", "u_px", "v_px", "masked", "no_signal", "x_px", "y_px"} <= set(px.variables)
    for dataset in (px, metric):
        for name, variable in dataset.variables.items():
            assert variable.attrs.get("long_name") and variable.attrs.get("units"), name
    # Without a scale u, v, x, y are the px ones and say so.
    np.testing.assert_array_equal(px["u"].values, px["u_px"].values)
    np.testing.assert_array_equal(px["x"].values, px["x_px"].values)
    assert px["u"].attrs["units"] == "px per pair" and px["x"].attrs["units"] == "px"
    np.testing.assert_allclose(metric["u"].values, metric["u_px"].values * SCALE / DT, rtol=1e-15)
    assert metric["u"].attrs["units"] == "m s-1" and metric["x"].attrs["units"] == "m"
    np.testing.assert_array_equal(metric["u_px"].values, px["u"].values)

    # On disk the flags are NetCDF bytes with CF flag attributes; xarray reads them as bool.
    group = zarr.open_group(str(runs["px"] / "vectors.zarr"), mode="r")
    for name in FLAGS + ("failed", "done"):
        assert group[name].dtype == np.int8 and px[name].dtype == bool, name
        assert list(group[name].attrs["flag_values"]) == [0, 1]
        assert group[name].attrs["flag_meanings"] == "not_%s %s" % (name, name)
    assert group["digest"].dtype == np.int32 and group["digest"].shape == (2, 2)


def test_nothing_measured_is_nan_and_the_means_leave_it_out(runs, monkeypatch):
    dataset = opened(runs["m"])
    masked = dataset["masked"].values
    assert masked.any() and not masked.all() and masked.all(axis=0).any()
    assert not (dataset["valid"].values & masked).any() and not (dataset["replaced"].values & masked).any()
    for name in ("u", "v", "u_px", "v_px", "peak_ratio"):
        values = dataset[name].values
        assert np.isnan(values[masked]).all() and np.isfinite(values[~masked]).all(), name
    measured = dataset["u"].values[~masked]
    assert float(dataset["u"].mean()) == pytest.approx(measured.mean(), rel=1e-12)

    # The CSV: nan and masked 1 there.
    assert cli.main(["run", str(runs["images"]), "-o", str(runs["m"]), "--mask", str(runs["mask"]),
                     "--scale", str(SCALE), "--dt", str(DT), "--resume", "--csv", "--quiet"]) == 0
    table, units = read_csv(runs["m"] / "vectors.csv")
    assert units["x"] == "m" and units["u"] == "m s-1"
    np.testing.assert_array_equal(table["masked"], masked.ravel())
    assert np.isnan(table["u"][table["masked"] == 1]).all()

    # The mean field drawn: a mean over the values there are, no arrow (NaN) in the body.
    drawn, draw = [], _outputs.quiver_plot

    def drawing(x, y, u, *rest, **named):
        drawn.append(u)
        return draw(x, y, u, *rest, **named)
    monkeypatch.setattr(_outputs, "quiver_plot", drawing)
    _outputs.write_plots(runs["m"], Source(str(runs["images"])), quiet=True)
    mean_u = drawn[0]
    always = masked.all(axis=0)
    assert np.isnan(mean_u[always]).all()
    np.testing.assert_allclose(mean_u[~always], dataset["u"].mean("pair").values[~always], rtol=1e-12)

    counts = _outputs.summary(runs["m"], 8)
    assert counts["masked"] == int(masked.sum())
    assert counts["valid"] + counts["replaced"] + counts["masked"] + counts["no_signal"] == counts["vectors"]


@pytest.mark.parametrize("engine", ENGINES)
def test_every_netcdf_engine_writes_the_store_as_it_stands(runs, tmp_path, engine):
    pytest.importorskip(ENGINE_MODULES[engine])
    for kind in ("px", "m"):
        path = tmp_path / ("%s.nc" % kind)
        with xr.open_zarr(runs[kind] / "vectors.zarr") as dataset:
            dataset.to_netcdf(path, engine=engine)
            expected = dataset.load()
        with xr.open_dataset(path, engine=engine) as back:
            back = back.load()
        for name in expected.variables:
            np.testing.assert_array_equal(back[name].values, expected[name].values, err_msg=name)
            # Flags come back as bool where xarray reads the stored mark (older xarrays on
            # some engines give the int8 on disk: the same 0 and 1).
            allowed = (bool, np.int8) if expected[name].dtype == bool else (expected[name].dtype,)
            assert back[name].dtype in allowed, name
        attrs = read_attributes(back.attrs, str(path))
        assert attrs == read_attributes(expected.attrs, "store")
        assert attrs["validate"] is True and attrs["window"] == [32, 32, 32]

    field = pivkit.analyze(*particle_frames((96, 96), 2, uniform(1.0, 0.5), seed=4), scale=SCALE, dt=DT)
    field.to_xarray().to_netcdf(tmp_path / "field.nc", engine=engine)
    with xr.open_dataset(tmp_path / "field.nc", engine=engine) as back:
        np.testing.assert_array_equal(back["u_px"].values, field.u)
        assert back["valid"].dtype in (bool, np.int8)


def test_attributes_take_netcdf_types_and_come_back_as_they_were():
    attrs = {"validate": True, "mask": None, "source": ["/a/b.png", "/a/c.png"], "window": (32, 16), "one_pass": [32],
             "preprocess": {"highpass": 3.0}, "method": "ssd", "looks_like_json": "[1, 2]",
             "step": 16, "scale": 2.5e-5, "empty": [], "flags": [True, False], "array": np.arange(2)}
    encoded = encoded_attributes(attrs)
    for key, value in encoded.items():
        assert not isinstance(value, bool), key
        assert isinstance(value, (str, int, float)) or all(isinstance(v, (int, float)) for v in value), key
    assert encoded["looks_like_json"] == "[1, 2]" and encoded["step"] == 16
    expected = dict(attrs, window=[32, 16], array=[0, 1])
    assert decoded_attributes(encoded, "here") == expected
    with pytest.raises(ValueError, match="here: attribute 'source' is not the JSON text"):
        decoded_attributes(dict(encoded, source="/a/b.png"), "here")


def json_string_layout(attrs):
    """The attributes as stores before the layout number held them: each a JSON string."""
    native = read_attributes(attrs, "store")
    legacy = {key: json.dumps(value) for key, value in native.items()
              if key not in ("pivkit_version", "pivkit_store")}
    legacy["pivkit_version"] = native["pivkit_version"]
    return legacy


def attributes_edited(edit):
    def edited(store):
        group = zarr.open_group(str(store), mode="r+")
        changed = edit(dict(group.attrs))
        group.attrs.clear()
        group.attrs.update(changed)
    return edited


def removed(store):
    shutil.rmtree(store / "masked")


EDITS = [
    ("no layout number", attributes_edited(json_string_layout), "older layout (none"),
    ("layout 2", attributes_edited(lambda attrs: dict(attrs, pivkit_store=2)), "older layout (2"),
    ("layout 99", attributes_edited(lambda attrs: dict(attrs, pivkit_store=99)), "store layout 99 is newer"),
    ("JSON text broken", attributes_edited(lambda attrs: dict(attrs, source="not json")),
     "attribute 'source' is not the JSON"),
    ("a variable removed", removed, "not a pivkit store (no masked)"),
]


@pytest.mark.parametrize("edit, named", [edit[1:] for edit in EDITS], ids=[edit[0] for edit in EDITS])
def test_stores_of_another_layout_or_hand_edited_end_with_one_line(runs, tmp_path, capsys, edit, named):
    out = tmp_path / "out"
    shutil.copytree(runs["px"], out)
    edit(out / "vectors.zarr")
    zarr.consolidate_metadata(str(out / "vectors.zarr"))
    commands = [["run", str(runs["images"]), "-o", str(out), "--mask", str(runs["mask"]), "--resume"],
                ["stats", str(out)], ["report", str(out)]]
    for command in commands:
        assert cli.main(command + ["--quiet"]) == 1, command
        lines = capsys.readouterr().err.strip().splitlines()
        assert len(lines) == 1 and named in lines[0] and "vectors.zarr" in lines[0], (command, lines)
    assert not (out / "statistics.zarr").exists() and not (out / "report.html").exists()
