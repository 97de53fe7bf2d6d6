"""segment_planes around the loop: checks and their order, parameters,
normal modes, the result, the printed lines and the progress object."""

import re

import numpy as np
import pytest

import clouds
import flatvote
from clouds import normals_along as up

BASE = {"epsilon": 0.02, "min_points": 20}


def grid(nx=12, ny=12, step=0.1, z=0.0):
    return clouds.grid(nx, ny, step, z=z)


@pytest.fixture
def noisy_scene():
    """Two noisy perpendicular patches; which points a plane takes depends on the seed."""
    return clouds.two_noisy_patches()


def run(coords, params, **kw):
    return flatvote.segment_planes(coords, params=params, **kw)


# ---- input checks and their order -------------------------------------------

@pytest.mark.parametrize("shape", [(3,), (5, 2), (5, 4), (5, 3, 1), ()])
def test_coords_shape_rejected_before_params_and_progress(shape):
    p = flatvote.Progress()
    p.reset(99)
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        flatvote.segment_planes(np.zeros(shape, np.float32), params={"min_points": 2.5}, progress=p)
    assert p.total() == 99


@pytest.mark.parametrize("params", [
    {"min_points": 2.5},
    {"max_iterations_per_plane": -1},
    {"epsilon": "0.1"},
    {"probability": None},
    {"seed": 1.0},
    {"seed": -1},
    {"seed": 2**32},
    {"seed": np.float64(3.0)},
    {"seed": "4"},
])
def test_bad_parameter_value_is_cast_error_and_leaves_progress(params):
    p = flatvote.Progress()
    p.reset(99)
    p.request_cancel()
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        flatvote.segment_planes(grid(), normal_mode="bogus", params=params, progress=p)
    assert (p.total(), p.cancelled()) == (99, True)


def test_normal_mode_checked_after_progress_reset(capfd):
    pts = grid()
    p = flatvote.Progress()
    p.request_cancel()
    with pytest.raises(RuntimeError, match=r"^normal_mode must be 'compute' or 'use_provided'$"):
        flatvote.segment_planes(pts, normal_mode="Compute", progress=p)
    assert (p.total(), p.done(), p.cancelled(), p.stage(), p.active_points_remaining()) == (
        len(pts), 0, False, "Idle", len(pts))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("mode", ["use_provided", "use_existing"])
@pytest.mark.parametrize("normals, message", [
    (None, r"^normal_mode='use_provided' requires normals$"),
    (np.zeros((144, 2), np.float32), r"^normals must be a \(N,3\) float array$"),
    (np.zeros(3, np.float32), r"^normals must be a \(N,3\) float array$"),
    (np.zeros((143, 3), np.float32), r"^normals must have the same number of rows as coords$"),
])
def test_provided_normals_errors(mode, normals, message):
    p = flatvote.Progress()
    with pytest.raises(RuntimeError, match=message):
        flatvote.segment_planes(grid(), normals, mode, progress=p)
    assert p.total() == 144


def test_unconvertible_normals_raise_numpys_error():
    with pytest.raises(ValueError):
        flatvote.segment_planes(grid(), [["x", "y", "z"]] * 144, "use_provided")


def test_compute_mode_ignores_normals_argument():
    labels, info = flatvote.segment_planes(grid(), "not normals", "compute", BASE)
    assert info["num_planes"] == 1


# ---- parameters ---------------------------------------------------------------

def test_unknown_keys_ignored_and_defaults_apply():
    # Default epsilon 0.03 links grid neighbours 0.1 apart (0.01 < 0.03).
    pts = grid()
    labels, info = run(pts, {"no_such_key": "x", "min_points": 20})
    assert info["num_planes"] == 1 and info["num_unassigned"] == 0


def test_nan_epsilon_is_raised_to_floor_not_kept():
    # With NaN kept no point could ever be an inlier; the floor keeps exact ones.
    pts = grid()
    labels, info = run(pts, {"epsilon": float("nan"), "cluster_epsilon": 0.02, "min_points": 20})
    assert info["num_planes"] == 1 and info["num_unassigned"] == 0


def test_threshold_clamped_below_ninety_degrees():
    # Normals perpendicular to the plane: 120 degrees would accept them, 89.9 does not.
    pts = grid()
    _, info = flatvote.segment_planes(pts, up(len(pts), (1, 0, 0)), "use_provided",
                                      dict(BASE, normal_threshold_deg=120.0))
    assert info["num_planes"] == 0


def test_negative_threshold_clamped_to_zero():
    # Normals tilted by 10 degrees pass a 25 degree test but not the clamped 0 degrees.
    pts = grid()
    tilted = up(len(pts), (np.sin(np.radians(10)), 0, np.cos(np.radians(10))))
    _, info = flatvote.segment_planes(pts, tilted, "use_provided", dict(BASE, normal_threshold_deg=-30.0))
    assert info["num_planes"] == 0
    _, info = flatvote.segment_planes(pts, tilted, "use_provided", BASE)
    assert info["num_planes"] == 1


def test_nan_threshold_and_probability_run_without_planes_or_errors():
    # A NaN angle is not clamped: every normal comparison fails, so nothing is an inlier.
    _, info = run(grid(), dict(BASE, normal_threshold_deg=float("nan")))
    assert info["num_planes"] == 0
    _, info = run(grid(), dict(BASE, probability=float("nan")))
    assert info["num_planes"] == 1


def test_clamped_extremes_still_run():
    params = {"min_points": 1, "max_iterations_per_plane": 10, "normal_threshold_deg": 120.0,
              "probability": 0.0, "epsilon": 0.0}
    labels, info = run(grid(), params)
    assert info["num_points"] == 144 and labels.dtype == np.int32


@pytest.mark.parametrize("seed, same_as", [
    (True, 1),
    (np.int64(7), 7),
    (np.float32(7.9), 7),
    (np.uint8(8), 8),
])
def test_seed_conversions(noisy_scene, seed, same_as):
    def labels_for(s):
        return run(noisy_scene, {"epsilon": 0.01, "cluster_epsilon": 0.05, "min_points": 50, "seed": s})[0]
    assert not np.array_equal(labels_for(same_as), labels_for(same_as + 1)), "scene does not depend on seed"
    np.testing.assert_array_equal(labels_for(seed), labels_for(same_as))


def test_seed_extremes_accepted(noisy_scene):
    def labels_for(s):
        return run(noisy_scene, {"epsilon": 0.01, "cluster_epsilon": 0.05, "min_points": 50, "seed": s})[0]
    # Both ends of the unsigned 32-bit range seed draws of their own, repeatably:
    # the top one is neither wrapped to 0 nor cut to the signed range.
    runs = {s: labels_for(s) for s in (0, 1, 2**31 - 1, 2**32 - 2, 2**32 - 1)}
    for seed in (0, 2**32 - 1):
        np.testing.assert_array_equal(labels_for(seed), runs[seed])
        assert not any(np.array_equal(runs[seed], runs[other]) for other in runs if other != seed)


# ---- normals --------------------------------------------------------------------

def test_provided_normals_used_unnormalised():
    pts = grid()
    # Length 0.5: |n . m| = 0.5 is below cos 25 deg, so no sample survives.
    _, info = flatvote.segment_planes(pts, up(len(pts), (0, 0, 0.5)), "use_provided", BASE)
    assert info["num_planes"] == 0
    # Length 2 passes and is kept as it is.
    _, info = flatvote.segment_planes(pts, up(len(pts), (0, 0, 2)), "use_existing", BASE)
    assert info["num_planes"] == 1 and info["num_unassigned"] == 0


def test_zero_and_nan_normals_are_never_inliers():
    pts = grid()
    normals = up(len(pts))
    normals[5] = 0
    normals[77] = np.nan
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", BASE)
    assert info["num_planes"] == 1
    assert labels[5] == -1 and labels[77] == -1
    assert info["planes"][0]["size"] == len(pts) - 2


def test_float64_and_list_inputs_are_converted():
    pts = grid().astype(np.float64)
    a = flatvote.segment_planes(pts, up(len(pts)).astype(np.float64), "use_provided", BASE)
    b = flatvote.segment_planes(pts.tolist(), up(len(pts)).tolist(), "use_provided", BASE)
    np.testing.assert_array_equal(a[0], b[0])


# ---- result, lines, progress ----------------------------------------------------

def test_empty_input(capfd):
    p = flatvote.Progress()
    labels, info = flatvote.segment_planes(np.zeros((0, 3), np.float32), progress=p)
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert {k: info[k] for k in ("num_points", "num_planes", "num_unassigned", "cancelled", "planes")} == {
        "num_points": 0, "num_planes": 0, "num_unassigned": 0, "cancelled": False, "planes": []}
    assert (p.stage(), p.done(), p.total()) == ("Done", 0, 0)
    out = capfd.readouterr().out
    assert out.startswith("[flatvote] Computing normals...\n[flatvote] Done in ")


def test_info_layout_and_printed_lines(capfd):
    pts = np.vstack([grid(), grid(8, 8, z=3.0)])
    labels, info = flatvote.segment_planes(pts, up(len(pts)), "use_provided", BASE)
    assert list(info) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]
    assert info["num_points"] == 208 and info["num_planes"] == 2 and info["cancelled"] is False
    assert isinstance(info["elapsed_seconds"], float) and info["elapsed_seconds"] >= 0
    sizes = [pl["size"] for pl in info["planes"]]
    assert sizes == [144, 64]
    for k, pl in enumerate(info["planes"]):
        assert list(pl) == ["centroid", "normal", "d", "size"]
        assert isinstance(pl["centroid"], tuple) and len(pl["centroid"]) == 3
        assert isinstance(pl["normal"], tuple) and isinstance(pl["d"], float)
        assert int(np.sum(labels == k)) == pl["size"]
    assert info["num_unassigned"] == int(np.sum(labels == -1)) == 208 - sum(sizes)
    top = info["planes"][1]
    assert top["centroid"] == pytest.approx((0.35, 0.35, 3.0), abs=1e-6)
    assert abs(top["normal"][2]) == pytest.approx(1.0)
    assert top["d"] == pytest.approx(-3.0 * top["normal"][2], abs=1e-6)
    out = capfd.readouterr().out
    m = re.fullmatch(r"\[flatvote\] Using provided normals\.\.\.\n\[flatvote\] Done in (\S+)s\n", out)
    assert m, out
    assert m.group(1) == "%g" % info["elapsed_seconds"]


def test_progress_after_completed_run_and_precall_cancel_cleared():
    stray = np.float32([[20, 0, 0], [0, 20, 0], [0, 0, 20], [20, 20, 0], [20, 0, 20]])
    pts = np.vstack([grid(), grid(8, 8, z=3.0), stray])
    p = flatvote.Progress()
    p.request_cancel()
    labels, info = flatvote.segment_planes(pts, progress=p, params=BASE)
    assert info["cancelled"] is False and info["num_planes"] == 2 and info["num_unassigned"] == 5
    # The finished report moves done to total although 5 points stay unassigned.
    assert (p.stage(), p.done(), p.total()) == ("Done", 213, 213)
    assert (p.planes_found(), p.active_points_remaining(), p.current_best_support()) == (2, 5, 0)
    assert p.cancelled() is False
    # The object can be reused for another run.
    flatvote.segment_planes(grid(), progress=p, params=BASE)
    assert (p.done(), p.total(), p.planes_found()) == (144, 144, 1)
