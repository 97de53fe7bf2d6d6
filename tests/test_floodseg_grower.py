import threading

import numpy as np
import pytest

import clouds
import floodseg
from clouds import normals_along as up_normals

NO_GATE = {"enable_seed_gating": False}
UP = np.array([0.0, 0.0, 1.0], np.float32)


def grid(nx=20, ny=10, step=0.02, z=0.0):
    return clouds.grid(nx, ny, step, z=z)


def provided(coords, normals=None, **params):
    if normals is None:
        normals = up_normals(len(coords))
    return floodseg.SeededGrower(coords, normals, normal_mode="use_provided", params=params)


@pytest.fixture(scope="module")
def flat():
    return grid()


@pytest.fixture(scope="module")
def two_grids():
    # The second grid starts 0.1 beyond the first grid's last column.
    return clouds.two_grids()


CAST = "Unable to cast Python instance of type "
SHAPE_COORDS = "coords must be a (N,3) float array"
SHAPE_NORMALS = "normals must be a (N,3) float array"
MODE = "normal_mode must be 'compute' or 'use_provided'"
NEEDS = "normal_mode='use_provided' requires normals"
ROWS = "normals must have the same number of rows as coords"
PTS = np.zeros((4, 3), np.float32)


# Each row also breaks every later check, so the first failing check wins.
@pytest.mark.parametrize(
    "args, kwargs, exc, msg",
    [
        ((np.zeros(3, np.float32),), {"params": {"tau": 3.0}}, RuntimeError, SHAPE_COORDS),
        ((np.zeros((4, 2)),), {}, RuntimeError, SHAPE_COORDS),
        ((np.zeros((4, 4)),), {}, RuntimeError, SHAPE_COORDS),
        ((np.zeros((4, 3, 1)),), {}, RuntimeError, SHAPE_COORDS),
        ((np.float32(1.0),), {}, RuntimeError, SHAPE_COORDS),
        ((PTS,), {"params": {"tau": 3.0}, "normal_mode": "bad"}, RuntimeError, CAST),
        ((PTS,), {"params": {"tau": -1}}, RuntimeError, CAST),
        ((PTS, None), {"normal_mode": "Compute"}, RuntimeError, MODE),
        ((PTS, None), {"normal_mode": "use_provided "}, RuntimeError, MODE),
        ((PTS, None), {"normal_mode": ""}, RuntimeError, MODE),
        ((PTS, None), {"normal_mode": "compute\0"}, RuntimeError, MODE),
        ((PTS, None), {"normal_mode": "use_provided"}, RuntimeError, NEEDS),
        ((PTS, None), {"normal_mode": "use_existing"}, RuntimeError, NEEDS),
        ((PTS, "abc"), {"normal_mode": "use_provided"}, ValueError, "could not convert"),
        ((PTS, [[1, 2, 3], [4]]), {"normal_mode": "use_provided"}, ValueError, ""),
        ((PTS, np.zeros((5, 2))), {"normal_mode": "use_provided"}, RuntimeError, SHAPE_NORMALS),
        ((PTS, np.zeros(12)), {"normal_mode": "use_provided"}, RuntimeError, SHAPE_NORMALS),
        ((PTS, np.zeros((5, 3))), {"normal_mode": "use_provided"}, RuntimeError, ROWS),
        ((PTS, np.zeros((0, 3))), {"normal_mode": "use_existing"}, RuntimeError, ROWS),
    ],
)
def test_constructor_failures_in_order(args, kwargs, exc, msg):
    with pytest.raises(exc) as info:
        floodseg.SeededGrower(*args, **kwargs)
    if exc is RuntimeError and msg != CAST:
        assert str(info.value) == msg
    else:
        assert str(info.value).startswith(msg)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("abc",), {}),
        ((PTS,), {"params": None}),
        ((PTS,), {"params": [("tau", 3)]}),
        ((PTS,), {"normal_mode": None}),
        ((PTS,), {"normal_mode": 1}),
        ((PTS, None, "compute"), {}),  # normal_mode is keyword-only
    ],
)
def test_argument_conversion_rejects(args, kwargs):
    with pytest.raises(TypeError):
        floodseg.SeededGrower(*args, **kwargs)


def test_compute_mode_ignores_the_normals_argument(flat):
    g = floodseg.SeededGrower(flat, "not normals at all", params=NO_GATE)
    assert g.grow(0)[1]["num_points"] == 200


@pytest.mark.parametrize("mode", ["use_provided", "use_existing", b"use_existing", bytearray(b"use_provided")])
def test_provided_mode_spellings(flat, mode):
    g = floodseg.SeededGrower(flat, up_normals(200).tolist(), normal_mode=mode, params=NO_GATE)
    idx, info = g.grow(7)
    assert info["num_points"] == 200


def test_grow_argument_checks(flat):
    g = provided(flat, **NO_GATE)
    for bad in (200, 2**64 - 1):
        with pytest.raises(RuntimeError, match="^seed_index out of range$"):
            g.grow(bad)
    for bad in (-1, 1.0, 2**64, "3", None):
        with pytest.raises(TypeError):
            g.grow(bad)
    assert g.grow(np.int64(3))[1]["seed_index"] == 3
    assert g.grow(seed_index=4)[1]["seed_index"] == 4


def test_empty_cloud_constructs_but_cannot_grow():
    for kwargs in ({}, {"normals": np.zeros((0, 3)), "normal_mode": "use_provided"}):
        g = floodseg.SeededGrower(np.zeros((0, 3), np.float32), **kwargs)
        with pytest.raises(RuntimeError, match="^seed_index out of range$"):
            g.grow(0)


def test_flat_grid_from_every_seed_returns_all_points(flat):
    g = provided(flat, **NO_GATE)
    for seed in range(200):
        idx, info = g.grow(seed)
        assert idx.dtype == np.int32 and idx.shape == (200,)
        np.testing.assert_array_equal(idx, np.arange(200))
        assert list(info.items()) == [("seed_index", seed), ("num_points", 200), ("accepted", True)]


@pytest.mark.parametrize("coords_dtype", [np.float32, np.float64])
def test_flat_grid_with_computed_normals_and_defaults(flat, coords_dtype):
    g = floodseg.SeededGrower(flat.astype(coords_dtype))
    for seed in (0, 105, 199):
        np.testing.assert_array_equal(g.grow(seed)[0], np.arange(200))


@pytest.mark.parametrize("cca, expected", [(True, 200), (False, 400)])
def test_two_grids_split_only_by_components(two_grids, cca, expected):
    g = provided(two_grids, perform_cca=cca, **NO_GATE)
    for seed in (0, 150, 250, 399):
        idx, info = g.grow(seed)
        assert info["num_points"] == expected
        if cca:
            first = seed < 200
            np.testing.assert_array_equal(idx, np.arange(200) + (0 if first else 200))
        else:
            np.testing.assert_array_equal(idx, np.arange(400))


def test_gated_out_seed_gives_an_empty_result(flat):
    coords = np.vstack([flat, [[5.0, 5.0, 5.0]]]).astype(np.float32)
    g = provided(coords)
    idx, info = g.grow(200)
    assert idx.dtype == np.int32 and idx.shape == (0,)
    assert list(info.items()) == [("seed_index", 200), ("num_points", 0), ("accepted", False)]
    assert g.grow(0)[1]["num_points"] == 200


@pytest.mark.parametrize("params", [NO_GATE, dict(NO_GATE, tau=3), dict(NO_GATE, tau=0)])
def test_isolated_seed_without_gate_is_below_every_tau(flat, params):
    coords = np.vstack([flat, [[5.0, 5.0, 5.0]]]).astype(np.float32)
    assert provided(coords, **params).grow(200)[1]["num_points"] == 0


@pytest.mark.parametrize("oriented, expected", [(True, 199), (False, 200)])
def test_oriented_normals_reject_flipped_points(flat, oriented, expected):
    normals = up_normals(200)
    normals[57] = -UP
    # No refits, so the plane keeps the seed's normal and its sign.
    g = provided(flat, normals, oriented_normals=oriented, first_refit=10**9, **NO_GATE)
    for seed in (0, 120):
        idx, _ = g.grow(seed)
        assert len(idx) == expected and (57 in idx) == (not oriented)


@pytest.mark.parametrize("scale, expected", [(1.0, 0), (1.01, 200)])
def test_beyond_max_dist_from_cent_needs_agreement_above_one(flat, scale, expected):
    # Every neighbour is farther than 0.001 from the plane point: unit normals
    # never agree enough, slightly longer ones do.
    g = provided(flat, up_normals(200) * scale, max_dist_from_cent=0.001, tau=3, **NO_GATE)
    assert g.grow(100)[1]["num_points"] == expected


@pytest.mark.parametrize("scale, expected", [(1.0, 201), (2.0, 200)])
def test_provided_normals_are_used_unchanged(flat, scale, expected):
    # A point 0.06 above the plane: within 3 · 0.03 for a unit normal, but a
    # normal of length 2 doubles its plane distance (no refit renormalises).
    coords = np.vstack([flat, [[0.2, 0.1, 0.06]]]).astype(np.float32)
    g = provided(coords, up_normals(201) * scale, first_refit=10**9, **NO_GATE)
    assert g.grow(0)[1]["num_points"] == expected


def fold(deg, n=60, m=6, step=0.02):
    """A strip that bends upward by `deg` degrees at x = 0.4."""
    a = np.deg2rad(deg)
    x = np.repeat(np.arange(n) * step, m)
    y = np.tile(np.arange(m) * step, n)
    bent = x > 0.4
    z = np.where(bent, (x - 0.4) * np.sin(a), 0.0)
    x = np.where(bent, 0.4 + (x - 0.4) * np.cos(a), x)
    normals = np.where(bent[:, None], [-np.sin(a), 0.0, np.cos(a)], [0.0, 0.0, 1.0])
    return np.stack([x, y, z], axis=1).astype(np.float32), normals.astype(np.float32)


def test_refits_follow_a_bend_and_odd_multipliers_stop_them():
    coords, normals = fold(10)

    def grown(multiplier):
        g = provided(coords, normals, refit_multiplier=multiplier, tau=3, **NO_GATE)
        return g.grow(0)[0]

    full = grown(2.0)
    assert len(full) == 360
    for multiplier in (1.0, 0.0, -0.0):
        np.testing.assert_array_equal(grown(multiplier), full)
    # One refit happens at first_refit; a product that is NaN, negative or
    # beyond uint64 then stops further refits, so the bend is not followed.
    once = grown(1e30)
    assert len(once) < 360
    for multiplier in (float("nan"), -1.0, float("-inf"), float("inf")):
        np.testing.assert_array_equal(grown(multiplier), once)


def test_grow_is_repeatable_and_leaves_the_session_alone(two_grids):
    g = provided(two_grids, **NO_GATE)
    first = g.grow(17)
    for seed in (300, 5, 399):
        g.grow(seed)
    again = g.grow(17)
    np.testing.assert_array_equal(first[0], again[0])
    assert first[1] == again[1]


def test_concurrent_grows_on_one_session(two_grids, join_or_fail):
    g = floodseg.SeededGrower(two_grids)
    expected = {s: g.grow(s)[0] for s in (0, 399)}
    results = []

    def worker(seed):
        for _ in range(5):
            results.append((seed, g.grow(seed)[0]))

    threads = [threading.Thread(target=worker, args=(s,), daemon=True) for s in (0, 399, 0, 399)]
    for t in threads:
        t.start()
    for t in threads:
        join_or_fail(t, 60, "SeededGrower.grow on a worker thread")
    assert len(results) == 20
    for seed, idx in results:
        np.testing.assert_array_equal(idx, expected[seed])


def test_non_finite_points_never_join(flat):
    coords = np.vstack([flat, [[np.nan, 0, 0], [0.1, np.inf, 0], [-np.inf, np.nan, 0.0], [0.05, 0.05, np.nan]]])
    coords = coords.astype(np.float32)
    g = floodseg.SeededGrower(coords)  # normals computed for every row
    np.testing.assert_array_equal(g.grow(100)[0], np.arange(200))
    for seed in range(200, 204):
        assert g.grow(seed)[1]["num_points"] == 0
    ungated = floodseg.SeededGrower(coords, params=dict(NO_GATE, first_refit=0, tau=3))
    for seed in range(200, 204):
        assert ungated.grow(seed)[1]["num_points"] == 0
    np.testing.assert_array_equal(ungated.grow(3)[0], np.arange(200))


def test_non_finite_provided_normals_never_agree(flat):
    normals = up_normals(200)
    normals[[10, 11, 150]] = [[np.nan, 0, 1], [0, np.inf, 0], [np.nan, np.nan, np.nan]]
    g = provided(flat, normals, perform_cca=False, **NO_GATE)
    idx = g.grow(100)[0]
    np.testing.assert_array_equal(idx, np.setdiff1d(np.arange(200), [10, 11, 150]))
    assert g.grow(150)[1]["num_points"] == 0


def test_cloud_that_used_to_break_the_tree_build():
    b, nan, inf = 3e38, np.nan, np.inf
    coords = np.array(
        [[1, 1, 0], [nan, 1, 0], [nan, 1, 1], [0, 0, 0], [0, 1, 1], [1, 0, 0], [1, 0, 1], [1, 0, 0],
         [0, 1, inf], [nan, 0, 1], [0, 0, 1], [1, 0, 1], [1, 0, 1], [0, b, 0], [0, 1, 1], [0, -inf, 0],
         [0, 1, 0], [1, 1, 1], [0, -inf, 1], [0, 0, b], [-inf, 0, 1], [0, 0, 1], [1, 1, 1], [1, nan, 0],
         [0, 0, 0], [0, 0, 0], [1, b, 1], [b, 0, 0], [0, -b, b], [0, 1, 1], [1, 0, 1], [b, 1, 1],
         [1, 1, 1], [0, inf, 1], [-inf, 0, 1], [0, 0, 1], [0, 1, 0], [0, 0, 0], [0, 1, -b], [1, 1, 0]],
        np.float32,
    )
    for params in ({}, dict(NO_GATE, tau=3, epsilon=2.0), dict(NO_GATE, tau=3, epsilon=1e30, perform_cca=False)):
        g = floodseg.SeededGrower(coords, params=params)
        for seed in range(len(coords)):
            idx, info = g.grow(seed)
            assert info["num_points"] == len(idx)
            assert np.all(np.isfinite(coords[idx]))


@pytest.mark.parametrize(
    "coords, params, expected",
    [
        # Coincident points: a zero scatter everywhere, so the gate rejects...
        (np.ones((300, 3), np.float32), {}, 0),
        # ...and without it every point joins (zero offsets, solver normals agree).
        (np.ones((300, 3), np.float32), NO_GATE, 300),
        # A plane at z = 40000: the component box has zero width along z.
        (grid(z=40000.0), NO_GATE, 200),
        (grid(z=-1e6), NO_GATE, 200),
    ],
)
def test_degenerate_clouds(coords, params, expected):
    g = floodseg.SeededGrower(coords, params=params)
    assert g.grow(0)[1]["num_points"] == expected


def test_extreme_coordinates_do_not_disturb_the_plane(flat):
    far = np.array([[3e38, 0, 0], [-3e38, 3e38, 0], [0, 0, -3.4e38], [1e30, 1e30, 1e30]], np.float32)
    coords = np.vstack([flat, far]).astype(np.float32)
    g = floodseg.SeededGrower(coords, params=dict(tau=3))
    np.testing.assert_array_equal(g.grow(50)[0], np.arange(200))
    ungated = floodseg.SeededGrower(coords, params=dict(NO_GATE, tau=1))
    for seed in range(200, 204):
        assert ungated.grow(seed)[1]["num_points"] == 0


@pytest.mark.parametrize(
    "params",
    [
        {"search_radius_approx": float("nan")},
        {"search_radius_approx": -3.0},
        {"search_radius_approx": float("inf")},
        {"search_radius_approx": 0.5},
        {"epsilon": 1e300},
        {"epsilon": float("inf"), "perform_cca": False},
        {"alpha_deg": float("nan")},
        {"first_refit": 2**64 - 1},
        {"first_refit": 0, "refit_multiplier": 0.0},
        {"epsilon_multiplier_average": float("nan"), "max_dist_from_cent": float("inf")},
    ],
)
def test_extreme_parameters_stay_safe(two_grids, params):
    g = floodseg.SeededGrower(two_grids, params=params)
    for seed in (0, 399):
        idx, info = g.grow(seed)
        assert info["num_points"] == len(idx) <= 400
        assert np.all(np.diff(idx) > 0)
