"""flatvote's Python surface: module, Progress, argument conversion."""

import importlib

import numpy as np
import pytest

import flatvote
from clouds import grid


def test_module_docstring():
    assert flatvote.__doc__ == "Plane-only RANSAC segmentation"


def test_new_progress_values():
    p = flatvote.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    assert (p.planes_found(), p.active_points_remaining(), p.current_best_support()) == (0, 0, 0)


@pytest.mark.parametrize("total", [7, -5, 0, 2**63 - 1])
def test_reset_clears_cancel_and_sets_counters(total):
    p = flatvote.Progress()
    p.request_cancel()
    assert p.cancelled()
    p.reset(total)
    assert (p.cancelled(), p.done(), p.total()) == (False, 0, total)
    assert (p.active_points_remaining(), p.stage(), p.planes_found()) == (total, "Idle", 0)


@pytest.mark.parametrize("bad", [2.0, "3", 2**63, None])
def test_reset_rejects_non_int64_and_keeps_state(bad):
    p = flatvote.Progress()
    p.reset(4)
    with pytest.raises(TypeError):
        p.reset(bad)
    assert (p.total(), p.active_points_remaining()) == (4, 4)


def test_reset_accepts_numpy_integer():
    p = flatvote.Progress()
    p.reset(np.int64(9))
    assert p.total() == 9


def test_all_arguments_positional_or_keyword():
    pts = grid(12, 12, 0.1)
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    p = flatvote.Progress()
    a = flatvote.segment_planes(pts, normals, "use_provided", {"epsilon": 0.02, "min_points": 20}, p)
    b = flatvote.segment_planes(coords=pts, normals=normals, normal_mode="use_provided",
                                params={"epsilon": 0.02, "min_points": 20}, progress=p)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["num_planes"] == b[1]["num_planes"] == 1


@pytest.mark.parametrize("kwargs", [
    {"params": None},
    {"params": [("epsilon", 0.1)]},
    {"normal_mode": 3},
    {"progress": object()},
    {"progress": 5},
])
def test_argument_conversion_failures_are_type_errors(kwargs):
    with pytest.raises(TypeError):
        flatvote.segment_planes(grid(12, 12, 0.1), **kwargs)


def test_coords_not_convertible_is_type_error():
    with pytest.raises(TypeError):
        flatvote.segment_planes([["a", "b", "c"]])


@pytest.mark.parametrize("other", ["floodseg", "patchweld", "features"])
def test_progress_of_another_module_is_rejected(other):
    try:
        mod = importlib.import_module(other)
    except ImportError:
        pytest.skip(f"{other} not built")
    if not hasattr(mod, "Progress"):
        pytest.skip(f"{other} has no Progress yet")
    with pytest.raises(TypeError):
        flatvote.segment_planes(grid(12, 12, 0.1), progress=mod.Progress())


def test_normal_mode_accepts_bytes():
    labels, info = flatvote.segment_planes(grid(12, 12, 0.1), normal_mode=b"compute",
                                           params={"epsilon": 0.02, "min_points": 20})
    assert info["num_planes"] == 1
