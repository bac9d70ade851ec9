"""pivkit run against hostile settings and inputs: one line and status 1 with no store made,
notes for what runs but may mislead, status 3 with the reasons when every pair fails, a
resume that checks the store's arrays before trusting them, and a cluster started from
another folder."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import imageio.v3 as iio
import tifffile

from pivkit import _cli as cli, analyze
from pivkit._synthetic import Vortex, particle_frames
from pivkit_helpers import read_store, uniform


def frames(count, shape=(96, 128), bits=8, seed=5):
    return particle_frames(shape, count, uniform(1.5, -0.75), seed=seed, bits=bits)


def write_images(folder, images):
    folder.mkdir()
    for k, image in enumerate(images):
        iio.imwrite(folder / ("frame_%03d.png" % k), image)
    return folder


def command(capsys, *argv):
    """cli.main's status (argparse's SystemExit too) and its lines on standard error."""
    try:
        status = cli.main([str(word) for word in argv])
    except SystemExit as stop:
        status = stop.code
    return status, capsys.readouterr().err.strip().splitlines()


@pytest.fixture
def inputs(tmp_path):
    """The images, files and folders the tables below name."""
    images = write_images(tmp_path / "images", frames(3))
    mixed = write_images(tmp_path / "mixed", frames(2))
    iio.imwrite(mixed / "frame_002.png", frames(1, bits=16)[0])
    rgba = np.zeros((96, 128, 4), np.uint8)
    rgba[:, :64, 3] = 255                   # the mask drawn in alpha only
    iio.imwrite(tmp_path / "rgba_mask.png", rgba)
    (tmp_path / "calibration.txt").write_text("point 0 0\npoint 1 0\ndistance 1e308\n")
    return {"images": images, "mixed": mixed, "rgba_mask": tmp_path / "rgba_mask.png",
            "calibration": tmp_path / "calibration.txt", "out": tmp_path / "out"}


REFUSED = {                  # options (names of `inputs` filled in), what the one line says
    "option misspelt": (["--sacle", "5e-5"], "unrecognized arguments: --sacle 5e-5 (did you mean --scale?)"),
    "negative scale": (["--scale", "-5e-5"], "--scale: must be finite and above 0, got -5e-5"),
    "negative dt": (["--scale", "5e-5", "--dt", "-1"], "--dt: must be finite and above 0"),
    "high-pass beyond the frame": (["--highpass", "1e6"], "highpass of 1e+06 px is wider than the 128x96"),
    "neighbourhood beyond the frame": (["--normalize", "minmax", "--normalize-size", "100000000"],
                                       "normalize_size of 100000000 px is wider"),
    "velocities overflow": (["--scale", "1e300", "--dt", "1e-300"], "beyond the floating-point range"),
    "dt below the finite range": (["--scale", "1e-4", "--dt", "1e-320"], "beyond the floating-point range"),
    "lengths overflow": (["--scale", "1e308", "--dt", "1"], "beyond the floating-point range"),
    "calibration overflows": (["--calibration", "calibration", "--dt", "1"], "beyond the floating-point range"),
    "output under /proc": (["-o", "/proc/pivkit-out"], "/proc/pivkit-out: cannot make the output folder"),
    "mixed bit depths": (["mixed"], "frames of different bit depths"),
    "mask in alpha only": (["--mask", "rgba_mask"], "rgba_mask.png: a mask with transparency"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_absurd_settings_and_inputs_are_refused_with_one_line_before_anything_is_made(inputs, capsys, case):
    options, said = REFUSED[case]
    options = [str(inputs.get(word, word)) for word in options]
    given = [word for word in options if word in (str(inputs["images"]), str(inputs["mixed"]))]
    source = given or [str(inputs["images"])]
    options = [word for word in options if word not in given]
    out = [] if "-o" in options else ["-o", inputs["out"]]
    status, lines = command(capsys, "run", *source, *out, *options, "--quiet")
    assert status == 1 and len(lines) == 1, lines
    assert lines[0].startswith("pivkit: error: ") and said in lines[0], lines
    assert "pivkit: error: pivkit" not in lines[0]
    assert not inputs["out"].exists()


def test_settings_refused_by_the_api_too():
    a, b = frames(2)
    with pytest.raises(ValueError, match="different bit depths"):
        analyze(a, b.astype(np.uint16) * 257)
    with pytest.raises(ValueError, match="highpass of 1e\\+06 px is wider"):
        analyze(a, b, preprocess={"highpass": 1e6})
    # Grey levels whose squares overflow: every vector was replaced by 0, with status 0.
    with pytest.raises(ValueError, match="frame_a has grey levels up to"):
        analyze(a * 1e300, b * 1e300)
    field = analyze(a * 1e12, b * 1e12)
    assert field.valid.mean() > 0.9


def lossy_movie(folder):
    """An H.264 movie of the frames, or a skip where ffmpeg cannot write one."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        pytest.skip("ffmpeg is needed to write an H.264 movie")
    path = folder / "lossy.mp4"
    data = b"".join(frame.tobytes() for frame in frames(4))
    written = subprocess.run([ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo",
                              "-pix_fmt", "gray", "-s", "128x96", "-r", "10", "-i", "-",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)], input=data)
    if written.returncode != 0:
        pytest.skip("this ffmpeg has no H.264 encoder")
    return path


def mostly_masked(folder):
    mask = np.full((96, 128), 255, np.uint8)
    mask[40:56, 40:88] = 0                  # 6.25 % left: drawn the wrong way round
    iio.imwrite(folder / "inverted.png", mask)
    return ["--mask", folder / "inverted.png"]


def colour_frames(folder):
    colour = folder / "colour"
    colour.mkdir()
    for k, frame in enumerate(frames(2)):
        iio.imwrite(colour / ("c_%d.png" % k), np.repeat(frame[..., None], 3, axis=2))
    return [colour]


NOTED = {                        # (inputs, options) made in a folder, what the note says
    "inverted mask": (lambda folder: [folder / "images", *mostly_masked(folder)], "masks 93.8 % of the frame"),
    "colour frames": (colour_frames, "is a colour image"),
    "lossy movie": (lambda folder: [lossy_movie(folder)], "lossy.mp4 is H.264, a lossy codec"),
}


@pytest.mark.parametrize("case", NOTED)
def test_inputs_that_run_but_may_mislead_are_said_in_a_note(inputs, capsys, case):
    make, said = NOTED[case]
    status, lines = command(capsys, "run", *make(inputs["images"].parent), "-o", inputs["out"], "--quiet")
    assert status == 0, lines
    assert lines and lines[0].startswith("pivkit: ") and said in lines[0], lines


def complex_frames(folder):
    folder.mkdir()
    for k in range(3):
        tifffile.imwrite(folder / ("c_%d.tif" % k), np.full((64, 64), 1 + 1j, np.complex64))
    return folder


def test_every_pair_failed_ends_with_status_3_and_the_reasons(tmp_path, capsys):
    status, lines = command(capsys, "run", complex_frames(tmp_path / "complex"), "-o", tmp_path / "out", "--quiet")
    assert status == cli.PAIRS_FAILED, lines
    assert lines[0] == "pivkit: no pair of 2 could be analysed", lines
    assert "failed: pair 0 (frames 0 and 1)" in lines[1] and "c_0.tif" in lines[1], lines
    assert "complex64" in lines[1] and "2 of 2 pairs failed" in lines[-1], lines
    assert not any("no finished pairs" in line for line in lines)
    store = read_store(tmp_path / "out")
    assert store["failed"].all() and not store["done"].any()


# -- resume: the store's arrays checked before they are trusted ----------------------
def zarray_edited(name, **changes):
    def edit(store):
        path = store / name / ".zarray"
        layout = json.loads(path.read_text())
        layout.update(changes)
        path.write_text(json.dumps(layout))
    return edit


def every_compressor_removed(store):
    for name in os.listdir(store):
        if (store / name / ".zarray").exists():
            zarray_edited(name, compressor=None)(store)


def attributes_edited(change):
    def edit(store):
        path = store / ".zattrs"
        path.write_text(json.dumps(change(json.loads(path.read_text()))))
    return edit


EDITED = {                      # edit of the store, what the line of --resume says
    "u as float32": (zarray_edited("u", dtype="<f4"), "u is <f4 [2, 5, 7]"),
    "u's compressor removed": (zarray_edited("u", compressor=None), "u's chunks decode by its compressor none"),
    # zarr 2 fails on the flags' raw bytes before the codec check: one line all the same.
    "every compressor removed": (every_compressor_removed, ("chunks decode by its compressor none",
                                                            "not a pivkit store (cannot reshape")),
    "another compressor": (zarray_edited("v", compressor={"id": "zlib", "level": 1}),
                           "v's chunks do not decode by its compressor"),
    "done in one chunk": (zarray_edited("done", chunks=[2]), "done is |i1 [2] in chunks of [2]"),
    "digest removed": (lambda store: shutil.rmtree(store / "digest"), "not a pivkit store (no digest)"),
    "attributes removed": (attributes_edited(lambda attrs: {}), "has lost its pivkit attributes"),
    "layout number removed": (attributes_edited(lambda attrs: {k: v for k, v in attrs.items()
                                                               if k != "pivkit_store"}),
                              "has lost its pivkit_store attribute"),
    "window removed": (attributes_edited(lambda attrs: {k: v for k, v in attrs.items() if k != "window"}),
                       "has lost the attributes window"),
}


def tree(folder):
    """Every file under `folder` with its bytes."""
    return {os.path.relpath(os.path.join(root, name), folder): open(os.path.join(root, name), "rb").read()
            for root, _, names in os.walk(folder) for name in names}


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    folder = tmp_path_factory.mktemp("finished")
    images = write_images(folder / "images", frames(3))
    assert cli.main(["run", str(images), "-o", str(folder / "out"), "--quiet"]) == 0
    return images, folder / "out"


@pytest.mark.parametrize("case", EDITED)
def test_resume_refuses_a_store_whose_arrays_or_attributes_were_edited(finished, tmp_path, capsys, case):
    images, made = finished
    edit, said = EDITED[case]
    out = tmp_path / "out"
    shutil.copytree(made, out)
    edit(out / "vectors.zarr")
    before = tree(out)
    status, lines = command(capsys, "run", images, "-o", out, "--resume", "--quiet")
    said = (said,) if isinstance(said, str) else said
    assert status == 1 and len(lines) == 1 and any(text in lines[0] for text in said), lines
    assert tree(out) == before


@pytest.mark.parametrize("case", ["u as float32", "u's compressor removed"])
def test_stats_and_report_refuse_a_store_whose_arrays_were_edited(finished, tmp_path, capsys, case):
    _, made = finished
    edit, said = EDITED[case]
    out = tmp_path / "out"
    shutil.copytree(made, out)
    edit(out / "vectors.zarr")
    for name in ("stats", "report"):
        status, lines = command(capsys, name, out, "--quiet")
        assert status == 1 and len(lines) == 1 and said.split(" [")[0] in lines[0], (name, lines)
        assert "make it again with pivkit run" in lines[0]
    assert not (out / "statistics.zarr").exists() and not (out / "report.html").exists()


def test_a_long_demo_keeps_its_seeding():
    """Particles leaving the frame with the stream come back on the other side, out of view:
    after 300 frames (the stream has crossed the frame) every window still has signal."""
    moved = particle_frames((256, 256), 300, Vortex.for_size(256), seed=1)
    field = analyze(moved[-2], moved[-1])
    assert not field.no_signal.any() and field.valid.mean() > 0.95


# -- a cluster whose workers run in another folder ----------------------------------------
def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def cluster(tmp_path):
    """A real `dask scheduler` and `dask worker` on the loopback, started in a folder of
    their own; its address."""
    pytest.importorskip("distributed")
    from distributed import Client

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    address = "tcp://127.0.0.1:%d" % free_port()
    quiet = dict(cwd=elsewhere, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                                 "127.0.0.1", "--port", address.rsplit(":", 1)[1], "--no-dashboard"],
                                **quiet)]
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", int(address.rsplit(":", 1)[1])), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("the dask scheduler did not start")
                time.sleep(0.2)
        started.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                                         "--nthreads", "1", "--nworkers", "1", "--no-dashboard",
                                         "--host", "127.0.0.1"], **quiet))
        with Client(address, timeout="30s") as client:
            client.wait_for_workers(1, timeout=60)
        yield address
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_relative_inputs_reach_workers_started_in_another_folder(cluster, tmp_path, capsys, monkeypatch):
    here = tmp_path / "here"
    here.mkdir()
    write_images(here / "images", frames(3))
    complex_frames(here / "complex")
    mask = np.zeros((96, 128), np.uint8)
    mask[:, :16] = 255
    iio.imwrite(here / "mask.png", mask)
    monkeypatch.chdir(here)
    status, lines = command(capsys, "run", "images", "-o", "alone", "--mask", "mask.png", "--quiet")
    assert status == 0, lines
    status, lines = command(capsys, "run", "images", "-o", "dask", "--mask", "mask.png", "--quiet",
                            "--scheduler", cluster)
    assert status == 0 and lines == [], lines
    alone, on_dask = read_store(here / "alone"), read_store(here / "dask")
    for name, values in alone.items():
        np.testing.assert_array_equal(on_dask[name], values, err_msg=name)
    # What a worker meets reaches this screen, one line a pair.
    status, lines = command(capsys, "run", "complex", "-o", "failing", "--quiet", "--scheduler", cluster)
    assert status == cli.PAIRS_FAILED, lines
    assert "failed: pair 0" in lines[1] and "complex64" in lines[1], lines


# -- running out: one line naming what ran out ---------------------------------------------
FULL_DISK = """
import errno, sys
from pivkit import _cli, _store
put, written = _store._Arrays.put, []

def filling(self, name, position, value):
    written.append(name)
    if len(written) > 60:
        raise OSError(errno.ENOSPC, "No space left on device")
    return put(self, name, position, value)

_store._Arrays.put = filling
sys.argv = ["pivkit", "run", sys.argv[1], "-o", sys.argv[2], "--quiet"]
sys.exit(_cli.command())
"""


def test_a_full_disk_during_a_run_ends_it_with_one_line(tmp_path):
    """Pairs still in the engine's threads are waited for: ended inside native code as the
    interpreter finished, they took the process down by abort ('terminate called ...')."""
    images = write_images(tmp_path / "images", frames(24, shape=(128, 128)))
    out = tmp_path / "out"
    result = subprocess.run([sys.executable, "-c", FULL_DISK, str(images), str(out)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines() == ["pivkit: error: no space left: free some or write OUT "
                                          "elsewhere (-o)"], result.stderr
    assert not [name for _, _, names in os.walk(out) for name in names if name.endswith(".partial")]


@pytest.mark.parametrize("mib", [450, 600, 700])
def test_a_memory_limit_ends_a_run_with_one_line_naming_what_ran_out(tmp_path, mib):
    """Under an address-space limit (ulimit -v) too small for the run: whatever runs out
    first (memory, threads, OpenCV's buffers, a library's mapping), one line says so."""
    resource = pytest.importorskip("resource")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer maps terabytes of shadow memory: no address-space limit fits it")
    images = write_images(tmp_path / "images", frames(4, shape=(512, 512)))

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (mib * 2 ** 20, resource.RLIM_INFINITY))
    result = subprocess.run([sys.executable, "-m", "pivkit", "run", str(images), "-o", str(tmp_path / "out"),
                             "--quiet"], capture_output=True, text=True, timeout=300, preexec_fn=limited)
    lines = result.stderr.splitlines()
    if result.returncode == 0:
        pytest.skip("the run fits in %d MiB here" % mib)
    assert result.returncode == 1 and len(lines) == 1, result.stderr
    assert lines[0].startswith(("pivkit: error: out of memory", "pivkit: error: out of threads",
                                "pivkit: error: a pair of")), lines


def test_mixed_depths_when_asked_read_the_8_bit_images_as_16_bits(inputs, tmp_path, capsys):
    """--mixed-depths: the run of the mixed folder equals the run of its frames all at 16 bits."""
    widened = tmp_path / "widened"
    widened.mkdir()
    for path in sorted(inputs["mixed"].iterdir()):
        image = iio.imread(path)
        iio.imwrite(widened / path.name, image.astype(np.uint16) * 257 if image.dtype == np.uint8 else image)
    status, lines = command(capsys, "run", inputs["mixed"], "-o", tmp_path / "mixed_out", "--mixed-depths", "--quiet")
    assert status == 0, lines
    assert command(capsys, "run", widened, "-o", tmp_path / "widened_out", "--quiet")[0] == 0
    mixed, alike = read_store(tmp_path / "mixed_out"), read_store(tmp_path / "widened_out")
    for name in ("u", "v", "valid"):
        np.testing.assert_array_equal(mixed[name], alike[name], err_msg=name)
    # Resumed only with the option that made it.
    status, lines = command(capsys, "run", inputs["mixed"], "-o", tmp_path / "mixed_out", "--resume", "--quiet")
    assert status == 1 and "different bit depths" in lines[0], lines


def test_the_statistics_picture_prints_no_text_over_another(finished, tmp_path, monkeypatch):
    """statistics.png: no panel's title, axis label or colour bar text (its label, its
    exponent) drawn over another."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import xarray as xr

    from pivkit import _plotting

    _, made = finished
    out = tmp_path / "out"
    shutil.copytree(made, out)
    assert cli.main(["stats", str(out), "--quiet"]) == 0
    kept = []
    monkeypatch.setattr(plt, "close", kept.append)
    with xr.open_zarr(out / "statistics.zarr") as statistics:
        _plotting.plot_statistics(statistics.load(), str(tmp_path / "statistics.png"))
    figure = kept[0]
    renderer = figure.canvas.get_renderer()
    ticks = {id(label) for ax in figure.axes for label in ax.get_xticklabels() + ax.get_yticklabels()}
    texts = [text for text in figure.findobj(matplotlib.text.Text)
             if text.get_visible() and text.get_text() and id(text) not in ticks]
    boxes = [(text.get_text(), text.get_window_extent(renderer)) for text in texts]
    for k, (name, box) in enumerate(boxes):
        for other, other_box in boxes[k + 1:]:
            assert not box.overlaps(other_box), (name, other)
    plt.close(figure)


DEMO_REFUSED = {                 # arguments of pivkit demo ({folder} filled in), what the line says
    "movie exists": (["--movie", "{folder}/there.mkv"], "there.mkv exists"),
    "no such folder": (["--movie", "{folder}/none/demo.mkv"], "none: no such folder"),
    "too small": (["--movie", "{folder}/demo.mkv", "--size", "16"], "--size 64 or more"),
    "negative frames": (["--movie", "{folder}/demo.mkv", "--frames", "-3"], "must be at least 1, got -3"),
    "option misspelt": (["--movie", "{folder}/demo.mkv", "--frmes", "3"], "(did you mean --frames?)"),
}


@pytest.mark.parametrize("case", DEMO_REFUSED)
def test_demo_refuses_with_one_line_and_writes_nothing(tmp_path, capsys, case):
    (tmp_path / "there.mkv").write_bytes(b"kept")
    words, said = DEMO_REFUSED[case]
    status, lines = command(capsys, "demo", *(word.format(folder=tmp_path) for word in words))
    assert status == 1 and len(lines) == 1 and said in lines[0], lines
    assert sorted(os.listdir(tmp_path)) == ["there.mkv"] and (tmp_path / "there.mkv").read_bytes() == b"kept"
