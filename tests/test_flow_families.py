"""The flow-family generator and the scorer of bench/bench_families.py: the truth they hold
is the one the pairs show, and the scorer counts what it says it counts."""

import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import bench_families  # noqa: E402
import flow_families as ff  # noqa: E402


def small(case, **changes):
    return replace(case, shape=(128, 160), **changes)


def test_pairs_are_deterministic_per_seed():
    case = small(ff.CASES["camera vortex pair"], loss=0.2)
    one, again, other = ff.make_pair(case, 3), ff.make_pair(case, 3), ff.make_pair(case, 4)
    assert np.array_equal(one.a, again.a) and np.array_equal(one.b, again.b)
    assert not np.array_equal(one.a, other.a)


@pytest.mark.parametrize("camera, particle", [(None, "gauss"), (None, "disc"), (ff.Camera(), "gauss")],
                         ids=["8-bit", "8-bit discs", "12-bit camera"])
def test_whole_pixel_shift_moves_the_image_by_the_truth(camera, particle):
    """u along columns, v down the rows: B is A moved by (u, v) wherever both are clean."""
    case = ff.FlowCase("t", ff.uniform(3.0, -2.0), shape=(96, 128), camera=camera, particle=particle)
    pair = ff.make_pair(case, 1)
    if camera is None:
        inner_a = pair.a[16:-16, 16:-16].astype(int)
        inner_b = pair.b[16 - 2:-16 - 2, 16 + 3:-16 + 3].astype(int)
        assert np.mean(inner_a == inner_b) > 0.999
    else:
        assert pair.a.dtype == np.uint16 and pair.a.max() <= 4095
        # Noise differs between the frames; the shifted frames still match best at the truth.
        a = pair.a[16:-16, 16:-16].astype(float)
        errors = {(dy, dx): np.mean((a - pair.b[16 + dy:-16 + dy, 16 + dx:-16 + dx]) ** 2)
                  for dy in range(-3, 2) for dx in range(1, 5)}
        assert min(errors, key=errors.get) == (-2, 3)


def test_disc_particles_keep_their_light_and_edges():
    light = np.array([100.0, 250.0])
    image = ff.render_discs((32, 32), np.array([8.3, 20.0]), np.array([9.6, 20.5]), light, 4.0)
    assert image.sum() == pytest.approx(light.sum(), rel=0.02)
    assert image[20, 20] == image[21, 20] == pytest.approx(250.0 / (np.pi * 4.0))  # flat top
    assert image[20, 23] == 0.0 and image[16, 20] == 0.0      # nothing past the rim


def test_camera_sheet_is_brighter_in_the_middle():
    pair = ff.make_pair(small(ff.CASES["camera uniform"], density=0.1), 1)
    rows = pair.a.shape[0]
    assert pair.a[rows // 2 - 8:rows // 2 + 8].mean() > 1.5 * pair.a[:8].mean()


def test_wall_pair_has_its_mask_and_no_particles_in_the_solid():
    masked = ff.CASES["BL tanh d64 masked"]
    pair = ff.make_pair(masked, 2)
    solid = np.arange(masked.shape[0]) >= masked.wall.row
    assert pair.mask.shape == pair.a.shape
    assert np.array_equal(pair.mask, np.broadcast_to(solid[:, None], pair.a.shape))
    assert np.all(pair.a[pair.mask] == ff.SOLID_GREY) and np.all(pair.b[pair.mask] == ff.SOLID_GREY)
    unmasked = ff.make_pair(ff.CASES["BL tanh d64 unmasked"], 2)
    assert unmasked.mask is None and np.array_equal(unmasked.a, pair.a)


@pytest.mark.parametrize("name, at, expected", [
    ("BL tanh d64 masked", (100.0, 448.0), (0.0, 0.0)),             # no slip at the wall
    ("BL 1/7 d24 masked", (100.0, 448.0 - 24.0), (6.0, 0.0)),      # the free stream from delta on
    ("jet 10 px on row", (50.0, ff.ON_ROW), (10.0, 0.0)),           # the peak on a grid row
    ("jet 10 px between rows", (50.0, ff.BETWEEN_ROWS), (10.0, 0.0)),
    ("shear layer on row", (50.0, ff.ON_ROW), (4.0, 0.0)),
    ("uniform 12.3,0.0", (3.0, 7.0), (12.3, 0.0)),
])
def test_flows_at_known_points(name, at, expected):
    u, v = ff.CASES[name].flow(np.array([at[0]]), np.array([at[1]]))
    assert (u[0], v[0]) == pytest.approx(expected, abs=1e-12)


def test_vortex_pair_turns_both_ways_and_cells_have_no_divergence():
    u, v = ff.CASES["vortex pair"].flow(np.array([196.0 + 40.0, 316.0 + 40.0]), np.array([256.0, 256.0]))
    assert v[0] > 0 > v[1]
    flow, h = ff.CASES["cells 1024 lambda 64"].flow, 1e-4
    x, y = np.meshgrid(np.linspace(0, 300, 17), np.linspace(0, 300, 13))
    div = ((flow(x + h, y)[0] - flow(x - h, y)[0]) + (flow(x, y + h)[1] - flow(x, y - h)[1])) / (2 * h)
    assert np.abs(div).max() < 1e-6


def scored(case, x, y, u, v):
    pair = ff.make_pair(case, 1)
    return bench_families.summary([bench_families.errors(x, y, u, v, pair, case.shape)], case.wall)


def grid(shape, step=16, first=15.5):
    """Window centres of 32 px windows, every one of them interior."""
    return np.meshgrid(np.arange(first, shape[1] - first, step), np.arange(first, shape[0] - first, step))


def test_scorer_gives_zero_for_the_truth_and_counts_outliers_and_holes():
    case = small(ff.CASES["vortex pair"])
    x, y = grid(case.shape)
    u, v = case.flow(x, y)
    perfect = scored(case, x, y, u, v)
    assert perfect["rms"] == 0.0 and perfect["outliers"] == 0.0 and perfect["coverage"] == 1.0
    u, v = u.copy(), v.copy()
    u[3, 3] += 0.6              # one outlier (interior)
    v[4, 4] = np.nan            # one hole (interior)
    u[0, 0] += 50.0             # at 15.5 px: inside the 15 px margin, counted
    x[-1, -1] = 200.0           # outside the frame: not counted, whatever it holds
    u[-1, -1] = 99.0
    s = scored(case, x, y, u, v)
    counted = x.size - 1
    assert s["vectors"] == counted - 1
    assert s["coverage"] == pytest.approx((counted - 1) / counted)
    assert s["outliers"] == pytest.approx(100.0 * 2 / (counted - 1))
    assert s["rms"] == pytest.approx(np.sqrt((0.6 ** 2 + 50.0 ** 2) / (counted - 1)))


def test_scorer_leaves_the_solid_out():
    case = ff.CASES["BL tanh d24 masked"]
    x, y = grid(case.shape)
    u, v = case.flow(x, y)
    solid = y > case.wall.row
    u = np.where(solid, np.nan, u)              # a tool's NaN in the solid: no vector lost
    v = np.where(solid & (x < 100), 7.0, v)     # nor anything it says there
    s = scored(case, x, y, u, v)
    assert s["rms"] == 0.0 and s["coverage"] == 1.0
    assert s["rms_near_wall"] == 0.0
    inside = ~solid & (x <= case.shape[1] - 1 - bench_families.MARGIN)
    assert s["vectors"] == int(inside.sum())
