"""patchweld merging: region geometry, contacts, the merge test, relabelling and robustness."""

import threading
import time

import numpy as np
import pytest

import clouds
import patchweld as pw

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
STAGE_OF_DONE = {
    0: "Computing region geometry...",
    1: "Building adjacency graph...",
    2: "Merging compatible planar regions...",
    3: "Writing merged labels...",
    4: "Done",
}


def grid(cols, rows, x0=0.0, y0=0.0, z=0.0, spacing=0.01):
    """A float64 grid whose rows run along x first."""
    return clouds.grid(cols, rows, spacing, x0, y0, z, indexing="xy", dtype=None)


def scene(*parts):
    """Stacks (points, label) parts into float32 coords and int32 labels."""
    coords = np.vstack([p for p, _ in parts]).astype(np.float32)
    labels = np.concatenate([np.full(len(p), lab) for p, lab in parts]).astype(np.int32)
    return coords, labels


def flat_halves(a=3, b=8):
    return scene((grid(5, 6), a), (grid(5, 6, x0=0.05), b))


def tilted_halves(deg):
    """The right half rotated by `deg` about the common edge x = 0.045."""
    right = grid(5, 6, x0=0.05)
    t = np.radians(deg)
    dx = right[:, 0] - 0.045
    right = np.c_[0.045 + dx * np.cos(t), right[:, 1], dx * np.sin(t)]
    return scene((grid(5, 6), 3), (right, 8))


def counters(stats):
    keys = ["num_input_regions", "num_planar_regions", "num_adjacency_pairs",
            "num_merge_candidates", "num_output_regions"]
    return [stats[k] for k in keys]


def test_flat_halves_are_united():
    coords, labels = flat_halves()
    out, stats = pw.merge_planar_regions(coords, labels)
    assert np.all(out == 0)
    assert stats["num_points"] == 60
    assert counters(stats) == [2, 2, 1, 1, 1]
    out1, stats1 = pw.merge_planar_regions(coords, labels.reshape(-1, 1))
    assert np.array_equal(out, out1) and counters(stats1) == counters(stats)


@pytest.mark.parametrize("deg, angle_limit, merged", [(15, None, False), (15, 20.0, True), (5, None, True)])
def test_tilt_against_normal_angle(deg, angle_limit, merged):
    coords, labels = tilted_halves(deg)
    params = {} if angle_limit is None else {"normal_angle_deg": angle_limit}
    out, stats = pw.merge_planar_regions(coords, labels, params)
    expected = np.zeros(60) if merged else (labels == 8).astype(int)  # point 0's half gets 0
    assert np.array_equal(out, expected)
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_merge_candidates"] == int(merged)


def test_nan_angle_threshold_rejects_nothing():
    coords, labels = tilted_halves(15)
    out, _ = pw.merge_planar_regions(coords, labels, {"normal_angle_deg": float("nan")})
    assert np.all(out == 0)


@pytest.mark.parametrize("threshold, merged", [(None, False), (0.05, True)])
def test_parallel_planes_kept_apart_by_plane_distance(threshold, merged):
    coords, labels = scene((grid(6, 6), 0), (grid(6, 6, z=0.04), 1))
    params = {} if threshold is None else {"plane_distance_threshold": threshold}
    out, stats = pw.merge_planar_regions(coords, labels, params)
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize("angle_limit, merged", [(90.0, True), (120.0, True), (89.9, False)])
def test_perpendicular_planes_at_angle_limit(angle_limit, merged):
    floor = grid(10, 10)
    wall = grid(10, 10, y0=0.01, z=-0.01)[:, [2, 0, 1]]  # on x = -0.01, from z = 0.01 up
    coords, labels = scene((floor, 0), (wall, 1))
    params = {"normal_angle_deg": angle_limit, "plane_distance_threshold": 1.0}
    _, stats = pw.merge_planar_regions(coords, labels, params)
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize("min_contacts, merged", [(1, True), (2, True), (3, False), (5, False)])
def test_single_point_pair_counts_twice(min_contacts, merged):
    # One pair of points within the radius: (0, 0) and (0.04, 0); all others farther apart.
    a = grid(3, 3, x0=-0.2, spacing=0.1)
    b = grid(3, 3, x0=0.04, y0=-0.2, spacing=0.1)
    coords, labels = scene((a, 0), (b, 1))
    params = {"min_contact_points": min_contacts, "min_region_size": 1}
    _, stats = pw.merge_planar_regions(coords, labels, params)
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == (1 if merged else 2)


def test_chain_unites_regions_that_do_not_touch():
    coords, labels = scene((grid(5, 6), 0), (grid(5, 6, x0=0.05), 1), (grid(5, 6, x0=0.10), 2))
    out, stats = pw.merge_planar_regions(coords, labels)
    assert np.all(out == 0)
    assert counters(stats) == [3, 3, 2, 2, 1]


@pytest.mark.parametrize("min_size, merged", [(None, False), (19, True)])
def test_small_region_keeps_its_own_label(min_size, merged):
    coords, labels = scene((grid(5, 4)[:19], 4), (grid(5, 4, x0=0.05), 6))
    params = {} if min_size is None else {"min_region_size": min_size}
    out, stats = pw.merge_planar_regions(coords, labels, params)
    assert stats["num_planar_regions"] == (2 if merged else 1)
    assert np.array_equal(out, np.zeros(39) if merged else (labels == 6).astype(int))


@pytest.mark.parametrize(
    "labels, expected",
    [
        ([10, 10, 7, 7, -1], [0, 0, 1, 1, -1]),
        ([5, 2, 5, 9, 2], [0, 1, 0, 2, 1]),
        ([5, -1, 5, 2, -3], [0, -1, 0, 1, -1]),
        ([INT32_MAX, INT32_MIN, 0, INT32_MAX, -7], [0, -1, 1, 0, -1]),
        ([-1, -1, -1, INT32_MIN, -2], [-1, -1, -1, -1, -1]),
    ],
)
def test_relabelling_follows_lowest_point_index(labels, expected):
    coords = np.arange(15, dtype=np.float32).reshape(5, 3) * 10  # far apart: no contacts
    out, stats = pw.merge_planar_regions(coords, np.array(labels, dtype=np.int64))
    assert out.tolist() == expected
    k = len({v for v in labels if v >= 0})
    assert stats["num_input_regions"] == k and stats["num_output_regions"] == k
    assert stats["num_adjacency_pairs"] == 0


def test_merged_group_numbered_by_its_lowest_point():
    # The right half comes first with label 0, the left half last with INT32_MAX.
    halves, _ = flat_halves()
    lone = np.array([[5.0, 5.0, 5.0]])
    coords, labels = scene((halves[30:], 0), (lone, 1), (halves[:30], INT32_MAX))
    out, stats = pw.merge_planar_regions(coords, labels)
    assert out.tolist() == [0] * 30 + [1] + [0] * 30
    assert stats["num_output_regions"] == 2


def brute_force_merge(coords, labels, radius, min_contacts):
    """Contact counts by all-pairs float32 distances, union of passing pairs, relabelling."""
    d = coords[:, None, :] - coords[None, :, :]
    sq = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    touch = sq < np.float32(radius) * np.float32(radius)
    counts = {}
    for i, j in zip(*np.nonzero(touch)):
        a, b = labels[i], labels[j]
        if i != j and a >= 0 and b >= 0 and a != b:
            key = (min(a, b), max(a, b))
            counts[key] = counts.get(key, 0) + 1
    parent = {lab: lab for lab in set(labels.tolist()) if lab >= 0}

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    candidates = [k for k, c in counts.items() if c >= min_contacts]
    for a, b in candidates:
        parent[find(a)] = find(b)
    numbering, out = {}, []
    for lab in labels.tolist():
        if lab < 0:
            out.append(-1)
        else:
            out.append(numbering.setdefault(find(lab), len(numbering)))
    return out, len(counts), len(candidates), len(numbering)


@pytest.mark.parametrize("seed, min_contacts", [(0, 1), (0, 40), (1, 30), (2, 60)])
def test_against_brute_force_on_one_plane(seed, min_contacts):
    # Every region lies exactly on z = 0, so a pair passes exactly when it has
    # enough contacts; the groups are the components of the passing pairs.
    # Regions are the cells of 25 random sites, with sparse label values.
    rng = np.random.default_rng(seed)
    n = 800
    coords = np.c_[rng.random((n, 2)), np.zeros(n)].astype(np.float32)
    sites = rng.random((25, 2))
    cell = np.argmin(((coords[:, None, :2] - sites[None]) ** 2).sum(-1), axis=1)
    values = np.r_[np.arange(0, 23) * 977, INT32_MAX - 1, INT32_MAX]
    labels = values[cell].astype(np.int32)
    labels[rng.random(n) < 0.1] = rng.choice([-1, INT32_MIN, -5])
    params = {"neighbor_radius": 0.06, "min_contact_points": min_contacts, "min_region_size": 1,
              "planarity_threshold": 0.0, "normal_angle_deg": 0.01, "plane_distance_threshold": 1e-6}
    out, stats = pw.merge_planar_regions(coords, labels, params)
    ref, pairs, candidates, groups = brute_force_merge(coords, labels, 0.06, min_contacts)
    assert stats["num_adjacency_pairs"] == pairs
    assert stats["num_merge_candidates"] == candidates
    assert stats["num_output_regions"] == groups
    assert out.tolist() == ref


def test_huge_radius_puts_every_pair_in_contact():
    coords, labels = flat_halves()
    far = np.array([[1e15, 0, 0], [0, -1e15, 0]], dtype=np.float32)
    coords = np.vstack([coords, far])
    labels = np.r_[labels, 20, 21].astype(np.int32)
    _, stats = pw.merge_planar_regions(coords, labels, {"neighbor_radius": 1e30})
    # r² is inf, so all six pairs of {3, 8, 20, 21} touch, even 1e15 apart.
    assert stats["num_adjacency_pairs"] == 6
    assert stats["num_output_regions"] == 3  # the halves unite; the single points are too small


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_coordinates(bad):
    coords, labels = flat_halves()
    coords = np.vstack([coords, [[bad, 0, 0], [0.02, bad, 0.0]]]).astype(np.float32)
    # One poisoned point joins region 3; a second one is unlabelled.
    labels = np.r_[labels, 3, -1].astype(np.int32)
    out, stats = pw.merge_planar_regions(coords, labels)
    assert stats["num_planar_regions"] == 1  # region 3 has a non-finite centroid: invalid
    assert stats["num_merge_candidates"] == 0
    assert out.tolist() == [0] * 30 + [1] * 30 + [0, -1]


def test_all_non_finite_and_extreme_coordinates():
    coords = np.array([[np.nan] * 3, [np.inf, -np.inf, np.nan], [3e38, 0, 0], [-3e38, 0, 0],
                       [0, 3.4e38, -3.4e38], [1, 1, 1]], dtype=np.float32)
    labels = np.array([0, 0, 1, 1, 2, 2], dtype=np.int32)
    for radius in (0.05, 1e30, float("inf")):
        out, stats = pw.merge_planar_regions(coords, labels, {"neighbor_radius": radius, "min_region_size": 1,
                                                              "min_contact_points": 1})
        assert out.tolist() == [0, 0, 1, 1, 2, 2]
        assert stats["num_merge_candidates"] == 0


def test_cancel_from_another_thread_is_consistent(join_or_fail):
    coords = grid(600, 500).astype(np.float32)
    labels = (np.arange(len(coords)) // 500).astype(np.int32)
    p = pw.Progress()
    result = {}
    worker = threading.Thread(target=lambda: result.update(r=pw.merge_planar_regions(coords, labels, progress=p)),
                              daemon=True)
    worker.start()
    deadline = time.monotonic() + 120
    while worker.is_alive() and p.stage() == "Idle" and time.monotonic() < deadline:
        pass
    p.request_cancel()
    join_or_fail(worker, 120, "merge_planar_regions on the worker thread")
    out, stats = result["r"]
    assert p.stage() == STAGE_OF_DONE[p.done()]
    if stats["cancelled"]:
        assert np.array_equal(out, labels)
        assert stats["elapsed_seconds"] == 0.0 and stats["num_output_regions"] == 0
        assert p.cancelled() and p.done() in (0, 1, 2)
    else:
        assert p.done() == 4
