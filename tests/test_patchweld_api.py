"""patchweld's Python surface: Progress, argument conversion, checks and parameters."""

import numpy as np
import pytest

import patchweld as pw
from clouds import grid

CAST_PREFIX = "Unable to cast Python instance of type "
STAT_KEYS = [
    "num_points",
    "num_input_regions",
    "num_planar_regions",
    "num_adjacency_pairs",
    "num_merge_candidates",
    "num_output_regions",
    "elapsed_seconds",
    "cancelled",
]


def flat_halves(rows=6, cols=10, labels=(3, 8)):
    """A z = 0 grid with spacing 0.01, left five columns labelled labels[0], the rest labels[1]."""
    coords = grid(cols, rows, 0.01, indexing="xy")
    lab = np.where(np.arange(len(coords)) % cols < cols // 2, labels[0], labels[1]).astype(np.int32)
    return coords, lab


def test_module_surface():
    assert pw.__doc__ == "Planar region merging for instance fields"
    coords, labels = flat_halves()
    out, stats = pw.merge_planar_regions(coords=coords, labels=labels, params={}, progress=None)
    assert list(stats) == STAT_KEYS
    assert out.dtype == np.int32 and out.shape == (60,)
    assert isinstance(stats["elapsed_seconds"], float) and stats["cancelled"] is False
    # Positional use of all four arguments.
    out2, _ = pw.merge_planar_regions(coords, labels, {}, None)
    assert np.array_equal(out, out2)


def test_progress_lifecycle():
    p = pw.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    p.request_cancel()
    assert p.cancelled()
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 7, False, "Idle")
    p.reset(-5)
    assert p.total() == -5
    p.reset(total=3)
    assert p.total() == 3
    for bad in (2.0, "3", 2**63):
        with pytest.raises(TypeError):
            p.reset(bad)
    assert p.total() == 3
    with pytest.raises(TypeError):
        pw.Progress(1)


def test_run_resets_progress_and_publishes_done():
    coords, labels = flat_halves()
    p = pw.Progress()
    p.reset(99)
    p.request_cancel()  # cleared by the run's own reset, so the run completes
    out, stats = pw.merge_planar_regions(coords, labels, progress=p)
    assert stats["cancelled"] is False
    assert np.all(out == 0)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (4, 4, False, "Done")
    # The object can be reused.
    pw.merge_planar_regions(coords, labels, progress=p)
    assert (p.done(), p.stage()) == (4, "Done")


@pytest.mark.parametrize("params", [None, [], "x", 5])
def test_params_must_be_a_dict(params):
    coords, labels = flat_halves()
    with pytest.raises(TypeError):
        pw.merge_planar_regions(coords, labels, params)


def test_dict_subclass_params_accepted():
    class Params(dict):
        pass

    coords, labels = flat_halves()
    _, stats = pw.merge_planar_regions(coords, labels, Params(normal_angle_deg=0.0))
    assert stats["num_output_regions"] == 1


@pytest.mark.parametrize("coords, labels", [("abc", [0]), (np.zeros((2, 3)), ["a", "b"]), (np.zeros((2, 3)), None)])
def test_unconvertible_arrays_raise_type_error(coords, labels):
    with pytest.raises(TypeError):
        pw.merge_planar_regions(coords, labels)


@pytest.mark.parametrize(
    "make_progress",
    [lambda: 42, lambda: "progress", object],
    ids=["int", "str", "object"],
)
def test_progress_of_wrong_type_is_a_cast_error(make_progress):
    coords, labels = flat_halves()
    with pytest.raises(RuntimeError, match=CAST_PREFIX):
        pw.merge_planar_regions(coords, labels, progress=make_progress())


def test_progress_subclass_accepted():
    class Watched(pw.Progress):
        pass

    p = Watched()
    coords, labels = flat_halves()
    pw.merge_planar_regions(coords, labels, progress=p)
    assert p.stage() == "Done"


@pytest.mark.parametrize("other", ["floodseg", "flatvote", "features"])
def test_progress_of_another_module_is_a_cast_error(other):
    mod = pytest.importorskip(other)
    if not hasattr(mod, "Progress"):
        pytest.skip(f"{other} has no Progress yet")
    coords, labels = flat_halves()
    with pytest.raises(RuntimeError, match=CAST_PREFIX):
        pw.merge_planar_regions(coords, labels, progress=mod.Progress())


@pytest.mark.parametrize(
    "coords, labels, message",
    [
        (np.zeros((5, 2)), np.zeros((5, 2)), "coords must be a (N,3) float array"),
        (np.zeros(3), np.zeros(3), "coords must be a (N,3) float array"),
        (np.zeros((5, 3, 1)), np.zeros(5), "coords must be a (N,3) float array"),
        (np.float32(1.0), np.zeros(1), "coords must be a (N,3) float array"),
        (np.zeros((5, 3)), np.zeros((5, 2)), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.int32(1), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.zeros((5, 1, 1)), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.zeros((5, 0)), "labels must be a (N,) or (N,1) int array"),
        (np.zeros((5, 3)), np.zeros(4), "labels length must match coords row count"),
        (np.zeros((5, 3)), np.zeros((6, 1)), "labels length must match coords row count"),
    ],
)
def test_shape_checks_in_order(coords, labels, message):
    # Each shape error is raised before a bad parameter or progress object is looked at.
    with pytest.raises(RuntimeError) as err:
        pw.merge_planar_regions(coords, labels, {"min_region_size": 2.5}, progress=42)
    assert str(err.value) == message


def test_bad_parameter_reported_before_progress():
    coords, labels = flat_halves()
    with pytest.raises(RuntimeError, match=CAST_PREFIX + r"<class 'float'>"):
        pw.merge_planar_regions(coords, labels, {"min_contact_points": 2.0}, progress=42)


@pytest.mark.parametrize(
    "params",
    [
        {"min_contact_points": 2.0},
        {"min_contact_points": np.float64(2.0)},
        {"min_contact_points": 2**31},
        {"min_region_size": -(2**31) - 1},
        {"min_region_size": "20"},
        {"min_region_size": None},
        {"neighbor_radius": "0.1"},
        {"neighbor_radius": None},
        {"plane_distance_threshold": [0.1]},
        {"normal_angle_deg": 10**400},
    ],
)
def test_parameter_values_that_do_not_convert(params):
    coords, labels = flat_halves()
    with pytest.raises(RuntimeError, match=CAST_PREFIX):
        pw.merge_planar_regions(coords, labels, params)


@pytest.mark.parametrize(
    "key, value, merged",
    [
        # Both halves have 30 points: a region is planar from min_region_size 30 down.
        ("min_region_size", True, True),
        ("min_region_size", np.int32(30), True),
        ("min_region_size", np.int64(31), False),
        ("min_region_size", np.float32(31.0), False),
        ("min_region_size", 2**31 - 1, False),
        ("min_region_size", -(2**31), True),  # acts as 1
        # The halves share hundreds of contacts.
        ("min_contact_points", True, True),
        ("min_contact_points", np.int64(3), True),
        ("min_contact_points", np.float32(3.0), True),
        ("min_contact_points", 2**31 - 1, False),
        ("min_contact_points", -(2**31), True),
    ],
)
def test_int_parameters_accept_integral_numbers(key, value, merged):
    coords, labels = flat_halves()
    out, stats = pw.merge_planar_regions(coords, labels, {key: value})
    # Taken as the integer it holds: the run is the one that plain int gives.
    ref_out, ref_stats = pw.merge_planar_regions(coords, labels, {key: int(value)})
    np.testing.assert_array_equal(out, ref_out)
    del stats["elapsed_seconds"], ref_stats["elapsed_seconds"]
    assert stats == ref_stats
    assert stats["num_output_regions"] == (1 if merged else 2)


def contact_pair(distance):
    """Two single-point regions `distance` apart along x."""
    coords = np.array([[0, 0, 0], [distance, 0, 0]], dtype=np.float32)
    return coords, np.array([0, 1], dtype=np.int32)


@pytest.mark.parametrize(
    "radius, distance, touching",
    [
        (float("nan"), 5e-7, True),  # NaN radius acts as 1e-6
        (-1.0, 5e-7, True),
        (-1.0, 2e-6, False),
        (0.0, 5e-7, True),
        (0.5, 0.5, False),  # squared distance equal to r²: not a contact
        (0.5, 0.49, True),
        (1e30, 1e10, True),  # r² overflows to inf: every finite distance touches
        (float("inf"), 1e10, True),
    ],
)
def test_neighbor_radius_clamp_and_strict_contact(radius, distance, touching):
    coords, labels = contact_pair(distance)
    _, stats = pw.merge_planar_regions(coords, labels, {"neighbor_radius": radius})
    assert stats["num_adjacency_pairs"] == int(touching)


@pytest.mark.parametrize(
    "params, planar, merged",
    [
        ({}, 2, True),
        ({"planarity_threshold": 5.0}, 2, True),  # clamped to 1; an exact plane has planarity 1
        ({"planarity_threshold": float("nan")}, 0, True),  # counts nothing, rejects nothing
        ({"normal_angle_deg": -5.0}, 2, True),  # clamped to 0; the angle is exactly 0
        ({"plane_distance_threshold": -1.0}, 2, True),  # clamped to 0; the distance is exactly 0
        ({"plane_distance_threshold": float("nan")}, 2, True),
        ({"min_region_size": 31}, 0, False),
        ({"min_region_size": 0}, 2, True),
        ({"radius": 1.0, "Neighbor_radius": 0.0}, 2, True),  # unknown keys are ignored
    ],
)
def test_parameter_clamps_on_flat_halves(params, planar, merged):
    coords, labels = flat_halves()
    out, stats = pw.merge_planar_regions(coords, labels, params)
    assert stats["num_planar_regions"] == planar
    assert stats["num_output_regions"] == (1 if merged else 2)
    assert stats["num_merge_candidates"] == int(merged)


def test_array_conversions_and_label_shapes():
    coords, labels = flat_halves()
    ref, ref_stats = pw.merge_planar_regions(coords, labels)
    variants = [
        (coords.astype(np.float64), labels),
        (coords.tolist(), labels.tolist()),
        (np.asfortranarray(coords), labels.astype(np.int64)),
        (coords, labels.astype(np.float64)),
        (coords, labels.reshape(-1, 1)),
        (coords[::-1].copy()[::-1], labels[::-1].copy()[::-1]),  # non-contiguous views
    ]
    for c, lab in variants:
        out, stats = pw.merge_planar_regions(c, lab)
        assert np.array_equal(out, ref)
        assert {k: v for k, v in stats.items() if k != "elapsed_seconds"} == {
            k: v for k, v in ref_stats.items() if k != "elapsed_seconds"
        }


def test_inputs_are_never_modified_and_output_is_new():
    coords, labels = flat_halves(labels=(0, 1))
    c0, l0 = coords.copy(), labels.copy()
    out, _ = pw.merge_planar_regions(coords, labels, {"normal_angle_deg": 0.0, "min_region_size": 100})
    assert np.array_equal(coords, c0) and np.array_equal(labels, l0)
    assert np.array_equal(out, labels)  # nothing merged: same values...
    assert not np.shares_memory(out, labels)  # ...in a new array
    out[:] = 7
    assert np.array_equal(labels, l0)


def test_empty_input():
    out, stats = pw.merge_planar_regions(np.zeros((0, 3), np.float32), np.zeros(0, np.int32))
    assert out.shape == (0,) and out.dtype == np.int32
    assert [stats[k] for k in STAT_KEYS[:6]] == [0] * 6
    assert 0.0 <= stats["elapsed_seconds"] < 1.0
    assert stats["cancelled"] is False
    out, _ = pw.merge_planar_regions(np.zeros((0, 3)), np.zeros((0, 1)))
    assert out.shape == (0,)
