"""Plane extraction behaviour seen from Python."""

import math
import threading
import time

import numpy as np
import pytest

import clouds
import flatvote
from clouds import box_scene
from reference import draw, mt19937


def grid(nx=12, ny=12, step=0.1, x0=0.0, z=0.0):
    return clouds.grid(nx, ny, step, x0=x0, z=z)


PARAMS = {"epsilon": 0.01, "cluster_epsilon": 0.1, "min_points": 50, "seed": 3}

F32 = np.float32


# ---------------------------------------------------------------------------
# Reference: the plane loop in plain Python over the same generator draws, in
# float32 with the operations in the same order. The cluster radius is wide
# enough to link all inliers, so each plane takes the best candidate's whole
# inlier set.


def iteration_limit(best, active, probability):
    unlimited = 2**64 - 1
    if best > active or active < 3 or best < 3:
        return unlimited
    w = best / active
    w3 = (w * w) * w
    if w3 <= 0.0:
        return unlimited
    if w3 >= 1.0:
        return 1
    log_miss = math.log1p(-w3)
    if not (math.isfinite(log_miss) and log_miss < 0.0):
        return unlimited
    q = math.log(min(max(probability, 1e-9), 0.999999)) / log_miss
    if not math.isfinite(q) or q < 1.0:
        return 1
    return min(math.ceil(q), unlimited)


def dot32(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def check_clear_of(values, threshold):
    # numpy's cos may differ from the C library's in the last bit.
    assert np.all(np.abs(np.abs(values) - threshold) > 1e-6), "fixture too close to the normal threshold"


def candidate(p, nrm, a, b, c, cos_t):
    if a == b or c == a or c == b:
        return None
    p1, p2, p3 = p[a], p[b], p[c]
    u, v = p2 - p1, p3 - p1
    n = np.array([u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]], F32)
    length = np.sqrt(dot32(n, n))
    if length < F32(1e-8):
        return None
    n = n / length
    agree = np.array([dot32(n, nrm[k]) for k in (a, b, c)], F32)
    check_clear_of(agree, cos_t)
    if np.any(np.abs(agree) < cos_t):
        return None
    return n, dot32(n, (p3 + (p1 + p2)) / F32(3.0))


def reference_planes(pts, normals, epsilon, min_points, max_iterations, probability, seed):
    eps = F32(epsilon)
    cos_t = F32(math.cos(F32(25.0) * F32(0.017453292)))
    probability = float(F32(probability))
    gen = mt19937(seed)
    labels = np.full(len(pts), -1, np.int32)
    active = np.arange(len(pts))
    planes = []
    while len(active) >= min_points:
        p, nrm, count = pts[active], normals[active], len(active)
        best, limit, it = None, max_iterations, 0
        while True:
            if it >= limit and best is not None and best.sum() >= min_points:
                break
            it += 1
            a, b, c = draw(gen, count), draw(gen, count), draw(gen, count)
            cand = candidate(p, nrm, a, b, c, cos_t)
            if cand is not None:
                n, offset = cand
                dist = ((n[0] * p[:, 0] + n[1] * p[:, 1]) + n[2] * p[:, 2]) - offset
                agree = (n[0] * nrm[:, 0] + n[1] * nrm[:, 1]) + n[2] * nrm[:, 2]
                check_clear_of(agree, cos_t)
                inliers = (np.abs(dist) <= eps) & (np.abs(agree) >= cos_t)
                found = int(inliers.sum())
                if found > (0 if best is None else best.sum()):
                    best = inliers
                    limit = min(iteration_limit(found, count, probability), max_iterations)
            if it >= max_iterations:
                break
        if best is None or best.sum() < min_points:
            break
        rows = active[best]
        labels[rows] = len(planes)
        planes.append(rows)
        active = active[~best]
    return labels, planes


@pytest.fixture(scope="module")
def noisy_patch():
    # 257 points: the first search draws from a range just above a power of
    # two, so a draw range one short changes the very first draws. Coordinates
    # are multiples of 2^-6 (x, y) and 2^-10 (z), so every float32 sum over a
    # plane is exact in any order.
    rng = np.random.default_rng(4)
    xy = rng.integers(0, 128, (257, 2)) / 64.0
    z = rng.integers(-10, 11, 257) / 1024.0
    return np.column_stack([xy, z]).astype(F32)


@pytest.mark.parametrize("seed", [0, 7])
def test_seeded_run_matches_reference(noisy_patch, seed):
    pts = noisy_patch
    normals = np.tile(F32([0, 0, 1]), (len(pts), 1))
    params = {"epsilon": 0.004, "min_points": 30, "cluster_epsilon": 100.0, "max_iterations_per_plane": 400,
              "seed": seed}
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", params)
    ref_labels, ref_planes = reference_planes(pts, normals, 0.004, 30, 400, 0.01, seed)
    assert len(ref_planes) >= 3
    np.testing.assert_array_equal(labels, ref_labels)
    assert [pl["size"] for pl in info["planes"]] == [len(rows) for rows in ref_planes]
    for pl, rows in zip(info["planes"], ref_planes):
        member = pts[rows]
        centroid = tuple(float(s / F32(len(rows))) for s in member.sum(axis=0, dtype=F32))
        assert pl["centroid"] == centroid
        # The normal comes from the eigen-solver: compare it to a float64 fit.
        offsets = (member - member.mean(axis=0, dtype=np.float64)).astype(np.float64)
        normal = np.linalg.eigh(offsets.T @ offsets)[1][:, 0]
        sign = 1.0 if np.dot(normal, pl["normal"]) > 0 else -1.0
        assert np.asarray(pl["normal"]) == pytest.approx(sign * normal, abs=1e-5)
        assert pl["d"] == pytest.approx(-np.dot(pl["normal"], centroid), abs=1e-6)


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


def test_equal_patches_keep_the_first_found():
    # One candidate takes both equal patches and a lone point after them; the
    # lone point keeps the component search going past the first patch, so it
    # meets the second one and must keep the first.
    pts = np.vstack([grid(8, 8), grid(8, 8, x0=5.0), [[10.0, 10.0, 0.0]]]).astype(np.float32)
    normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
    labels, info = flatvote.segment_planes(pts, normals, "use_provided", {"epsilon": 0.02, "min_points": 20})
    assert [pl["size"] for pl in info["planes"]] == [64, 64]
    assert (labels[:64] == 0).all() and (labels[64:128] == 1).all() and labels[128] == -1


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


def test_cancel_from_another_thread_keeps_accepted_planes(join_or_fail):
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

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    labels, info = flatvote.segment_planes(pts, params=params, progress=p)
    join_or_fail(t, 60, "the thread waiting for the first plane")
    assert info["cancelled"] is True
    check_consistent(labels, info)
    assert info["num_planes"] >= 1
    # The run stopped at a snapshot: never "Done", and the object shows that snapshot.
    assert p.stage() != "Done" and p.cancelled()
    assert p.planes_found() == info["num_planes"]
    assert p.done() == int(np.sum(labels >= 0)) < p.total()
