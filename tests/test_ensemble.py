"""Ensemble correlation: exact sums in any order and on any number of workers, sparse pairs, errors."""

import numpy as np
import pytest

import patchscan
import pivkit
import xarray as xr
from pivkit import cli, ensemble, ensemble_job
from pivkit.synthetic import particle_frames, write_movie
from pivkit_helpers import uniform
from reelview_movies import require_ffmpeg

SHIFT = (2.3, -1.6)


def sparse_pairs(count, shape=(160, 192), bits=8, density=0.0004, seed=0):
    """Pairs with about 0.4 particle images per 32 x 32 window."""
    return [tuple(particle_frames(shape, 2, uniform(*SHIFT), seed=seed + k, density=density,
                                  bits=bits)) for k in range(count)]


def as_integers(exact):
    """An ExactSum's planes as Python integers."""
    exact._carry()
    return exact.high.astype(object) * ensemble.LIMB + exact.low.astype(object)


def test_carried_limbs_sum_exactly_in_any_order():
    rng = np.random.default_rng(3)
    addends = rng.integers(0, 2 ** 52, (40, 5)).astype(np.float64)
    expected = addends.astype(np.int64).astype(object).sum(axis=0)
    for order in (range(40), rng.permutation(40)):
        total = ensemble.ExactSum(5, bound=2 ** 62)      # room for one addend: a carry each time
        for k in order:
            total.add(addends[k])
        assert list(as_integers(total)) == list(expected)
    other = ensemble.ExactSum(5, bound=2 ** 52)
    other.add(addends[0])
    total.merge(other)
    assert list(as_integers(total)) == list(expected + addends[0].astype(np.int64))


@pytest.mark.parametrize("bits, method", [(8, "ssd"), (16, "ssd"), (16, "sad")])
def test_summed_planes_are_the_sum_of_single_pair_scores(bits, method):
    pairs = sparse_pairs(7, shape=(96, 112), bits=bits, density=0.004)
    plan = ensemble.Plan(pairs[0][0].shape, pairs[0][0].dtype, method=method, threads=2)
    assert plan.exact

    # Pass 1 against the batch call on each padded pair, summed as Python integers.
    rows, cols = plan.layout.corners(32)
    corners = np.stack([rows, cols], axis=1)
    batch = patchscan.ssd_batch if method == "ssd" else patchscan.sad_batch
    expected = sum(batch(*(np.pad(f, plan.layout.pad, mode="edge") for f in pair), corners,
                         corners - plan.search, (32, 32), (48, 48)).astype(np.int64).astype(object)
                   for pair in pairs)
    summed = ensemble.sums_in_process(plan, pairs[::-1], 0, 0.0, 0.0, pairs_at_once=3)
    assert summed.pairs == 7
    assert (as_integers(summed.scores) == expected).all()

    # A later pass, every pair deformed by one field: shuffled, in threads, against one pair at a time.
    u = np.full(plan.layout.shape, SHIFT[0]) + np.linspace(-0.3, 0.3, plan.layout.shape[1])
    v = np.full(plan.layout.shape, SHIFT[1])
    single = [ensemble.chunk_sums(plan, [pair], 1, u, v) for pair in pairs]
    order = np.random.default_rng(1).permutation(7)
    summed = ensemble.sums_in_process(plan, [pairs[k] for k in order], 1, u, v, pairs_at_once=2)
    for name in ("scores", "energies"):
        expected = sum(as_integers(getattr(s, name)) for s in single)
        assert (as_integers(getattr(summed, name)) == expected).all()


@pytest.mark.parametrize("bits", [8, 16, 64])
def test_the_field_does_not_depend_on_order_or_threads(bits):
    pairs = sparse_pairs(9, shape=(96, 112), bits=min(bits, 16), density=0.002)
    if bits == 64:
        pairs = [(a.astype(np.float64), b.astype(np.float64)) for a, b in pairs]
    reference = pivkit.analyze_ensemble(pairs, threads=1)
    shuffled = [pairs[k] for k in np.random.default_rng(2).permutation(9)]
    # Float sums follow the pairs' order: only the number of threads may change.
    others = [pivkit.analyze_ensemble(iter(pairs), pairs_at_once=3, threads=2)]
    if bits != 64:
        others.append(pivkit.analyze_ensemble((p for p in shuffled), pairs_at_once=4))
    for field in others:
        for name in ("u", "v", "peak_ratio", "valid", "replaced"):
            assert np.array_equal(getattr(field, name), getattr(reference, name)), name
    assert reference.settings["pairs"] == 9 and reference.settings["ensemble"]
    assert pivkit.analyze_ensemble(iter(pairs), passes=1).settings["pairs"] == 9


def test_recovers_a_shift_on_sparse_pairs_where_single_pairs_fail():
    pairs = sparse_pairs(30)
    field = pivkit.analyze_ensemble(pairs)
    error = np.hypot(field.u - SHIFT[0], field.v - SHIFT[1])
    assert field.valid.mean() > 0.95 and np.sqrt(np.mean(error ** 2)) < 0.1
    # Single pairs: most vectors fail validation (the uniform field hides it once they are
    # replaced), and unvalidated they are far off.
    assert max(pivkit.analyze(a, b).valid.mean() for a, b in pairs[:4]) < 0.5
    raw = [pivkit.analyze(a, b, validate=False) for a, b in pairs[:4]]
    assert min(np.sqrt(np.mean(np.hypot(f.u - SHIFT[0], f.v - SHIFT[1]) ** 2)) for f in raw) > 0.5


def test_bad_pairs_are_refused_naming_the_pair():
    a, b = sparse_pairs(1, shape=(64, 64))[0]
    cases = [([], "no frame pairs"),
             ([(a, b[:, :60])], "pair 0: frames of shapes"),
             ([(a, b), (a[:, :60], b[:, :60])], "pair 1: frames of shapes"),
             ([(a, b), (a, b.astype(np.uint16))], "pair 1: frames of types"),
             ([(a, b), (a,)], r"pair 1 is not a \(frame_a, frame_b\) pair")]
    for pairs, message in cases:
        with pytest.raises(ValueError, match=message):
            pivkit.analyze_ensemble(pairs, passes=1)


def test_command_in_process_and_on_two_workers(tmp_path, monkeypatch):
    require_ffmpeg()
    frames = particle_frames((96, 128), 9, uniform(*SHIFT), seed=5, density=0.003)
    movie = write_movie(tmp_path / "sparse.mkv", frames)
    stores = []
    for name, extra in (("here", []), ("dask", ["--workers", "2"])):
        out = tmp_path / name
        assert cli.main(["run", movie, "-o", str(out), "--ensemble", "--quiet", *extra]) == 0
        with xr.open_zarr(out / "ensemble.zarr") as stored:
            stores.append(stored.load())
    here, dask = stores
    assert here.identical(dask)
    assert list(here["frame_b"].values) == list(range(1, 9)) and here.attrs["pairs"] == 8
    direct = pivkit.analyze_ensemble(list(zip(frames[:-1], frames[1:])))
    assert np.array_equal(here["u"].values, direct.u) and np.array_equal(here["v"].values, direct.v)
    # An existing ensemble is kept: refused without --resume, left as it is with it.
    assert cli.main(["run", movie, "-o", str(tmp_path / "here"), "--ensemble", "--quiet"]) == 1
    assert cli.main(["run", movie, "-o", str(tmp_path / "here"), "--ensemble", "--quiet",
                     "--resume"]) == 0

    # Ctrl-C in a later pass: status 130 and no store, not even a partial one.
    def interrupted(plan, pairs, number, *rest, **options):
        if number:
            raise KeyboardInterrupt
        return ensemble.sums_in_process(plan, pairs, number, *rest, **options)

    monkeypatch.setattr(ensemble_job, "sums_in_process", interrupted)
    assert cli.main(["run", movie, "-o", str(tmp_path / "cut"), "--ensemble", "--quiet"]) == 130
    assert not list((tmp_path / "cut").iterdir())
