"""Ensemble correlation: exact sums in any order and on any number of workers, sparse pairs, errors."""

import numpy as np
import pytest

import patchscan
import pivkit
import xarray as xr
from pivkit._storelock import OutputLock
from pivkit import _cli as cli, _ensemble as ensemble, _ensemble_job as ensemble_job
from pivkit import preprocess as prep
from pivkit._settings import INTERPOLATIONS
from pivkit._store import read_attributes
from pivkit._synthetic import Vortex, particle_frames, write_movie
from pivkit_helpers import uniform
from reelview_movies import require_ffmpeg

SHIFT = (2.3, -1.6)


def sparse_pairs(count, shape=(160, 192), bits=8, density=0.0004, seed=0):
    """Pairs with about 0.4 particle images per 32 x 32 window."""
    return [tuple(particle_frames(shape, 2, uniform(*SHIFT), seed=seed + k, density=density,
                                  bits=bits)) for k in range(count)]


def as_integers(limbs):
    """Exact sums (limbs low, high) as Python integers."""
    return limbs[1].astype(object) * ensemble.LIMB + limbs[0].astype(object)


def pair_sums(plan, pairs, stage, u=0.0, v=0.0):
    """The engine's sums of `stage` over `pairs` in one call."""
    shape = plan.layout.shape
    return pivkit._engine.ensemble_sums(plan.native(), [a for a, _ in pairs], [b for _, b in pairs],
                                        stage.number, stage.reach, stage.index,
                                        np.broadcast_to(float(u), shape), np.broadcast_to(float(v), shape))


def test_limbs_carry_exactly_in_the_engine_and_in_merges():
    # 16-bit windows of 128 px: an SSD term reaches 2^60, so the low limb carries every
    # few pairs of one call; the merge of chunks carries as well.
    rng = np.random.default_rng(3)
    pairs = [(rng.integers(60000, 65536, (160, 160)).astype(np.uint16),
              rng.integers(0, 6000, (160, 160)).astype(np.uint16)) for _ in range(12)]
    plan = ensemble.Plan((160, 160), np.uint16, window=128, step=16, search=2, passes=1, threads=2)
    stage = ensemble.Stage(0, 2, None)
    singles = [pair_sums(plan, [pair], stage) for pair in pairs]
    together = pair_sums(plan, pairs, stage)
    assert together.pop("exact")
    merged = ensemble.fold(ensemble.Sums({k: v.copy() for k, v in s.items() if k != "exact"}, True, "uint16", 1)
                           for s in singles)
    for name, limbs in together.items():
        expected = sum(as_integers(s[name]) for s in singles)
        assert (as_integers(limbs) == expected).all(), name
        assert (as_integers(merged.planes[name]) == expected).all(), name
        assert (limbs[0] >= 0).all() and (limbs[0] < ensemble.LIMB).all()
    assert max(int(limbs[1].max()) for limbs in together.values()) >= 2 ** 30


@pytest.mark.parametrize("bits, method", [(8, "ssd"), (16, "ssd"), (16, "sad")])
def test_summed_planes_are_the_sum_of_single_pair_scores(bits, method):
    pairs = sparse_pairs(7, shape=(96, 112), bits=bits, density=0.004)
    plan = ensemble.Plan(pairs[0][0].shape, pairs[0][0].dtype, method=method, threads=2)

    # Pass 1 against the batch call on each padded pair, summed as Python integers.
    rows, cols = plan.layout.corners(32)
    corners = np.stack([rows, cols], axis=1)
    batch = patchscan.ssd_batch if method == "ssd" else patchscan.sad_batch
    expected = sum(batch(*(np.pad(f, plan.layout.pad, mode="edge") for f in pair), corners,
                         corners - plan.search, (32, 32), (48, 48)).astype(np.int64).astype(object)
                   for pair in pairs)
    summed = ensemble.sums_in_process(plan, pairs[::-1], ensemble.Stage(0, plan.search, None),
                                      0.0, 0.0, pairs_at_once=3)
    assert summed.pairs == 7 and summed.exact
    assert (as_integers(summed.planes["scores"]) == expected).all()

    # A later pass, every pair deformed by one field: shuffled, in threads, against one pair at a time.
    u = np.full(plan.layout.shape, SHIFT[0]) + np.linspace(-0.3, 0.3, plan.layout.shape[1])
    v = np.full(plan.layout.shape, SHIFT[1])
    later = ensemble.Stage(1, 2, None)
    single = [ensemble.chunk_sums(plan, [pair], later, u, v) for pair in pairs]
    order = np.random.default_rng(1).permutation(7)
    summed = ensemble.sums_in_process(plan, [pairs[k] for k in order], later, u, v, pairs_at_once=2)
    assert sorted(summed.planes) == ["back_block_energies", "back_scores", "back_window_energy",
                                     "block_energies", "scores", "window_energy"]
    for name in summed.planes:
        expected = sum(as_integers(s.planes[name]) for s in single)
        assert (as_integers(summed.planes[name]) == expected).all()


ONE_PAIR_CASES = ([dict(interpolation=i, subpixel=f, method=m) for i in INTERPOLATIONS
                   for f in ("gauss", "parabolic", "centroid") for m in ("ssd", "sad")]
                  + [dict(preprocess=True), dict(window=(48, 32, 32), validate=False), dict(search=2),
                     dict(passes=1, scale=1e-5, dt=0.01), dict(bits=16), dict(bits=16, method="sad"),
                     dict(median_size=3, fit_threshold=0, peak_ratio=1.5, smooth=True, fill_holes=True),
                     dict(median_size=5, median_epsilon=0.05, u_limits=(-3, 3), max_speed=4.0)])


@pytest.mark.parametrize("options", ONE_PAIR_CASES)
def test_the_ensemble_of_one_pair_is_its_analysis_bit_for_bit(options):
    # Every step must agree: widening (search 2 falls short of the vortex), the mirrored
    # fit, validation, no-signal windows (the dark stripe) and the mask. The ensemble sums
    # the planes of the whole widened reach; one pair's analysis reaches beyond
    # +-2 x COARSE_REFINE px through halved frames instead, so the searches stay within.
    options = dict(options)
    options.setdefault("search", pivkit._engine.COARSE_REFINE)
    a, b = particle_frames((160, 192), 2, Vortex.for_size(160), seed=3, density=0.004,
                           bits=options.pop("bits", 8))
    a[:, :50] = b[:, :50] = 0
    mask = np.zeros(a.shape, bool)
    mask[120:, 150:] = True
    single = pivkit.analyze(a, b, mask=mask, **options)
    field = pivkit.analyze_ensemble([(a, b)], mask=mask, **options)
    assert single.no_signal.any() and single.replaced.any()
    for name in ("u", "v", "peak_ratio", "valid", "replaced", "masked", "no_signal"):
        assert np.array_equal(getattr(field, name), getattr(single, name), equal_nan=True), name
    assert np.isnan(field.u_uncertainty).all()
    assert (field.scale, field.dt) == (single.scale, single.dt)
    assert field.settings == dict(single.settings, ensemble=True, pairs=1)


def test_no_signal_only_where_no_pair_shows_particles():
    pairs = sparse_pairs(3, shape=(96, 128), density=0.004)
    for k, (a, b) in enumerate(pairs):
        a[:, :40] = b[:, :40] = 0
        if k:
            a[:, 88:] = b[:, 88:] = 0           # dark in two pairs of three: signal in one
    field = pivkit.analyze_ensemble(pairs, passes=1)
    dark = field.x < 40 - 16
    assert field.no_signal[dark].all() and np.isnan(field.u[dark]).all()
    assert not field.no_signal[field.x > 40].any()
    # The pairs' search for dark windows stops once every window has shown signal: not
    # before, in whatever order or threads the chunks come.
    lit = sparse_pairs(1, shape=(96, 128), density=0.004, seed=9)
    for given in (pairs[::-1] + lit, lit + pairs):
        shared = pivkit.analyze_ensemble(given * 2, passes=1, pairs_at_once=3, threads=1)
        assert not shared.no_signal.any()
    assert np.array_equal(pivkit.analyze_ensemble(pairs * 3, passes=1, pairs_at_once=3).no_signal,
                          field.no_signal)
    assert not pivkit.analyze_ensemble(pairs, passes=1, no_signal=False).no_signal.any()


@pytest.mark.parametrize("bits", [8, 16, 64])
def test_the_field_does_not_depend_on_order_or_threads(bits):
    pairs = sparse_pairs(9, shape=(96, 112), bits=min(bits, 16), density=0.002)
    if bits == 64:
        pairs = [(a.astype(np.float64), b.astype(np.float64)) for a, b in pairs]
    reference = pivkit.analyze_ensemble(pairs, threads=1)
    shuffled = [pairs[k] for k in np.random.default_rng(2).permutation(9)]
    # Float sums follow the pairs' order: only the number of threads may change.
    # threads=3 by default: three chunks side by side (the engine sums each chunk's pairs
    # band by band of windows), one core each.
    others = [pivkit.analyze_ensemble(iter(pairs), pairs_at_once=3, threads=2),
              pivkit.analyze_ensemble(pairs, threads=3)]
    if bits != 64:
        others.append(pivkit.analyze_ensemble((p for p in shuffled), pairs_at_once=4))
    for field in others:
        for name in ("u", "v", "peak_ratio", "valid", "replaced"):
            assert np.array_equal(getattr(field, name), getattr(reference, name)), name
    assert reference.settings["pairs"] == 9 and reference.settings["ensemble"]
    assert pivkit.analyze_ensemble(iter(pairs), passes=1).settings["pairs"] == 9


def test_one_settings_object_as_for_analyze():
    pairs = sparse_pairs(2, shape=(96, 112), density=0.004)
    chosen = pivkit.AnalysisSettings(window=(48, 32), step=16, search=4, method="sad")
    by_object = pivkit.analyze_ensemble(pairs, settings=chosen)
    by_keywords = pivkit.analyze_ensemble(pairs, window=(48, 32), step=16, search=4, method="sad")
    for name in ("u", "v", "peak_ratio", "valid"):
        assert np.array_equal(getattr(by_object, name), getattr(by_keywords, name)), name
    assert by_object.settings == by_keywords.settings
    assert ensemble.Plan(pairs[0][0].shape, np.uint8, settings=chosen).chosen is chosen
    # Bad settings: analyze's error, word for word.
    for given, error in [(dict(settings=chosen, step=8), TypeError),
                         (dict(settings=chosen.as_dict()), TypeError),
                         (dict(method="xcorr"), ValueError),
                         (dict(window=(32, 32), passes=3), ValueError)]:
        with pytest.raises(error) as single:
            pivkit.analyze(*pairs[0], **given)
        with pytest.raises(error) as summed:
            pivkit.analyze_ensemble(pairs, **given)
        assert str(summed.value) == str(single.value)


def test_recovers_a_shift_on_sparse_pairs_where_single_pairs_fail():
    pairs = sparse_pairs(30)
    field = pivkit.analyze_ensemble(pairs)
    error = np.hypot(field.u - SHIFT[0], field.v - SHIFT[1])
    assert field.valid.mean() > 0.95 and np.sqrt(np.mean(error ** 2)) < 0.1
    # Single pairs: about half their vectors fail validation, and even the valid ones are
    # far off, as are all of them unvalidated.
    def rms(field, where=Ellipsis):
        return np.sqrt(np.mean(np.hypot(field.u - SHIFT[0], field.v - SHIFT[1])[where] ** 2))

    singles = [pivkit.analyze(a, b) for a, b in pairs[:4]]
    assert max(f.valid.mean() for f in singles) < 0.7
    assert min(rms(f, f.valid) for f in singles) > 0.2
    assert min(rms(pivkit.analyze(a, b, validate=False)) for a, b in pairs[:4]) > 0.5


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
    with pytest.raises(ValueError, match="uncertainty is not estimated for an ensemble"):
        pivkit.analyze_ensemble([(a, b)], uncertainty=True)
    with pytest.raises(ValueError, match="background of shape"):
        pivkit.analyze_ensemble([(a, b)], background=a[:, :60])


def test_command_in_process_and_on_two_workers(tmp_path, monkeypatch):
    require_ffmpeg()
    frames = particle_frames((96, 128), 9, uniform(*SHIFT), seed=5, density=0.003)
    movie = write_movie(tmp_path / "sparse.mkv", frames)
    options = ["--ensemble", "--quiet", "--background", "min", "--highpass", "4",
               "--scale", "1e-5", "--dt", "0.01"]
    stores = []
    for name, extra in (("here", []), ("dask", ["--workers", "2"])):
        out = tmp_path / name
        assert cli.main(["run", movie, "-o", str(out), *options, *extra]) == 0
        with xr.open_zarr(out / "ensemble.zarr") as stored:
            stores.append(stored.load())
    here, dask = stores
    assert here.identical(dask)
    assert list(here["frame_b"].values) == list(range(1, 9))
    # The job's settings, filters and units, and the ensemble's own, back as they were.
    attrs = read_attributes(here.attrs, "ensemble.zarr")
    assert attrs["pairs"] == 8 and attrs["ensemble"] is True
    assert attrs["window"] == [32, 32, 32] and attrs["preprocess"] == {"highpass": 4.0}
    assert attrs["background"] == "min" and attrs["scale"] == 1e-5
    assert not [name for name in here.variables if "uncertainty" in name]
    direct = pivkit.analyze_ensemble(list(zip(frames[:-1], frames[1:])), preprocess={"highpass": 4},
                                     background=prep.background(frames, "min"), scale=1e-5, dt=0.01)
    assert np.array_equal(here["u_px"].values, direct.u) and np.array_equal(here["v_px"].values, direct.v)
    assert np.array_equal(here["u"].values, direct.u_m_s)
    # An existing ensemble is kept: refused without --resume, left as it is with it.
    assert cli.main(["run", movie, "-o", str(tmp_path / "here"), *options]) == 1
    assert cli.main(["run", movie, "-o", str(tmp_path / "here"), *options, "--resume"]) == 0
    assert cli.main(["run", movie, "-o", str(tmp_path / "here"), "--ensemble", "--quiet",
                     "--resume"]) == 1          # other settings
    # What an ensemble does not do is refused before any work.
    for extra in (["--uncertainty"], ["--background", "min", "--background-frames", "3"], ["--report"]):
        assert cli.main(["run", movie, "-o", str(tmp_path / "refused"), "--ensemble", *extra]) == 1
    assert not (tmp_path / "refused").exists()

    # Ctrl-C in a later pass: status 130 and no store, not even a partial one.
    def interrupted(plan, pairs, stage, *rest, **options):
        if stage.number:
            raise KeyboardInterrupt
        return ensemble.sums_in_process(plan, pairs, stage, *rest, **options)

    monkeypatch.setattr(ensemble_job, "sums_in_process", interrupted)
    assert cli.main(["run", movie, "-o", str(tmp_path / "cut"), "--ensemble", "--quiet"]) == 130
    assert [entry.name for entry in (tmp_path / "cut").iterdir()] == ["ensemble.zarr.lock"]


def test_one_ensemble_at_a_time_and_leftovers_removed(tmp_path, capsys):
    require_ffmpeg()
    movie = write_movie(tmp_path / "m.mkv", particle_frames((64, 64), 3, uniform(*SHIFT), seed=2))
    out = tmp_path / "out"
    out.mkdir()
    leftover = out / (".ensemble.%s.zarr" % ("0" * 32))
    leftover.mkdir()
    held = OutputLock(str(out / "ensemble.zarr")).acquire("test")       # another run writing
    try:
        assert cli.main(["run", movie, "-o", str(out), "--ensemble", "--quiet"]) == 1
    finally:
        held.release()
    error = capsys.readouterr().err.strip()
    assert "ensemble.zarr is in use by another pivkit command" in error and len(error.splitlines()) == 1
    assert leftover.exists() and not (out / "ensemble.zarr").exists()
    assert cli.main(["run", movie, "-o", str(out), "--ensemble", "--quiet"]) == 0
    assert sorted(entry.name for entry in out.iterdir()) == ["ensemble.zarr", "ensemble.zarr.lock"]


def test_the_engine_refuses_sums_that_do_not_fit_the_plan():
    a, b = sparse_pairs(1, shape=(96, 112), density=0.004)[0]
    plan = ensemble.Plan(a.shape, a.dtype, search=4, passes=1, threads=1)
    native, zeros = plan.native(), np.zeros(plan.layout.shape)
    whole = pivkit._engine.ensemble_sums(native, [a], [b], 0, 4, None, zeros, zeros)
    floats = pivkit._engine.ensemble_sums(native, [a.astype(float)], [b.astype(float)], 0, 4, None, zeros, zeros)
    wrong_wide = pivkit._engine.ensemble_sums(native, [a], [b], 0, 8, [0, 1], zeros, zeros)
    del whole["exact"]
    cases = [
        (lambda: pivkit._engine.ensemble_sums(native, [a[:, :100]], [b[:, :100]], 0, 4, None, zeros, zeros),
         "frames of another shape"),
        (lambda: pivkit._engine.ensemble_sums(native, [a], [b], 0, 8, [3, 1], zeros, zeros), "increasing"),
        (lambda: pivkit._engine.ensemble_sums(native, [a], [b], 0, 3, None, zeros, zeros), "name a stage"),
        (lambda: pivkit._engine.ensemble_sums(native, [a], [b], 0, 4, None, zeros, zeros, floats), "into"),
        (lambda: pivkit._engine.ensemble_pass(native, "uint8", 0, {"scores": whole["scores"]}), "is missing"),
        (lambda: pivkit._engine.ensemble_pass(native, "uint8", 0, whole, wrong_wide, [0, 1]), "widened sums"),
        (lambda: pivkit._engine.ensemble_pass(native, "int32", 0, whole), "dtype"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
