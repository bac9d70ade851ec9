"""AnalysisSettings: the one place where windows, step, search and the options are
normalised and checked, and the one settings dict of fields and stores."""

import dataclasses
import pickle

import numpy as np
import pytest

import pivkit
from pivkit import AnalysisSettings
from pivkit._errors import InputError
from pivkit._job import Job
from pivkit._synthetic import particle_frames

from pivkit_helpers import uniform


@pytest.mark.parametrize("window, passes, windows", [
    (32, None, (32, 32, 32)),
    (np.int64(24), 2, (24, 24)),
    (16.0, 1, (16,)),
    ([64, 32, 32], None, (64, 32, 32)),
    (np.array([48, 32]), 2, (48, 32)),
    ((2,), None, (2,)),
])
def test_windows_one_side_per_pass(window, passes, windows):
    chosen = AnalysisSettings(window=window, passes=passes, step=np.int32(8), validate=0)
    assert chosen.window == windows and chosen.passes == len(windows)
    assert all(type(side) is int for side in chosen.window)
    assert chosen.as_dict() == dict(window=list(windows), step=8, search=8, passes=len(windows),
                                    method="ssd", subpixel="gauss", validate=False,
                                    interpolation="bspline", median_size=[3, 5], median_threshold=2.0,
                                    median_epsilon=0.1, fit_threshold=2.5, peak_ratio=1.2, u_limits=None,
                                    v_limits=None, max_speed=None, smooth=False, fill_holes=False,
                                    replacement="fit", no_signal=True)
    assert type(chosen.as_dict()["step"]) is int


@pytest.mark.parametrize("change, message", [
    (dict(method="ncc"), "method must be one of"),
    (dict(interpolation="nearest"), "interpolation must be one of"),
    (dict(subpixel="spline"), "subpixel must be one of"),
    (dict(window=1), "windows of 2 px or more"),
    (dict(window=[]), "windows of 2 px or more"),
    (dict(window=32, passes=0), "windows of 2 px or more"),
    (dict(window=[32, 16], passes=3), "passes=3 but 2 window sizes given"),
    (dict(step=0), "step and search must be at least 1 px"),
    (dict(search=-1), "step and search must be at least 1 px"),
])
def test_bad_settings_are_refused_with_their_message(change, message):
    with pytest.raises(ValueError, match=message):
        AnalysisSettings(**change)


def test_frozen_comparable_and_picklable():
    chosen = AnalysisSettings(window=(64, 32), search=4, method="sad")
    with pytest.raises(dataclasses.FrozenInstanceError):
        chosen.step = 4
    assert pickle.loads(pickle.dumps(chosen)) == chosen
    assert dataclasses.replace(chosen, step=8) == AnalysisSettings(window=(64, 32), step=8, search=4,
                                                                   method="sad")
    with pytest.raises(ValueError, match="larger than the 48x80 frame"):
        chosen.check_frames((48, 80))


def test_fields_and_the_job_record_one_settings_dict(tmp_path):
    import imageio.v3 as iio

    a, b = particle_frames((96, 96), 2, uniform(1.0, -0.5), seed=3)
    asked = dict(window=(48, 32), step=16, search=6, method="sad", subpixel="parabolic",
                 interpolation="bspline3")
    field = pivkit.analyze(a, b, preprocess={"highpass": 3.0}, **asked)
    chosen = AnalysisSettings(**asked).as_dict()
    assert {k: field.settings[k] for k in chosen} == chosen
    assert field.settings["highpass"] == 3.0

    for k, frame in enumerate((a, b)):
        iio.imwrite(tmp_path / ("f%d.png" % k), frame)
    job = Job([str(tmp_path / "f*.png")], tmp_path / "out", window=[48, 32], step=16, search=6,
              method="sad", subpixel="parabolic", interpolation="bspline3")
    assert job.settings == AnalysisSettings(**asked)
    assert {k: job.attributes()[k] for k in chosen} == chosen
    # One size on the command line is the side of every pass; a count that does not
    # match the sizes is named in the command line's words.
    assert Job([str(tmp_path / "f*.png")], tmp_path / "o2", window=[32], passes=2).settings.window \
        == (32, 32)
    with pytest.raises(InputError, match="--passes 3 does not match the 2 window sizes given"):
        Job([str(tmp_path / "f*.png")], tmp_path / "o3", window=[48, 32], passes=3)
    with pytest.raises(InputError, match="method must be one of"):
        Job([str(tmp_path / "f*.png")], tmp_path / "o4", method="ncc")


def test_analyze_takes_the_settings_object_or_its_keywords():
    a, b = particle_frames((96, 96), 2, uniform(1.0, -0.5), seed=3)
    asked = dict(window=(48, 32), step=16, search=6, method="sad", subpixel="centroid",
                 interpolation="lanczos", validate=False)
    by_object = pivkit.analyze(a, b, settings=AnalysisSettings(**asked), threads=1)
    by_keywords = pivkit.analyze(a, b, threads=1, **asked)
    for name in ("u", "v", "peak_ratio", "valid", "replaced"):
        np.testing.assert_array_equal(getattr(by_object, name), getattr(by_keywords, name), err_msg=name)
    assert by_object.settings == by_keywords.settings
    # Every choice reaches the engine as its own: each changes the field.
    plain = pivkit.analyze(a, b, threads=1, window=(48, 32), step=16, search=6)
    for name in ("method", "subpixel", "interpolation"):
        changed = pivkit.analyze(a, b, threads=1, window=(48, 32), step=16, search=6,
                                 **{name: asked[name]})
        assert not np.array_equal(changed.u, plain.u), name


@pytest.mark.parametrize("arguments, message", [
    (dict(settings=AnalysisSettings(), search=4), "give settings or search, not both"),
    (dict(settings=AnalysisSettings(), window=16, validate=False), "give settings or validate, window"),
    (dict(settings={"window": 32}), "settings must be an AnalysisSettings, got dict"),
])
def test_analyze_refuses_settings_given_twice_or_of_another_type(arguments, message):
    a, b = particle_frames((64, 64), 2, uniform(1.0, -0.5), seed=3)
    with pytest.raises(TypeError, match=message):
        pivkit.analyze(a, b, **arguments)
