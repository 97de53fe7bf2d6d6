"""Odd inputs reachable from Python: every call returns the documented types
and shapes or raises one of the documented exception types, never crashes."""

import threading
import warnings

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore:Casting complex values to real")

import features
import flatvote
import floodseg
import patchweld
from clouds import grid
from contracts import (ACCEPTED_ERRORS, MutatingValue, check_estimate, check_features, check_grow, check_hash,
                       check_merge, check_neighbors, check_planes, check_segment, check_voxel_key)

GRID = grid(8, 6, 0.02)
N = GRID.shape[0]
LABELS = (np.arange(N) // 12).astype(np.int32)


def with_rows(value, rows):
    out = GRID.copy()
    out[rows] = value
    return out


def documented_or_raises(call, check):
    """Runs call(); a documented exception is accepted, anything else fails."""
    try:
        result = call()
    except ACCEPTED_ERRORS:
        return None
    check(result)
    return result


# Odd clouds through every computing entry point.

CLOUDS = {
    "empty": np.zeros((0, 3), np.float32),
    "one point": np.array([[0.5, 0.5, 0.5]], np.float32),
    "three points": GRID[:3].copy(),
    "duplicates": np.tile(np.float32([[0.1, 0.2, 0.3]]), (40, 1)),
    "collinear": np.stack([np.linspace(0, 1, 40)] * 3, axis=1).astype(np.float32),
    "nan rows": with_rows(np.nan, slice(0, None, 3)),
    "all nan": np.full((20, 3), np.nan, np.float32),
    "inf cells": with_rows([np.inf, -np.inf, 0.0], slice(0, 5)),
    "float max": with_rows([3e38, -3e38, 3.4028235e38], slice(0, None, 2)),
    "all float max": np.tile(np.float32([[3.4028235e38, -3.4028235e38, 3e38]]), (20, 1)),
    "denormal": (GRID * np.float32(1e-40)).astype(np.float32),
    "huge offset": GRID + np.float32(1e30),
    "mixed specials": np.array([[np.nan, 0, 0], [np.inf, 1, 1], [-np.inf, 2, 2], [3e38, 0, 0], [1e-45, 0, 0],
                                [0, 0, 0], [0.01, 0, 0], [0, 0.01, 0]], np.float32),
}

def read_only(a):
    out = a.copy()
    out.setflags(write=False)
    return out


# Forms the binding layer must convert (or refuse with TypeError), never misread.
FORMS = {
    "float64": lambda a: a.astype(np.float64),
    "int64": lambda a: np.nan_to_num(a, nan=0, posinf=0, neginf=0).astype(np.int64),
    "bool": lambda a: a.astype(bool),
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
    "column slice": lambda a: np.concatenate([a, a[:, :1]], axis=1)[:, :3],
    "big endian": lambda a: a.astype(">f4"),
    "read only": lambda a: read_only(a),
    "list": lambda a: a.tolist(),
    "float16": lambda a: a.astype(np.float16),
    "complex": lambda a: a.astype(np.complex64),
    "object": lambda a: a.astype(object),
}


def run_all_entry_points(coords, n):
    """Calls every computing entry point on `coords`; n is the row count it must report."""
    documented_or_raises(lambda: floodseg.segment_planar_regions(coords, params={"tau": 5}),
                         lambda r: check_segment(r, n))
    documented_or_raises(lambda: floodseg.segment_planar_regions(
        coords, params={"tau": 5}, chunking={"mode": "explicit", "chunk_x": 2, "chunk_y": 2}),
        lambda r: check_segment(r, n))
    documented_or_raises(lambda: floodseg.estimate_parameters(coords, sample_size=20),
                         lambda r: check_estimate(r, n))
    grower = documented_or_raises(lambda: floodseg.SeededGrower(coords, params={"tau": 3}), lambda r: None)
    if grower is not None:
        for seed in {0, n // 2, max(n - 1, 0)}:
            documented_or_raises(lambda: grower.grow(seed), lambda r: check_grow(r, n, seed))
    documented_or_raises(lambda: flatvote.segment_planes(coords, params={"min_points": 5}),
                         lambda r: check_planes(r, n))
    lab = LABELS[:n] if n <= N else np.zeros(n, np.int32)
    documented_or_raises(lambda: patchweld.merge_planar_regions(coords, lab, {"min_region_size": 3}),
                         lambda r: check_merge(r, n))
    vh = documented_or_raises(lambda: features.compute_voxel_hash(coords, 10.0), lambda h: check_hash(h, n))
    if vh is not None:
        documented_or_raises(lambda: features.compute_pcd_features(0.05, 0.1, coords, vh, features.Progress()),
                             lambda r: check_features(r, n))
        documented_or_raises(lambda: features.get_neighbor_inds_radius(0.05, np.zeros(3), 0.1, vh, coords),
                             lambda r: check_neighbors(r, n))


@pytest.mark.parametrize("name", list(CLOUDS))
def test_odd_clouds_every_entry_point(name):
    cloud = CLOUDS[name]
    run_all_entry_points(cloud, cloud.shape[0])


@pytest.mark.parametrize("form", list(FORMS))
def test_array_forms_every_entry_point(form):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        coords = FORMS[form](CLOUDS["nan rows"].copy())
    run_all_entry_points(coords, N)


WRONG_SHAPES = {
    "0-d": np.float32(1.0),
    "1-d": np.zeros(3, np.float32),
    "(N,2)": np.zeros((5, 2), np.float32),
    "(N,4)": np.zeros((5, 4), np.float32),
    "(N,3,1)": np.zeros((5, 3, 1), np.float32),
    "(1,N,3)": np.zeros((1, 5, 3), np.float32),
    "(0,0)": np.zeros((0, 0), np.float32),
}


@pytest.mark.parametrize("shape", list(WRONG_SHAPES))
def test_wrong_coordinate_shapes_raise_the_shape_message(shape):
    bad = WRONG_SHAPES[shape]
    vh = features.compute_voxel_hash(GRID, 10.0)
    calls = [
        ("coords", lambda: floodseg.segment_planar_regions(bad)),
        ("coords", lambda: floodseg.SeededGrower(bad)),
        ("coords", lambda: floodseg.estimate_parameters(bad)),
        ("coords", lambda: flatvote.segment_planes(bad)),
        ("coords", lambda: patchweld.merge_planar_regions(bad, np.zeros(5, np.int32))),
        ("positive_coords", lambda: features.compute_voxel_hash(bad, 1.0)),
        ("positive_coords", lambda: features.compute_pcd_features(0.1, 0.1, bad, vh)),
        ("positive_coords", lambda: features.get_neighbor_inds_radius(0.1, np.zeros(3), 0.1, vh, bad)),
    ]
    for name, call in calls:
        with pytest.raises(RuntimeError, match=rf"^{name} must be a \(N,3\) float array$"):
            call()


@pytest.mark.parametrize("normals", [
    np.zeros((N, 2), np.float32), np.zeros((N - 1, 3), np.float32), np.zeros(3, np.float32), "normals",
    [[1, 2, 3]] * (N - 1) + [[1, 2]], np.full((N, 3), np.nan, np.float32), np.full((N, 3), 3e38, np.float32),
    np.zeros((N, 3), np.float32), np.zeros((N, 3), np.complex64), np.zeros((N, 3), np.int8),
    [[10 ** 400, 0, 0]] * N,
], ids=["(N,2)", "N-1 rows", "1-d", "str", "ragged", "nan", "float max", "zero", "complex", "int8",
        "int beyond float"])
def test_odd_provided_normals(normals):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for mode in ("use_provided", "use_existing"):
            documented_or_raises(lambda: floodseg.segment_planar_regions(GRID, normals, normal_mode=mode),
                                 lambda r: check_segment(r, N))
            grower = documented_or_raises(lambda: floodseg.SeededGrower(GRID, normals, normal_mode=mode),
                                          lambda r: None)
            if grower is not None:
                check_grow(grower.grow(3), N, 3)
            documented_or_raises(lambda: flatvote.segment_planes(GRID, normals, mode),
                                 lambda r: check_planes(r, N))


@pytest.mark.parametrize("mode", ["Compute", "", "compute ", "use_provided\x00", "\udc80", None, 5])
def test_odd_normal_modes_raise(mode):
    for call in (lambda: floodseg.segment_planar_regions(GRID, normal_mode=mode),
                 lambda: floodseg.SeededGrower(GRID, normal_mode=mode),
                 lambda: flatvote.segment_planes(GRID, None, mode)):
        with pytest.raises((RuntimeError, TypeError)):
            call()


# Every dictionary key with extreme, non-finite and ill-typed values.

FLOATS = [float("nan"), float("inf"), float("-inf"), 3e38, -3e38, 1e300, 0.0, -1.0, 5e-324, np.float32("nan"),
          np.int64(-7)]
SIZES = [0, 1, 2 ** 31, 2 ** 32 - 1, 2 ** 63, 2 ** 64 - 1, np.uint64(2 ** 64 - 1), True, False]
INTS = [0, -1, -(2 ** 31), 2 ** 31 - 1, True, np.int32(-(2 ** 31))]
BOOLS = [None, 0, 2, -1, 0.5, float("nan"), np.bool_(True), np.float32(0.0)]
ILL_TYPED = [None, "1", 1j, 2 ** 64, -(2 ** 63) - 1, 1.5, np.array([1, 2])]
VALUES = {"float": FLOATS, "size": SIZES, "int": INTS, "bool": BOOLS}

# Values that are valid but ask for unbounded work stay out of the table:
# failrate_window and max_iterations_per_plane in the billions.
WORK_BOUND = {"failrate_window": 2 ** 20, "max_iterations_per_plane": 2 ** 20}


def key_values(kind, key):
    bound = WORK_BOUND.get(key)
    values = [v for v in VALUES[kind] if bound is None or isinstance(v, bool) or int(v) <= bound]
    if bound is not None:
        values.append(2 ** 64)  # out of range: the cast error, no work
    return values + ILL_TYPED


FLOODSEG_KEYS = {
    "epsilon": "float", "refit_multiplier": "float", "epsilon_multiplier": "float",
    "epsilon_multiplier_average": "float", "search_radius_approx": "float", "tau": "size", "first_refit": "size",
    "alpha_deg": "float", "confidence": "float", "max_dist_from_cent": "float", "oriented_normals": "bool",
    "verbose": "bool", "perform_cca": "bool", "enable_seed_gating": "bool", "seed_min_neighbors": "size",
    "seed_planarity_min": "float", "seed_scattering_max": "float", "failrate_window": "size",
    "failrate_threshold": "float", "local_reassign_enabled": "bool", "global_reassign_enabled": "bool",
    "refine_unassigned": "bool",
}
CHUNKING_KEYS = {"enabled": "bool", "target_points_per_chunk": "size", "chunk_x": "size", "chunk_y": "size",
                 "chunk_z": "size", "overlap_factor": "float"}
MERGE_KEYS = {"enabled": "bool", "angle_deg": "float", "distance_factor": "float"}
FLATVOTE_KEYS = {"epsilon": "float", "min_points": "size", "normal_threshold_deg": "float",
                 "cluster_epsilon": "float", "probability": "float", "max_iterations_per_plane": "size",
                 "seed": "size"}
PATCHWELD_KEYS = {"neighbor_radius": "float", "min_contact_points": "int", "planarity_threshold": "float",
                  "normal_angle_deg": "float", "plane_distance_threshold": "float", "min_region_size": "int"}

# Two planes meeting at a right angle, with one noisy point, so that growth,
# refits, merging and leftovers all run.
TWO_PLANES = np.concatenate([GRID, GRID[:, [2, 1, 0]]])
TWO_PLANES[5] += np.float32([0.0, 0.0, 0.004])
TWO_PLANE_LABELS = np.repeat(np.int32([0, 1, 2, 3]), TWO_PLANES.shape[0] // 4)


def floodseg_calls(where, key, value):
    n = TWO_PLANES.shape[0]
    kwargs = {"params": {"tau": 6}, "chunking": {"mode": "explicit", "chunk_x": 2}, "merge": {}}
    kwargs[where] = dict(kwargs[where], **{key: value})
    yield (lambda: floodseg.segment_planar_regions(TWO_PLANES, **kwargs)), (lambda r: check_segment(r, n))
    if where == "params":
        grower = documented_or_raises(lambda: floodseg.SeededGrower(TWO_PLANES, params=kwargs["params"]),
                                      lambda r: None)
        if grower is not None:
            yield (lambda: grower.grow(10)), (lambda r: check_grow(r, n, 10))


@pytest.mark.parametrize("where,key", [("params", k) for k in FLOODSEG_KEYS] + [("chunking", k) for k in
                         CHUNKING_KEYS] + [("merge", k) for k in MERGE_KEYS])
def test_floodseg_dictionary_values(where, key):
    kind = {"params": FLOODSEG_KEYS, "chunking": CHUNKING_KEYS, "merge": MERGE_KEYS}[where][key]
    for value in key_values(kind, key):
        if where == "chunking" and key.startswith("chunk_") and isinstance(value, (int, np.integer)) \
                and not isinstance(value, bool) and 64 < int(value) <= 2 ** 31 - 1:
            continue  # a valid count that starts that many worker threads
        for call, check in floodseg_calls(where, key, value):
            documented_or_raises(call, check)


def test_floodseg_chunking_mode_values():
    for mode in ["explicit", "auto", "Explicit", "", b"explicit", 5, None, "\udc80"]:
        documented_or_raises(lambda: floodseg.segment_planar_regions(
            TWO_PLANES, params={"tau": 6}, chunking={"mode": mode, "chunk_x": 3, "chunk_y": 2**33}),
            lambda r: check_segment(r, TWO_PLANES.shape[0]))


@pytest.mark.parametrize("key", list(FLATVOTE_KEYS))
def test_flatvote_dictionary_values(key):
    n = TWO_PLANES.shape[0]
    for value in key_values(FLATVOTE_KEYS[key], key):
        params = {"min_points": 10, "max_iterations_per_plane": 300, key: value}
        documented_or_raises(lambda: flatvote.segment_planes(TWO_PLANES, params=params, progress=flatvote.Progress()),
                             lambda r: check_planes(r, n))


@pytest.mark.parametrize("key", list(PATCHWELD_KEYS))
def test_patchweld_dictionary_values(key):
    n = TWO_PLANES.shape[0]
    for value in key_values(PATCHWELD_KEYS[key], key):
        documented_or_raises(lambda: patchweld.merge_planar_regions(TWO_PLANES, TWO_PLANE_LABELS, {key: value}),
                             lambda r: check_merge(r, n, TWO_PLANE_LABELS))


@pytest.mark.parametrize("value", [2 ** 32 - 1, 0, True, np.uint32(7), np.float32(7.9)])
def test_flatvote_seed_edges_accepted(value):
    check_planes(flatvote.segment_planes(TWO_PLANES, params={"seed": value, "min_points": 10}), TWO_PLANES.shape[0])


@pytest.mark.parametrize("value", [2 ** 32, -1, 1.0, np.float64(3.0), "1"])
def test_flatvote_seed_out_of_range_raises(value):
    with pytest.raises(RuntimeError):
        flatvote.segment_planes(TWO_PLANES, params={"seed": value})


def test_estimate_parameters_argument_edges():
    for kwargs in [{"sample_size": 0}, {"sample_size": 2 ** 64 - 1}, {"seed": 2 ** 32 - 1}, {"seed": 0},
                   {"sample_size": np.uint64(3), "seed": np.uint32(9)}]:
        check_estimate(floodseg.estimate_parameters(TWO_PLANES, **kwargs), TWO_PLANES.shape[0])
    for kwargs in [{"sample_size": 2 ** 64}, {"sample_size": -1}, {"sample_size": 2.0}, {"seed": 2 ** 32},
                   {"seed": -1}, {"seed": None}]:
        with pytest.raises(TypeError):
            floodseg.estimate_parameters(TWO_PLANES, **kwargs)


def test_grow_seed_index_edges():
    n = TWO_PLANES.shape[0]
    grower = floodseg.SeededGrower(TWO_PLANES, params={"tau": 3})
    for seed in (0, n - 1, np.uint64(n - 1), np.int64(1)):
        check_grow(grower.grow(seed), n, int(seed))
    for seed in (n, 2 ** 32, 2 ** 64 - 1):
        with pytest.raises(RuntimeError, match="^seed_index out of range$"):
            grower.grow(seed)
    for seed in (-1, 2 ** 64, 1.0, None, "0"):
        with pytest.raises(TypeError):
            grower.grow(seed)


# Labels of patchweld.

LABEL_CASES = {
    "extremes": np.resize(np.int32([-(2 ** 31), 2 ** 31 - 1, -1, 0, 2 ** 31 - 2]), N),
    "all -1": np.full(N, -1, np.int32),
    "all int32 max": np.full(N, 2 ** 31 - 1, np.int32),
    "every point its own": np.arange(N, dtype=np.int32) + np.int32(2 ** 31 - N),
    "(N,1)": LABELS.reshape(N, 1),
    "int64 beyond int32": LABELS.astype(np.int64) + 2 ** 40,
    "float with nan": np.where(np.arange(N) == 3, np.nan, LABELS).astype(np.float64),
    "strided": np.repeat(LABELS, 2)[::2],
    "bool": LABELS.astype(bool),
    "list": LABELS.tolist(),
}


@pytest.mark.parametrize("name", list(LABEL_CASES))
def test_odd_labels(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        documented_or_raises(lambda: patchweld.merge_planar_regions(GRID, LABEL_CASES[name], {"min_region_size": 1}),
                             lambda r: check_merge(r, N))


@pytest.mark.parametrize("labels", [np.zeros((N, 2), np.int32), np.int32(3), LABELS.reshape(1, N), LABELS[:-1],
                                    np.zeros((0,), np.int32)], ids=["(N,2)", "0-d", "(1,N)", "N-1", "empty"])
def test_bad_label_shapes_raise(labels):
    with pytest.raises(RuntimeError, match="^labels (must be a|length must match)"):
        patchweld.merge_planar_regions(GRID, labels)


# Progress objects: foreign, pre-cancelled, reset to odd totals, and poked
# from another thread while a run uses them.

def compute_calls(progress):
    vh = features.compute_voxel_hash(GRID, 10.0)
    return {
        "floodseg": lambda: floodseg.segment_planar_regions(GRID, params={"tau": 5}, progress=progress),
        "flatvote": lambda: flatvote.segment_planes(GRID, params={"min_points": 5}, progress=progress),
        "patchweld": lambda: patchweld.merge_planar_regions(GRID, LABELS, {}, progress),
        "features": lambda: features.compute_pcd_features(0.05, 0.1, GRID, vh, progress),
    }


MODULES = {"floodseg": floodseg, "flatvote": flatvote, "patchweld": patchweld, "features": features}


@pytest.mark.parametrize("owner", list(MODULES))
def test_progress_of_another_module_is_refused(owner):
    for user, call in compute_calls(MODULES[owner].Progress()).items():
        if user == owner:
            continue
        # patchweld converts its progress argument itself, so the refusal is its cast error.
        with pytest.raises(RuntimeError if user == "patchweld" else TypeError):
            call()
    for bad in (42, "p", object()):
        with pytest.raises(RuntimeError):
            patchweld.merge_planar_regions(GRID, LABELS, {}, bad)


CHECKS = {
    "floodseg": lambda r: check_segment(r, N),
    "flatvote": lambda r: check_planes(r, N),
    "patchweld": lambda r: check_merge(r, N, LABELS),
    "features": lambda r: check_features(r, N),
}


@pytest.mark.parametrize("name", list(MODULES))
@pytest.mark.parametrize("total", [-(2 ** 63), -1, 0, 2 ** 63 - 1])
def test_progress_reset_to_odd_totals_then_used(name, total):
    p = MODULES[name].Progress()
    p.reset(total)
    p.request_cancel()
    CHECKS[name](compute_calls(p)[name]())
    assert p.cancelled() is False  # the run's own reset cleared the request


@pytest.mark.parametrize("name", list(MODULES))
def test_progress_poked_from_another_thread_during_runs(name, join_or_fail):
    p = MODULES[name].Progress()
    call = compute_calls(p)[name]
    stop = threading.Event()

    def poke():
        i = 0
        while not stop.is_set():
            i += 1
            (p.request_cancel if i % 3 == 0 else lambda: p.reset(i))()
            p.done(), p.total(), p.cancelled()
            for extra in ("stage", "chunk_statuses", "planes_found"):
                if hasattr(p, extra):
                    getattr(p, extra)()

    t = threading.Thread(target=poke, daemon=True)
    t.start()
    try:
        for _ in range(5):
            CHECKS[name](call())
    finally:
        stop.set()
        join_or_fail(t, 60, f"the thread poking {name}.Progress")


def test_shared_objects_across_threads(join_or_fail):
    grower = floodseg.SeededGrower(TWO_PLANES, params={"tau": 3})
    vh = features.compute_voxel_hash(TWO_PLANES, 10.0)
    seeds = [0, 5, 50, 95, 0, 5]
    alone = [grower.grow(s)[0] for s in seeds]
    results = [None] * (2 * len(seeds))

    def work(i):
        if i < len(seeds):
            results[i] = grower.grow(seeds[i])[0]
        else:
            results[i] = features.compute_pcd_features(0.05, 0.1, TWO_PLANES, vh)[0]

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(len(results))]
    for t in threads:
        t.start()
    for i, t in enumerate(threads):
        join_or_fail(t, 60, f"SeededGrower.grow on thread {i}" if i < len(seeds)
                     else f"compute_pcd_features on thread {i}")
    for got, want in zip(results, alone):
        assert np.array_equal(got, want)
    first = results[len(seeds)]
    assert all(np.array_equal(first, r, equal_nan=True) for r in results[len(seeds):])


# features: extreme float arguments and an index queried with other arrays.

FEATURE_FLOATS = [0.0, -0.0, -1.0, 1e-45, 1e-20, 1e-7, 0.05, 1e10, 3e38, 1e39, 1e300, float("inf"), float("-inf"),
                  float("nan"), 2 ** 70, -(2 ** 70)]


def test_voxel_key_extreme_arguments():
    for x in FEATURE_FLOATS:
        for inv_s in (1.0, 0.0, 1e30, float("nan"), float("inf"), -3e38):
            check_voxel_key(features.voxel_key(x, -x, x, inv_s))


@pytest.mark.parametrize("inv_s", [0.0, -10.0, 1e-30, 1e30, float("inf"), float("nan"), 3e38])
def test_voxel_hash_extreme_inverse_sizes(inv_s):
    cloud = CLOUDS["mixed specials"]
    vh = features.compute_voxel_hash(cloud, inv_s)
    check_hash(vh, cloud.shape[0])
    for radius in FEATURE_FLOATS:
        for voxel in (0.1, 1e-20, 1e30, float("nan")):
            check_neighbors(features.get_neighbor_inds_radius(radius, cloud[6], voxel, vh, cloud), cloud.shape[0])


@pytest.mark.parametrize("radius,voxel", [(1e30, 1e-30), (3e38, 3e-38), (float("inf"), 0.1), (0.1, float("inf")),
                                          (float("nan"), 0.1), (0.1, float("nan")), (1.0, 1e-7), (1e10, 1e-10)])
def test_features_huge_search_boxes(radius, voxel):
    # Boxes of far more voxel positions than the index holds must not be walked position by position.
    vh = features.compute_voxel_hash(GRID, 1.0 / voxel if voxel and np.isfinite(voxel) else 10.0)
    check_features(features.compute_pcd_features(radius, voxel, GRID, vh), N)
    check_neighbors(features.get_neighbor_inds_radius(radius, GRID[0], voxel, vh, GRID), N)


def test_features_index_with_shorter_or_other_coordinates():
    vh = features.compute_voxel_hash(GRID, 10.0)
    for coords in (GRID[:10], GRID[:0], np.zeros((0, 3), np.float32)):
        with pytest.raises(RuntimeError):
            features.compute_pcd_features(0.05, 0.1, coords, vh)
        with pytest.raises(RuntimeError):
            features.get_neighbor_inds_radius(0.05, GRID[0], 0.1, vh, coords)
    other = np.concatenate([GRID[::-1] + np.float32(5.0), GRID])
    check_features(features.compute_pcd_features(0.05, 0.1, other, vh), other.shape[0])
    check_neighbors(features.get_neighbor_inds_radius(0.05, GRID[0], 0.1, vh, other), other.shape[0])


@pytest.mark.parametrize("query", [np.zeros((3, 1)), np.zeros(2), np.zeros(4), np.float32(1.0), np.zeros((2, 3)),
                                   np.zeros((0, 3))], ids=["(3,1)", "(2,)", "(4,)", "0-d", "(2,3)", "(0,3)"])
def test_bad_query_shapes(query):
    vh = features.compute_voxel_hash(GRID, 10.0)
    with pytest.raises(RuntimeError, match=r"^query must be a \(3,\) or \(1,3\) float array$"):
        features.get_neighbor_inds_radius(0.1, query, 0.1, vh, GRID)


@pytest.mark.parametrize("query", [[np.nan, 0, 0], [np.inf, 0, 0], [3e38, -3e38, 0], [1e-45, 0, 0]])
def test_non_finite_queries(query):
    vh = features.compute_voxel_hash(GRID, 10.0)
    for radius in (0.05, 1e30, float("inf")):
        check_neighbors(features.get_neighbor_inds_radius(radius, np.float32(query), 0.1, vh, GRID), N)


# Dictionaries changed by the conversion of one of their own values.

def mutating_calls(how):
    n = TWO_PLANES.shape[0]

    def dict_with(keys, first):
        d = {k: v for k, v in keys.items()}
        d[first] = MutatingValue(d, how, 1 if isinstance(keys[first], (bool, int)) else 0.5, grow_by=500)
        return d

    fs = {"epsilon": 0.05, "tau": 6, "verbose": False, "failrate_window": 64, "local_reassign_enabled": True}
    for key in fs:
        yield (lambda k=key: floodseg.segment_planar_regions(TWO_PLANES, params=dict_with(fs, k))), \
            (lambda r: check_segment(r, n))
    ch = {"enabled": True, "target_points_per_chunk": 50, "overlap_factor": 3.0}
    for key in ch:
        yield (lambda k=key: floodseg.segment_planar_regions(TWO_PLANES, chunking=dict_with(ch, k))), \
            (lambda r: check_segment(r, n))
    fv = {"epsilon": 0.03, "min_points": 10, "seed": 1, "max_iterations_per_plane": 200}
    for key in fv:
        yield (lambda k=key: flatvote.segment_planes(TWO_PLANES, params=dict_with(fv, k))), (lambda r: check_planes(r, n))
    pw = {"neighbor_radius": 0.05, "min_contact_points": 5, "min_region_size": 3}
    for key in pw:
        yield (lambda k=key: patchweld.merge_planar_regions(TWO_PLANES, TWO_PLANE_LABELS, dict_with(pw, k))), \
            (lambda r: check_merge(r, n))


@pytest.mark.parametrize("how", ["clear", "grow", "rewrite"])
def test_dictionary_changed_by_a_value_conversion(how):
    for call, check in mutating_calls(how):
        documented_or_raises(call, check)
