"""Plane extraction behaviour seen from Python."""

import threading
import time

import numpy as np
import pytest

import flatvote


def grid(nx=12, ny=12, step=0.1, x0=0.0, z=0.0):
    xs, ys = np.meshgrid(x0 + np.arange(nx) * step, np.arange(ny) * step, indexing="ij")
    return np.column_stack([xs.ravel(), ys.ravel(), np.full(nx * ny, z)]).astype(np.float32)


def box_scene(n_per_face=1500, seed=0, noise=0.003):
    """Five faces of a 3 m box, of different sizes, with noise."""
    rng = np.random.default_rng(seed)
    faces = []
    for axis, level, k in [(2, 0.0, 1.0), (0, 0.0, 0.8), (1, 0.0, 0.6), (0, 3.0, 0.45), (1, 3.0, 0.3)]:
        m = int(n_per_face * k)
        pts = rng.uniform(0.2, 2.8, (m, 3))
        pts[:, axis] = level + rng.normal(0, noise, m)
        faces.append(pts)
    return np.vstack(faces).astype(np.float32)


PARAMS = {"epsilon": 0.01, "cluster_epsilon": 0.1, "min_points": 50, "seed": 3}


def check_consistent(labels, info):
    assert labels.dtype == np.int32 and labels.shape == (info["num_points"],)
    assert labels.min() >= -1 and labels.max() < info["num_planes"]
    assert [pl["size"] for pl in info["planes"]] == [int(np.sum(labels == k)) for k in range(info["num_planes"])]
    assert info["num_unassigned"] == int(np.sum(labels == -1))


@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_single_exact_plane_takes_every_point(mode):
    pts = grid()
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    labels, info = flatvote.segment_planes(pts, normals, mode, {"epsilon": 0.02, "min_points": 20})
    assert info["num_planes"] == 1
    assert (labels == 0).all()
    pl = info["planes"][0]
    assert abs(pl["normal"][2]) == pytest.approx(1.0)
    assert pl["centroid"] == pytest.approx((0.55, 0.55, 0.0), abs=1e-6)


def test_collinear_points_give_no_plane():
    pts = np.zeros((300, 3), np.float32)
    pts[:, 0] = np.arange(300) * 0.01
    p = flatvote.Progress()
    labels, info = flatvote.segment_planes(pts, params={"epsilon": 0.02, "min_points": 20}, progress=p)
    assert info["num_planes"] == 0 and (labels == -1).all()
    assert (p.stage(), p.done()) == ("Done", 300)


def test_fewer_points_than_min_points():
    labels, info = flatvote.segment_planes(grid(3, 3), params={"epsilon": 0.02})
    assert info["num_planes"] == 0 and info["num_unassigned"] == 9


def test_distant_coplanar_patches_become_planes_in_size_order():
    small = grid(8, 8, x0=5.0)
    big = grid()
    pts = np.vstack([small, big])
    labels, info = flatvote.segment_planes(pts, params={"epsilon": 0.02, "min_points": 20})
    assert [pl["size"] for pl in info["planes"]] == [144, 64]
    assert (labels[:64] == 1).all() and (labels[64:] == 0).all()


def test_box_faces_found_and_repeatable():
    pts = box_scene()
    a = flatvote.segment_planes(pts, params=PARAMS)
    b = flatvote.segment_planes(pts, params=PARAMS)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1]["planes"] == b[1]["planes"]
    check_consistent(*a)
    assert a[1]["num_planes"] >= 5
    assert a[1]["planes"][0]["size"] > 1300
    for pl in a[1]["planes"][:5]:
        assert np.max(np.abs(pl["normal"])) > 0.99


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e38])
def test_non_finite_and_huge_coordinates_are_harmless(bad):
    pts = box_scene(600)
    pts[::7, 1] = bad
    pts[3] = bad
    for mode in ["compute", "use_provided"]:
        normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
        normals[::5] = bad
        labels, info = flatvote.segment_planes(pts, normals, mode, PARAMS)
        check_consistent(labels, info)
        if np.isnan(bad) or np.isinf(bad):
            assert (labels[::7] == -1).all()
        for pl in info["planes"]:
            assert np.isfinite(pl["normal"]).all() and np.isfinite(pl["d"])


def test_cancel_from_another_thread_keeps_accepted_planes():
    # Sixty patches on a gentle slope: every plane search runs its full budget,
    # so the whole extraction takes long enough (over a second) for a watcher
    # thread to cancel once the first plane is in.
    pts = np.vstack([grid(40, 40, x0=5.0 * i, z=0.05 * i) for i in range(60)])
    params = {"epsilon": 0.02, "min_points": 100, "probability": 1e-6, "max_iterations_per_plane": 50000}
    p = flatvote.Progress()

    def watch():
        deadline = time.monotonic() + 60
        while p.planes_found() < 1 and time.monotonic() < deadline:
            time.sleep(0.0005)
        p.request_cancel()

    t = threading.Thread(target=watch)
    t.start()
    labels, info = flatvote.segment_planes(pts, params=params, progress=p)
    t.join()
    assert info["cancelled"] is True
    check_consistent(labels, info)
    assert info["num_planes"] >= 1
    # The run stopped at a snapshot: never "Done", and the object shows that snapshot.
    assert p.stage() != "Done" and p.cancelled()
    assert p.planes_found() == info["num_planes"]
    assert p.done() == int(np.sum(labels >= 0)) < p.total()
