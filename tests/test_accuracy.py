"""pivkit.analyze where PIV is hard: gradients, vortex cores, large shifts, backgrounds, zero shift."""

import numpy as np
import pytest

from pivkit_helpers import uniform
import pivkit
import pivkit_validation as validation
from pivkit._synthetic import Vortex, particle_frames


def rms_error(field, truth):
    tu, tv = truth(field.x, field.y)
    return float(np.sqrt(np.mean((field.u - tu) ** 2 + (field.v - tv) ** 2)))


def shear(k, centre):
    return lambda x, y: (k * (np.asarray(y, float) - centre), np.zeros_like(np.asarray(y, float)))


@pytest.mark.parametrize("shape", [(7, 9), (2, 5), (1, 6)])
def test_a_linear_field_of_any_gradient_is_never_an_outlier(shape):
    y, x = np.mgrid[:shape[0], :shape[1]].astype(float)
    for gradient in (0.2, 3.0, 40.0):
        u, v = 1.0 + gradient * y, -2.0 + 0.5 * gradient * x - gradient * y
        assert not validation.median_outliers(u, v, np.ones(shape, bool)).any()


def test_outliers_on_the_border_and_in_corners_are_still_found():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[:7, :8].astype(float)
    u = 0.3 * y + rng.normal(0, 0.03, (7, 8))
    v = -0.2 * x + rng.normal(0, 0.03, (7, 8))
    spots = [(0, 0), (0, 4), (3, 7), (6, 7), (6, 2), (3, 3)]
    for row, col in spots:
        u[row, col] += 2.0
    outlier = validation.median_outliers(u, v, np.ones((7, 8), bool))
    assert sorted(map(tuple, np.argwhere(outlier).tolist())) == sorted(spots)


def test_shear_keeps_its_edge_rows():
    # u = k y: before the border extension every vector of the top and bottom rows was
    # flagged and replaced by the row inside (error k step = 0.48 px).
    k = 0.03
    truth = shear(k, 127.5)
    a, b = particle_frames((256, 256), 2, truth, seed=2)
    field = pivkit.analyze(a, b)
    tu, tv = truth(field.x, field.y)
    assert not field.replaced.any()
    assert np.abs(field.u - tu).max() < 0.3
    assert rms_error(field, truth) < 0.05


def test_vectors_weak_in_the_first_pass_are_kept_when_later_passes_measure_them():
    # A strong vortex: pass 1's windows near the core are smeared, their peak ratio low;
    # after deformation they measure well and must not be replaced by their neighbours'.
    vortex = Vortex(u0=0.0, v0=0.0, cx=128.0, cy=128.0, core=48.0, peak_swirl=8.0)
    a, b = particle_frames((256, 256), 2, vortex, seed=5, density=0.03, diameter=2.5, noise=1.0)
    field = pivkit.analyze(a, b)
    one = pivkit.analyze(a, b, passes=1)
    assert (one.peak_ratio < 1.2).sum() >= 5        # the case at hand
    tu, tv = vortex.centred(field.x, field.y)
    assert not field.replaced.any()
    assert np.hypot(field.u - tu, field.v - tv).max() < 0.4     # 1.07 px when replaced
    assert rms_error(field, vortex.centred) < 0.09


@pytest.mark.parametrize("truth", [uniform(11.3, -3.2), uniform(-2.0, -13.6),
                                   lambda x, y: (6.0 + 0.03 * (np.asarray(y, float) - 127.5),
                                                 np.zeros_like(np.asarray(y, float)))],
                         ids=["beyond in x", "beyond in y", "partly beyond"])
def test_the_first_pass_reaches_past_its_search_where_it_fell_short(truth):
    a, b = particle_frames((256, 256), 2, truth, seed=3, density=0.03)
    field = pivkit.analyze(a, b, search=8)
    assert not field.replaced.any()
    assert rms_error(field, truth) < 0.05
    one = pivkit.analyze(a, b, passes=1, search=8)
    assert rms_error(one, truth) < 0.15


def test_a_constant_background_leaves_the_first_pass_unbiased():
    # The raw similarity with 100 grey levels of background peak-locks: u biased by -0.045 px.
    truth = uniform(0.3, 0.15)
    biases = []
    for background in (8.0, 100.0):
        a, b = particle_frames((256, 256), 2, truth, seed=7, density=0.03, diameter=2.5,
                               background=background, noise=1.0)
        field = pivkit.analyze(a, b, passes=1)
        biases.append((np.mean(field.u) - 0.3, np.mean(field.v) - 0.15))
    assert np.abs(biases).max() < 0.01
    assert np.abs(np.subtract(*biases)).max() < 0.004


@pytest.mark.parametrize("seed", [1, 2])
def test_identical_frames_give_next_to_no_displacement(seed):
    # Direct SSD is lopsided at the search region's edges: 0.016 px RMS from identical
    # frames before the deformed passes were scored both ways round.
    frame = particle_frames((256, 256), 1, uniform(0, 0), seed=seed, density=0.03, noise=1.0)[0]
    field = pivkit.analyze(frame, frame)
    assert not field.replaced.any()
    assert np.sqrt(np.mean(field.u ** 2 + field.v ** 2)) < 0.006


def test_16bit_frames_are_as_accurate_as_the_same_frames_in_8_bits():
    # The resampled 16-bit frames kept the cubic's undershoot below 0 that 8-bit ones
    # saturate: 13 % more RMS error on the same particles.
    truth = uniform(0.4, 0.25)
    errors = {}
    for bits in (8, 16):
        parts = []
        for seed in (1, 2):
            a, b = particle_frames((256, 256), 2, truth, seed=seed, density=0.03, diameter=2.5,
                                   background=0.0, noise=0.5)
            if bits == 16:
                a, b = a.astype(np.uint16) * 257, b.astype(np.uint16) * 257
            parts.append(rms_error(pivkit.analyze(a, b), truth))
        errors[bits] = np.mean(parts)
    assert errors[16] < 1.03 * errors[8]


def test_large_particle_images_are_deformed_by_the_right_amount():
    # Cubic convolution does not reproduce a ramp: 4 px particle images came out at
    # 0.048 px RMS error, u biased by -0.042 px (OpenPIV's windef: 0.025 px). The
    # B-splines reproduce ramps; 'cubic' stays selectable with its old numbers.
    truth = uniform(0.35, -0.15)
    a, b = particle_frames((256, 256), 2, truth, seed=1, density=0.03, diameter=4.0, noise=1.0)
    for interpolation, most, bias in (("bspline", 0.008, 0.004), ("bspline3", 0.012, 0.008)):
        field = pivkit.analyze(a, b, interpolation=interpolation)
        assert rms_error(field, truth) < most
        assert abs(np.mean(field.u) - 0.35) < bias and abs(np.mean(field.v) + 0.15) < bias
    assert rms_error(pivkit.analyze(a, b, interpolation="cubic"), truth) > 0.04


@pytest.mark.parametrize("shift", [0.25, 0.5, 0.75])
def test_the_b_splines_move_small_particle_images_by_the_shift_asked_for(shift):
    # A B-spline moves content sampled a fraction t on by t - g sin(2 pi t): both frames of
    # the symmetric deformation fell short alike, and uniform flows of 2.5 px particle
    # images came out biased by up to +0.006 px (the cubic B-spline +0.017). The engine measures g
    # per pair and asks for t + g sin(2 pi t).
    truth = uniform(shift, -shift / 2)
    for interpolation, most in (("bspline", 0.002), ("bspline3", 0.0035)):   # before: 0.006, 0.017
        biases = []
        for seed in (1, 2):
            a, b = particle_frames((256, 256), 2, truth, seed=seed, density=0.03, diameter=2.5, noise=0.5)
            field = pivkit.analyze(a, b, interpolation=interpolation, threads=2)
            biases.append((np.mean(field.u) - shift, np.mean(field.v) + shift / 2))
        assert np.abs(np.mean(biases, axis=0)).max() < most, (interpolation, biases)


_FIELD_DIGEST = """
import hashlib, numpy as np, pivkit
from pivkit._synthetic import Vortex, particle_frames
a, b = particle_frames((768, 2048), 2, Vortex.for_size(1024), seed=3, density=0.03)
field = pivkit.analyze(a, b, threads=2)
print(hashlib.sha256(np.concatenate([field.u.ravel(), field.v.ravel()]).tobytes()).hexdigest())
"""


def test_fields_do_not_depend_on_the_blas_thread_count():
    # NumPy's and OpenCV's OpenBLAS split products by their thread count, which is read
    # at import: the spline carrying the field to the pixels gave fields differing by
    # up to 3e-4 px between OPENBLAS_NUM_THREADS=1 and many threads.
    import os
    import subprocess
    import sys

    digests = []
    for count in ("1", "12"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=count, OMP_NUM_THREADS=count)
        done = subprocess.run([sys.executable, "-c", _FIELD_DIGEST], env=env, capture_output=True,
                              text=True, timeout=120, check=True)
        digests.append(done.stdout.strip())
    assert digests[0] == digests[1] and len(digests[0]) == 64
