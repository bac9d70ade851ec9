"""pivkit stats and report against damaged stores, each other and kills, and calibration files:
a clear line, and the outputs of before or the new ones whole, never half of either."""

import hashlib
import os
import random
import shutil
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from pivkit import _cli as cli, report, stats, units
from pivkit._storelock import OutputLock
from results_helpers import make_store, seal

ROWS = report.STATISTICS_ROWS


def snapshot(out):
    """Every file under OUT (links as their targets) with a digest of its content; lock files aside."""
    found = {}
    for top, folders, names in os.walk(out):
        for name in folders + names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                found[os.path.relpath(path, out)] = "-> " + os.readlink(path)
            elif os.path.isfile(path) and not name.endswith(".lock"):
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, out)] = hashlib.sha1(handle.read()).hexdigest()
    return found


def command(capsys, *args):
    """cli.main on these arguments with --quiet: (status, lines on standard error)."""
    status = cli.main([*map(str, args), "--quiet"])
    return status, capsys.readouterr().err.strip().splitlines()


def expected_means(dataset, left_out=(), include_replaced=False):
    """(count, mean_u) over the finished pairs but `left_out`, with NumPy."""
    keep = dataset["done"].values.copy()
    keep[list(left_out)] = False
    used = dataset["valid"].values[keep]
    if include_replaced:
        used = used | dataset["replaced"].values[keep]
    u = np.where(used, dataset["u"].values[keep], 0.0)
    count = used.sum(0)
    with np.errstate(invalid="ignore"):
        return count, np.where(count > 0, u.sum(0) / count, np.nan)


def whole_statistics(out):
    """The statistics at OUT/statistics.zarr checked against their digests and the store."""
    key = stats.checked_pairs(out, lambda line: None)[1]
    result, why_not = stats.read_statistics(str(out / "statistics.zarr"), key, ROWS + ("count",))
    assert why_not is None, why_not
    return result


def hidden(out):
    return sorted(name for name in os.listdir(out) if name.startswith("."))


@pytest.fixture
def made(tmp_path, capsys):
    """A store of 7 pairs (pair 4 not finished) with its statistics, NetCDF and report."""
    out = tmp_path / "out"
    dataset = make_store(out)
    assert command(capsys, "stats", out, "--netcdf") == (0, [])
    assert command(capsys, "report", out) == (0, [])
    return out, dataset


def remove(path):
    os.remove(path)


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


def scribble(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


# (what is done to OUT, the status, a piece of the one line on stderr, the pairs left out)
DAMAGES = [
    ("a u chunk deleted", lambda out: remove(out / "vectors.zarr/u/2.0.0"), 0,
     "1 finished pair of", (2,)),
    ("a v chunk altered", lambda out: scribble(out / "vectors.zarr/v/5.0.0"), 0,
     "is damaged (pairs 5)", (5,)),
    ("a digest lost", lambda out: remove(out / "vectors.zarr/digest/1.0"), 0, "(pairs 1)", (1,)),
    ("every u chunk deleted", lambda out: [remove(p) for p in (out / "vectors.zarr/u").glob("*.0.0")],
     1, "6 finished pairs of", None),
    ("a chunk that is a FIFO", lambda out: fifo(out / "vectors.zarr/u/3.0.0"), 1,
     "u/3.0.0 is not a regular file", None),
    ("a chunk that is a link", lambda out: (remove(out / "vectors.zarr/valid/0.0.0"),
                                           os.symlink("/dev/zero", out / "vectors.zarr/valid/0.0.0")),
     1, "valid/0.0.0 is not a regular file", None),
    ("the metadata garbled", lambda out: [(out / "vectors.zarr" / name).write_bytes(b"\0{garbage")
                                          for name in (".zmetadata", ".zgroup", ".zattrs")],
     1, "not a pivkit store", None),
    ("no pair marked done", lambda out: [remove(p) for p in (out / "vectors.zarr/done").glob("[0-9]*")],
     1, "no finished pairs", None),
    ("the lock a FIFO", lambda out: fifo(out / "statistics.zarr.lock"), 1,
     "statistics.zarr.lock: not a regular file", None),
    ("the lock a link", lambda out: (remove(out / "statistics.zarr.lock"),
                                     os.symlink("/dev/null", out / "statistics.zarr.lock")),
     1, "statistics.zarr.lock: cannot be opened as a lock file", None),
]


@pytest.mark.parametrize("damage, status, told, left_out", [case[1:] for case in DAMAGES],
                         ids=[case[0] for case in DAMAGES])
def test_stats_of_a_damaged_store_leave_out_or_refuse_with_one_line(made, capsys, damage, status, told,
                                                                    left_out):
    out, dataset = made
    damage(out)
    before = snapshot(out)
    result, lines = command(capsys, "stats", out, "--netcdf")
    assert result == status and len(lines) == 1 and told in lines[0], lines
    if status:
        assert snapshot(out) == before                  # the statistics of before, untouched
        return
    written = whole_statistics(out)
    count, mean_u = expected_means(dataset, left_out)
    np.testing.assert_array_equal(written["count"].values, count)         # N counts what was summed
    np.testing.assert_allclose(written["mean_u"].values, mean_u, rtol=1e-12)
    assert written.attrs["pairs"] == 6 - len(left_out)
    with xr.open_dataset(out / "statistics.nc") as netcdf:
        np.testing.assert_array_equal(netcdf["count"].values, count)
    assert hidden(out) == [os.readlink(out / "statistics.zarr")]


def test_a_store_without_digests_is_read_unchecked_and_says_so(tmp_path, capsys):
    out = tmp_path / "out"
    dataset = make_store(out, sealed=False)
    result, lines = command(capsys, "stats", out)
    assert result == 0 and len(lines) == 1 and "no per-pair digests" in lines[0], lines
    # Without them a lost chunk cannot be told; N still counts only what was summed.
    os.remove(out / "vectors.zarr/u/2.0.0")
    assert command(capsys, "stats", out)[0] == 0
    count, _ = expected_means(dataset, (2,))
    with xr.open_zarr(out / "statistics.zarr") as written:
        np.testing.assert_array_equal(written["count"].values, count)


def finish_pair(out, k):
    """Marks pair k of OUT's store done with new vectors, as a resumed run would, and seals it."""
    import zarr

    group = zarr.open_group(str(out / "vectors.zarr"), mode="r+")
    rng = np.random.default_rng(k)
    group["u"][k] = rng.normal(1.0, 0.4, group["u"].shape[1:])
    group["v"][k] = rng.normal(-0.5, 0.3, group["v"].shape[1:])
    group["done"][k] = True
    seal(out / "vectors.zarr")


def table(page):
    """The statistics paragraph of a report and its mean_u cell."""
    text = page.read_text()
    paragraph = text.split("<h2>Statistics</h2><p>", 1)[1].split("</p>", 1)[0]
    return paragraph, float(text.split("<td>mean_u</td><td>", 1)[1].split("<", 1)[0])


def grid_mean(out):
    with xr.open_zarr(out / "vectors.zarr") as dataset:
        done = dataset.isel(pair=np.flatnonzero(dataset["done"].values))
        return float(np.nanmean(stats.statistics(done)["mean_u"].values))


def break_statistics(out):
    version = out / os.readlink(out / "statistics.zarr")
    remove(version / "mean_u" / "0.0")


def old_statistics(out):
    version = out / os.readlink(out / "statistics.zarr")
    remove(version / stats.DIGESTS)


REPORT_CASES = [
    ("statistics of the pairs shown", lambda out: None, 0, None, "from"),
    ("statistics made before a resume went on", lambda out: finish_pair(out, 4), 0,
     "covers 6 pairs (0-3, 5-6), not the 7 pairs (0-6) finished now", "computed for this report"),
    ("statistics from a pair since redone", lambda out: (finish_pair(out, 2)), 0,
     "was made from pairs since done again", "computed for this report"),
    ("statistics damaged", break_statistics, 0, "is damaged (mean_u does not match its digest)",
     "computed for this report"),
    ("statistics of an older pivkit", old_statistics, 0, "has no digests to check",
     "computed for this report"),
    ("statistics being written", lambda out: OutputLock(str(out / "statistics.zarr")).acquire("stats"),
     0, "is being written by another pivkit stats", "computed for this report"),
    ("no statistics", lambda out: remove(out / "statistics.zarr"), 0, None,
     "computed for this report (pivkit stats"),
    ("every u chunk deleted", lambda out: [remove(p) for p in (out / "vectors.zarr/u").glob("*.0.0")],
     1, "6 finished pairs of", None),
    ("a chunk that is a FIFO", lambda out: fifo(out / "vectors.zarr/v/3.0.0"), 1,
     "v/3.0.0 is not a regular file", None),
    ("the lock a FIFO", lambda out: fifo(out / "report.html.lock"), 1,
     "report.html.lock: not a regular file", None),
    ("the page being written", lambda out: OutputLock(str(out / "report.html")).acquire("report"), 1,
     "report.html is in use by another pivkit command", None),
]


@pytest.mark.parametrize("change, status, told, origin", [case[1:] for case in REPORT_CASES],
                         ids=[case[0] for case in REPORT_CASES])
def test_report_shows_statistics_of_the_pairs_it_shows_or_refuses_with_one_line(
        made, capsys, change, status, told, origin):
    out, _ = made
    held = change(out)          # a lock taken stays held while the report runs
    before = snapshot(out)
    result, lines = command(capsys, "report", out)
    assert result == status and len(lines) == (told is not None), lines
    assert told is None or told in lines[0], lines
    if status:
        assert snapshot(out) == before
        return
    paragraph, mean_u = table(out / "report.html")
    assert origin in paragraph and (told is None or told in paragraph), paragraph
    assert mean_u == pytest.approx(grid_mean(out), rel=1e-3)          # "%.4g" on the page
    assert not [name for name in hidden(out) if name.startswith(".report")]
    if held is not None:
        held.release()


def test_report_leaves_out_damaged_pairs_and_names_them(made, capsys):
    out, dataset = made
    remove(out / "vectors.zarr/u/2.0.0")
    assert command(capsys, "stats", out)[0] == 0
    result, lines = command(capsys, "report", out)
    assert result == 0 and len(lines) == 1 and "(pairs 2)" in lines[0], lines
    page = (out / "report.html").read_text()
    assert "5 pairs," in page and "5 pairs (0-1, 3, 5-6) from" in page
    assert page.count("PIV.pairs.push(") == 5


HOSTILE = "</script><script>alert(1)</script><!-- <script \u2028\u2029 & \udcff"


def test_report_data_is_escaped_for_any_string(tmp_path, capsys):
    import json

    import zarr

    out = tmp_path / HOSTILE.replace("/", "_").replace("\udcff", "")
    make_store(out)
    group_attrs = out / "vectors.zarr" / "u" / ".zattrs"
    attrs = json.loads(group_attrs.read_text())
    attrs["units"] = HOSTILE
    group_attrs.write_text(json.dumps(attrs))
    zarr.consolidate_metadata(str(out / "vectors.zarr"))        # the edited attributes are the ones read
    assert command(capsys, "report", out)[0] == 0
    page = (out / "report.html").read_text(encoding="utf-8")
    scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
    assert page.count("<script") == len(scripts) == 1 + 6 + 1 + 1      # meta, pairs, ranges, code
    for body in scripts[:-1]:
        assert not re.search(r"<!--|<script|</|[\u2028\u2029]", body, re.I), body[:200]
    meta = json.loads(scripts[0].split("meta: ", 1)[1].rsplit(", pairs: []};", 1)[0])
    assert meta["velocity"] == HOSTILE
    assert "<script>alert" not in page.replace(scripts[-1], "")


# -- at once, and stopped at any moment ----------------------------------------------------
def start(*args):
    """pivkit as a process group of its own, as a terminal's foreground job is."""
    return subprocess.Popen([sys.executable, "-m", "pivkit", *map(str, args), "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, cwd="/")


@pytest.fixture(scope="module")
def larger_made(tmp_path_factory):
    """A store of 60 pairs, about two seconds of pivkit stats --netcdf, and its statistics made with
    the replaced vectors (the old outputs: told apart from the new ones by their values)."""
    out = tmp_path_factory.mktemp("larger") / "out"
    dataset = make_store(out, pairs=61, shape=(40, 48), uncertainty=True, unfinished=(60,))
    assert cli.main(["stats", str(out), "--netcdf", "--include-replaced", "--quiet"]) == 0
    assert cli.main(["report", str(out), "--quiet"]) == 0
    old = {"count": expected_means(dataset, include_replaced=True)[0],
           "page": (out / "report.html").read_bytes()}
    return out, old, expected_means(dataset)[0]


@pytest.fixture
def larger(larger_made, tmp_path):
    made, old, new = larger_made
    out = tmp_path / "out"
    shutil.copytree(made, out, symlinks=True)       # statistics.zarr stays a link to its version
    return out, old, new


def assert_old_or_new(out, old, new):
    written = whole_statistics(out)
    assert any(np.array_equal(written["count"].values, count) for count in (old["count"], new))
    with xr.open_dataset(out / "statistics.nc") as netcdf:
        assert any(np.array_equal(netcdf["count"].values, count) for count in (old["count"], new))
    page = (out / "report.html").read_bytes()
    assert page == old["page"] or page.endswith(b"</body></html>\n")


@pytest.mark.parametrize("which", ["stats", "report"])
def test_of_two_at_once_one_writes_and_the_other_is_refused_or_follows(larger, which):
    out, old, new = larger
    options = ["--netcdf"] if which == "stats" else []
    runs = [start(which, out, *options) for _ in range(2)]
    results = [(run.communicate(timeout=120)[1], run.returncode) for run in runs]
    assert 0 in [status for _, status in results], results
    for error, status in results:
        lines = error.splitlines()
        assert status == 0 and not lines or status == 1 and len(lines) == 1 \
            and "in use by another pivkit command" in lines[0], results
    assert_old_or_new(out, old, new)
    if which == "stats":
        np.testing.assert_array_equal(whole_statistics(out)["count"].values, new)
    assert hidden(out) == [os.readlink(out / "statistics.zarr")]


@pytest.mark.parametrize("which, sig, seed", [
    ("stats", signal.SIGKILL, 1), ("stats", signal.SIGKILL, 2), ("stats", signal.SIGKILL, 3),
    ("stats", signal.SIGINT, 4), ("stats", signal.SIGINT, 5),
    ("report", signal.SIGKILL, 6), ("report", signal.SIGINT, 7)])
def test_stopped_at_a_random_moment_leaves_the_old_outputs_or_the_new_ones_whole(
        larger, capsys, which, sig, seed):
    out, old, new = larger
    moment = random.Random(seed).uniform(0.5, 3.5)
    process = start(which, out, *(["--netcdf"] if which == "stats" else []))
    time.sleep(moment)
    os.killpg(process.pid, sig)
    _, error = process.communicate(timeout=60)
    context = "stopped after %.2f s: status %s, %r" % (moment, process.returncode, error)
    if sig == signal.SIGINT:
        assert process.returncode in (0, 130) and len(error.splitlines()) == (process.returncode == 130), \
            context
    else:
        assert process.returncode in (0, -signal.SIGKILL), context
    assert_old_or_new(out, old, new)
    # The next run finishes and removes what the stopped one left.
    assert command(capsys, which, out, *(["--netcdf"] if which == "stats" else [])) == (0, []), context
    assert_old_or_new(out, old, new)
    assert hidden(out) == [os.readlink(out / "statistics.zarr")], context


def test_statistics_of_an_older_pivkit_are_replaced_in_one_step(made, capsys):
    out, dataset = made
    version = out / os.readlink(out / "statistics.zarr")
    os.remove(out / "statistics.zarr")
    os.rename(version, out / "statistics.zarr")         # a folder, as older pivkits wrote it
    assert command(capsys, "stats", out) == (0, [])
    assert os.path.islink(out / "statistics.zarr") and hidden(out) == [os.readlink(out / "statistics.zarr")]
    np.testing.assert_array_equal(whole_statistics(out)["count"].values, expected_means(dataset)[0])


def test_outputs_replace_what_lies_at_their_names_never_what_it_points_at(made, tmp_path, capsys):
    out, dataset = made
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "kept").write_text("kept")
    for name, target in (("statistics.zarr", victim), ("statistics.nc", victim / "kept"),
                         ("report.html", victim / "kept")):
        if os.path.isdir(out / name) and not os.path.islink(out / name):
            shutil.rmtree(out / name)
        elif os.path.lexists(out / name):
            os.remove(out / name)
        os.symlink(target, out / name)
    assert command(capsys, "stats", out, "--netcdf") == (0, [])
    assert command(capsys, "report", out) == (0, [])
    assert sorted(os.listdir(victim)) == ["kept"] and (victim / "kept").read_text() == "kept"
    np.testing.assert_array_equal(whole_statistics(out)["count"].values, expected_means(dataset)[0])
    assert not os.path.islink(out / "statistics.nc") and not os.path.islink(out / "report.html")


def test_stats_refuse_while_another_holds_their_lock(made, capsys):
    out, _ = made
    before = snapshot(out)
    held = OutputLock(str(out / "statistics.zarr"), shared=True).acquire("report")     # a report reading
    try:
        result, lines = command(capsys, "stats", out)
    finally:
        held.release()
    assert result == 1 and len(lines) == 1 and "then run pivkit stats again" in lines[0], lines
    assert snapshot(out) == before


# -- calibration files ---------------------------------------------------------------------
CALIBRATIONS = [
    ("whole, past 64 KiB", ("# %s\n" % ("x" * 70)) * 1000 + "point 0 0\npoint 300 400\ndistance 0.25\n",
     0.25 / 500, None),
    ("a byte-order mark and CRLF", "\ufeffpoint 0 0\r\npoint 300 400\r\ndistance 0.05\r\n", 1e-4, None),
    ("two distances", "point 0 0\npoint 300 400\ndistance 0.05\ndistance 0.5\n", None,
     "line 4: a second 'distance' line (the first is line 3)"),
    ("three points", "point 0 0\npoint 300 400\npoint 1 1\ndistance 0.05\n", None,
     "line 3: a third 'point' line"),
    ("a long line", "point 0 0\n" + "y" * 100000 + "\n", None, "line 2: expected 'point X Y'"),
    ("NULs", b"\0" * (10 << 20), None, "not a calibration file (larger than 1024 KiB"),
    ("a few NULs", b"point 0 0\0\npoint 3 4\ndistance 1\n", None, "not a calibration file (not text)"),
    ("not UTF-8", b"point 0 0\npoint 3 4\ndistance 1 \xff\n", None, "not a calibration file (not text)"),
    ("over 1 MiB", "#\n" * (1 << 19) + "point 0 0\npoint 3 4\ndistance 1\n", None, "larger than 1024 KiB"),
    ("a FIFO", None, None, "not a regular file"),
    ("a folder", "folder", None, "not a regular file"),
]


@pytest.mark.parametrize("content, scale, message", [case[1:] for case in CALIBRATIONS],
                         ids=[case[0] for case in CALIBRATIONS])
def test_calibration_files_are_read_whole_or_refused_with_a_short_line(tmp_path, content, scale, message):
    path = tmp_path / "calibration.txt"
    if content is None:
        os.mkfifo(path)
    elif content == "folder":
        path.mkdir()
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    if message is None:
        assert units.read_calibration(str(path)) == pytest.approx(scale, rel=1e-12)
        return
    with pytest.raises(ValueError, match=re.escape(message)) as error:
        units.read_calibration(str(path))
    told = str(error.value)
    assert str(path) in told and "\n" not in told and len(told) < len(str(path)) + 120, told
