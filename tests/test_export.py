"""What leaves a store: the ensemble and statistics stores through every NetCDF engine,
pivkit export's formats each read back by its own reader, its refusals, and the plots'
units."""

import os
import re
import xml.etree.ElementTree as ElementTree

import imageio.v3 as iio
import numpy as np
import pytest
import xarray as xr

from pivkit import _cli as cli, _outputs, _plotting, export as exporting
from pivkit._chunks import StoreReader
from pivkit._sources import Source
from pivkit._store import read_attributes
from pivkit._synthetic import particle_frames
from pivkit_helpers import read_csv, uniform
from test_pivkit_cli import write_images

SCALE, DT = 2.5e-5, 1e-3
ENGINES = {"scipy": "scipy.io", "netcdf4": "netCDF4", "h5netcdf": "h5netcdf"}
FLAGS = ("valid", "replaced", "masked", "no_signal")


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """A calibrated run of four frames with a mask, with uncertainties, its statistics and
    an ensemble of the same frames."""
    folder = tmp_path_factory.mktemp("export")
    images = write_images(folder / "images", particle_frames((96, 128), 4, uniform(1.5, -0.75), seed=2))
    mask = np.zeros((96, 128), np.uint8)
    mask[32:80, 48:96] = 255
    iio.imwrite(folder / "mask.png", mask)
    common = [str(images), "--mask", str(folder / "mask.png"), "--quiet", "--scale", str(SCALE),
              "--dt", str(DT)]
    assert cli.main(["run", "-o", str(folder / "m"), *common, "--uncertainty"]) == 0
    assert cli.main(["stats", str(folder / "m"), "--quiet"]) == 0
    assert cli.main(["run", "-o", str(folder / "e"), *common, "--ensemble"]) == 0
    assert cli.main(["run", "-o", str(folder / "px"), *common[:4]]) == 0
    assert cli.main(["stats", str(folder / "px"), "--quiet"]) == 0
    with xr.open_zarr(folder / "m" / "vectors.zarr") as dataset:
        stored = dataset.load()
    return dict(folder=folder, out=folder / "m", px=folder / "px", images=images, stored=stored,
                ensemble=folder / "e" / "ensemble.zarr", statistics=folder / "m" / "statistics.zarr")


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_ensemble_and_statistics_stores_go_through_every_netcdf_engine(runs, tmp_path, engine):
    pytest.importorskip(ENGINES[engine])
    for kind in ("ensemble", "statistics"):
        path = tmp_path / ("%s.nc" % kind)
        with xr.open_zarr(runs[kind]) as dataset:
            dataset.to_netcdf(path, engine=engine)
            expected = dataset.load()
        for name, variable in expected.variables.items():
            assert variable.attrs.get("long_name") and variable.attrs.get("units"), (kind, name)
        with xr.open_dataset(path, engine=engine) as back:
            back = back.load()
        for name in expected.variables:
            np.testing.assert_array_equal(back[name].values, expected[name].values, err_msg=name)
        assert read_attributes(back.attrs, kind) == read_attributes(expected.attrs, kind)
    ensemble = xr.open_zarr(runs["ensemble"])
    assert ensemble["valid"].dtype == bool and ensemble["pair"].dtype == np.int32
    assert ensemble["masked"].values.any() and np.isnan(ensemble["u"].values[ensemble["masked"].values]).all()
    assert read_attributes(ensemble.attrs, "e")["ensemble"] is True


def test_statistics_attributes_come_back_native_to_their_readers(runs):
    from pivkit import stats

    positions, key = stats.checked_pairs(runs["out"], print)
    numbers = runs["stored"]["pair"].values[positions]
    chosen, why_not = stats.read_statistics(str(runs["statistics"]), key, ["mean_u"], numbers)
    assert why_not is None and chosen.attrs["include_replaced"] is False
    assert chosen.attrs["validate"] is True and chosen.attrs["pairs"] == 3


def test_statistics_without_uncertainties_hold_nan_for_them(runs):
    with xr.open_zarr(runs["px"] / "statistics.zarr") as written:
        assert np.isnan(written["u_uncertainty_rms"].values).all()
        assert np.isnan(written["vorticity_uncertainty"].values).all()
        measured = written["count"].values > 0
        assert np.isfinite(written["mean_u"].values[measured]).all()
        assert np.isnan(written["mean_u"].values[~measured]).all() and (~measured).any()
    with xr.open_zarr(runs["statistics"]) as written:
        assert np.isfinite(written["u_uncertainty_rms"].values[written["count"].values > 0]).all()


def _expected(stored, name):
    values = stored[name].values
    return values.astype(np.int8) if values.dtype == bool else values


def _read_back(fmt, path):
    """{name: values over (pair, y, x)}, {name: unit} and the pair numbers, read from the
    exported `path` with the format's own reader (or, for Tecplot, with NumPy)."""
    if fmt == "netcdf":
        with xr.open_dataset(path) as back:
            back = back.load()
        return ({name: back[name].values for name in exporting.FIELDS},
                {name: back[name].attrs["units"] for name in ("x", "u")}, back["pair"].values)
    if fmt == "hdf5":
        import h5py
        with h5py.File(path, "r") as handle:
            assert [scale.label for scale in handle["u"].dims] in (["pair", "y", "x"], ["", "", ""])
            return ({name: handle[name][()] for name in exporting.FIELDS},
                    {name: handle[name].attrs["units"] for name in ("x", "u")}, handle["pair"][()])
    if fmt == "mat":
        import scipy.io
        mat = scipy.io.loadmat(path)
        units = mat["units"][0, 0]
        return ({name: np.moveaxis(mat[name], -1, 0) for name in exporting.FIELDS},
                {name: str(units[name][0]) for name in ("x", "u")}, mat["pair"].ravel())
    if fmt == "vtk":
        import meshio
        collection = ElementTree.parse(os.path.join(path, "vectors.pvd")).getroot()
        files = [entry.get("file") for entry in collection.iter("DataSet")]
        meshes = [meshio.read(os.path.join(path, name)) for name in files]
        for mesh in meshes:
            np.testing.assert_array_equal(mesh.point_data["velocity"][:, :2],
                                          np.stack([mesh.point_data["u"], mesh.point_data["v"]], 1))
        shape = (len(meshes),) + tuple(np.unique(mesh.points[:, k]).size for k in (1, 0))
        fields = {name: np.stack([mesh.point_data[name] for mesh in meshes]).reshape(shape)
                  for name in exporting.FIELDS}
        return fields, {}, np.array([int(re.search(r"(\d+)", name).group(1)) for name in files]), meshes
    if fmt == "tecplot":
        with open(path) as handle:
            lines = handle.read().splitlines()
        names = re.findall(r'"([^"]+)"', lines[1])
        zones = [k for k, line in enumerate(lines) if line.startswith("ZONE")]
        tables, numbers = [], []
        for k in zones:
            i, j = (int(re.search(r"\b%s=(\d+)" % key, lines[k]).group(1)) for key in ("I", "J"))
            numbers.append(int(re.search(r'T="pair (\d+)"', lines[k]).group(1)))
            tables.append(np.loadtxt(lines[k + 1:k + 1 + i * j]).reshape(j, i, len(names)))
        table = np.stack(tables)
        units = {name.split(" [")[0]: name.partition(" [")[2][:-1] for name in names}
        return ({name.split(" [")[0]: table[..., n] for n, name in enumerate(names)}, units,
                np.array(numbers))
    raise AssertionError(fmt)


@pytest.mark.parametrize("fmt", ["netcdf", "hdf5", "mat", "vtk", "tecplot", "csv"])
def test_every_format_reads_back_as_the_store_holds_it(runs, tmp_path, fmt):
    stored = runs["stored"]
    path = exporting.export(runs["out"], fmt, tmp_path / ("exported_" + fmt))
    assert path == str(tmp_path / ("exported_" + fmt))
    assert sorted(os.listdir(tmp_path)) == [".exported_%s.lock" % fmt, "exported_" + fmt]
    if fmt == "csv":
        table, units = read_csv(path)
        assert units["x"] == "m" and units["u"] == "m s-1"
        for name in ("u", "v", "u_uncertainty", "masked", "no_signal", "valid"):
            np.testing.assert_allclose(table[name], _expected(stored, name).ravel(), rtol=1e-5)
        np.testing.assert_array_equal(table["pair"], np.repeat(stored["pair"].values, stored["u"][0].size))
        return
    fields, units, numbers = _read_back(fmt, path)[:3]
    np.testing.assert_array_equal(numbers, stored["pair"].values)
    for name in exporting.FIELDS:
        rtol = 1e-15 if fmt not in ("tecplot",) else (1e-8 if name in ("u", "v", "u_px", "v_px") else 1e-5)
        np.testing.assert_allclose(fields[name], _expected(stored, name), rtol=rtol, atol=0, err_msg=name)
    masked = stored["masked"].values
    assert masked.any() and np.isnan(fields["u"][masked]).all() and np.isnan(fields["v_px"][masked]).all()
    assert np.isfinite(fields["u_uncertainty"][stored["valid"].values]).all()
    if units:
        assert units["x"] == "m" and units["u"] == "m s-1"
    if fmt == "vtk":
        mesh = _read_back(fmt, path)[3][0]
        x, y = np.meshgrid(stored["x"].values, stored["y"].values)
        np.testing.assert_array_equal(mesh.points[:, :2], np.stack([x.ravel(), y.ravel()], 1))
        assert mesh.cells[0].type == "quad" and len(mesh.cells[0].data) == (x.shape[0] - 1) * (x.shape[1] - 1)


def test_netcdf_with_each_engine_and_the_store_own_pairs_only(runs, tmp_path):
    from pivkit._store import _chunk_files
    for engine, module in ENGINES.items():
        pytest.importorskip(module)
        path = exporting.export(runs["out"], "netcdf", tmp_path / ("%s.nc" % engine), engine=engine)
        with xr.open_dataset(path, engine=engine) as back:
            np.testing.assert_array_equal(back["u"].values, runs["stored"]["u"].values)
            assert back["valid"].dtype in (bool, np.int8)
            assert read_attributes(back.attrs, path)["scale"] == SCALE
    assert _chunk_files(str(runs["out"] / "vectors.zarr")).fields      # the store is left as it was


def test_refusals_are_one_line_and_leave_nothing_behind(runs, tmp_path, capsys, monkeypatch):
    out = str(runs["out"])
    (tmp_path / "taken.nc").write_text("mine")
    with pytest.raises(exporting.InputError, match="unknown export format 'vtkx' \\(one of netcdf, vtk"):
        exporting.export(out, "vtkx")
    cases = [(["--format", "netcdf", "--output", str(tmp_path / "taken.nc")],
              "taken.nc exists: add --overwrite"),
             (["--format", "netcdf", "--output", str(tmp_path / "no" / "v.nc")], "no: no such folder"),
             (["--format", "mat", "--output", str(tmp_path)], "exists: add --overwrite"),
             (["--format", "csv", "--output", str(tmp_path), "--overwrite"], "is not a regular file"),
             (["--format", "csv", "--output", out + "/vectors.zarr/u/x.csv"], "inside the store"),
             (["--format", "csv", "--output", "/proc/x.csv"], "/proc/x.csv: cannot be written (")]
    for extra, message in cases:
        capsys.readouterr()
        assert cli.main(["export", out, *extra]) == 1, extra
        lines = capsys.readouterr().err.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], (extra, lines)
    assert cli.main(["export", str(tmp_path), "--format", "csv"]) == 1
    assert "no vectors.zarr here" in capsys.readouterr().err
    assert (tmp_path / "taken.nc").read_text() == "mine"

    # What a killed export left is removed by the next one; --overwrite replaces.
    leftover = tmp_path / (".taken.nc.%s.partial" % ("0" * 32))
    leftover.write_text("half")
    assert cli.main(["export", out, "--format", "netcdf", "--output", str(tmp_path / "taken.nc"),
                     "--overwrite", "--quiet"]) == 0
    assert capsys.readouterr().out == "pivkit: wrote %s\n" % (tmp_path / "taken.nc")
    assert not leftover.exists()
    with xr.open_dataset(tmp_path / "taken.nc") as back:
        assert back.sizes["pair"] == 3
    os.remove(tmp_path / "taken.nc")
    (tmp_path / "taken.nc").write_text("mine")
    for _ in range(2):      # a folder output replaced whole
        exporting.export(out, "vtk", tmp_path / "v_vtk", overwrite=True)
    assert len(os.listdir(tmp_path / "v_vtk")) == 4
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".partial")]

    # Another export of the same output is refused while one writes it.
    held = exporting._lock(str(tmp_path / "v.h5"))
    try:
        with pytest.raises(exporting.InputError, match="being written by another pivkit export"):
            exporting.export(out, "hdf5", tmp_path / "v.h5")
    finally:
        held.release()

    # Stopped while writing: no output, no hidden file left.
    def stopped(*args, **named):
        raise KeyboardInterrupt
    monkeypatch.setattr(exporting, "_WRITERS", dict(exporting._WRITERS, tecplot=stopped))
    with pytest.raises(KeyboardInterrupt):
        exporting.export(out, "tecplot", tmp_path / "v.dat")
    left = sorted(name for name in os.listdir(tmp_path) if not name.endswith(".lock"))
    assert left == ["taken.nc", "v_vtk"]


def test_damaged_pairs_end_the_export_naming_them(runs, tmp_path):
    import shutil
    out = tmp_path / "copy"
    shutil.copytree(runs["out"] / "vectors.zarr", out / "vectors.zarr")
    (out / "vectors.zarr" / "v_px" / "1.0.0").write_bytes(b"garbage")
    os.remove(out / "vectors.zarr" / "masked" / "2.0.0")
    for fmt in ("netcdf", "hdf5", "csv"):
        with pytest.raises(exporting.InputError, match=r"2 finished pairs are damaged \(pairs 1-2\): "
                                                       r"pivkit run --resume redoes them"):
            exporting.export(out, fmt)
    assert sorted(os.listdir(out)) == [".vectors.csv.lock", ".vectors.h5.lock", ".vectors.nc.lock",
                                       "vectors.zarr"]
    # A FIFO in the store is never opened (it would block): refused, named.
    os.remove(out / "vectors.zarr" / "masked" / "1.0.0")
    os.mkfifo(out / "vectors.zarr" / "masked" / "1.0.0")
    with pytest.raises(exporting.InputError, match=r"masked/1.0.0 is not a regular file"):
        exporting.export(out, "tecplot")


def test_a_store_of_many_blocks_is_read_in_order(runs, monkeypatch):
    import pivkit._chunks as chunks
    monkeypatch.setattr(chunks, "BLOCK_VALUES", 1)      # one pair a block
    reader = StoreReader(runs["out"])
    starts = [start for start, block in reader.blocks(["u", "valid"])]
    assert starts == [0, 1, 2]
    whole = reader.read_block(0, 3, ["u", "valid"])
    np.testing.assert_array_equal(whole["u"], runs["stored"]["u"].values)
    assert whole["valid"].dtype == np.int8


def test_plots_speak_the_store_units(runs, monkeypatch, tmp_path):
    drawn = []
    draw = _plotting.quiver_plot

    def drawing(x, y, u, v, flagged, **named):
        drawn.append(dict(named, x=x, u=u))
        return draw(x, y, u, v, flagged, **named)
    monkeypatch.setattr(_outputs, "quiver_plot", drawing)
    monkeypatch.setattr(_plotting, "quiver_plot", drawing)
    _outputs.write_plots(runs["out"], Source(str(runs["images"])), quiet=True)
    mean, first = drawn[:2]
    for plot in (mean, first):
        assert plot["length_unit"] == "m" and plot["velocity_unit"] == "m s-1"
    assert first["frame_scale"] == SCALE
    np.testing.assert_array_equal(first["x"], mean["x"])
    stored = runs["stored"]
    np.testing.assert_array_equal(first["u"], stored["u"].values[0])

    import pivkit
    frames = particle_frames((96, 96), 2, uniform(1.0, 0.5), seed=4)
    field = pivkit.analyze(*frames, scale=SCALE, dt=DT)
    ax = field.plot(frame=frames[0])
    assert ax.get_xlabel() == "x, m" and drawn[-1]["velocity_unit"] == "m s-1"
    np.testing.assert_allclose(drawn[-1]["u"], field.u_m_s)
    assert ax.get_xlim()[1] == pytest.approx(95.5 * SCALE)
    assert pivkit.analyze(*frames).plot().get_xlabel() == "x, px"
