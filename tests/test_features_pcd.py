import threading
import time

import numpy as np
import pytest

import features

CROSS = np.array([[2, 2, 2], [3, 2, 2], [1, 2, 2], [2, 3, 2], [2, 1, 2]], np.float32)


def run(pts, r, s, progress=None, h=None):
    if h is None:
        h = features.compute_voxel_hash(pts, np.float32(1) / np.float32(s))
    return features.compute_pcd_features(r, s, pts, h, progress)


def scatter_float32(pts, i, rows):
    """The six float32 sums of offsets from point i, added in neighbour order."""
    sums = np.zeros(6, np.float32)
    for j in rows:
        d = pts[j] - pts[i]
        sums += np.array([d[0] * d[0], d[0] * d[1], d[0] * d[2], d[1] * d[1], d[1] * d[2], d[2] * d[2]], np.float32)
    xx, xy, xz, yy, yz, zz = sums
    return np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]], np.float32)


def test_neighbours_on_the_radius_count():
    eig, nrm = run(CROSS, 1.0, 1.0)
    assert eig[0].tolist() == [0.0, 2.0, 2.0]
    assert nrm[0].tolist() == [0.0, 0.0, 1.0]


def test_result_is_a_pair_of_float32_arrays():
    result = run(CROSS, 1.0, 1.0)
    assert type(result) is tuple and len(result) == 2
    for arr in result:
        assert arr.dtype == np.float32 and arr.shape == (5, 3) and arr.flags.c_contiguous


@pytest.mark.parametrize(
    "pts, r, s",
    [
        (CROSS, 0.99, 1.0),  # only the point itself
        (CROSS, 0.0, 1.0),
        (CROSS, -1.0, 1.0),
        (CROSS, 1.0, 0.0),
        (CROSS, float("nan"), 1.0),
        (CROSS, 1.0, float("nan")),
        (np.array([[0, 0, 0], [5, 5, 5]], np.float32), 1.0, 1.0),  # isolated points
        (np.array([[1, 1, 1], [1, 1, 1]], np.float32), 1.0, 1.0),  # coinciding points
    ],
)
def test_neighbourhoods_without_offsets_give_the_identity_column(pts, r, s):
    eig, nrm = run(pts, r, s, h=features.compute_voxel_hash(pts, 1.0))
    assert np.array_equal(eig, np.zeros_like(eig))
    assert np.array_equal(nrm, np.tile(np.float32([1, 0, 0]), (len(pts), 1)))


def test_empty_voxel_hash_gives_empty_neighbourhoods():
    eig, nrm = features.compute_pcd_features(1.0, 1.0, CROSS, features.VoxelHash())
    assert not eig.any()
    assert nrm.tolist() == [[1.0, 0.0, 0.0]] * 5


@pytest.mark.parametrize("r, s", [(0.15, 0.15), (0.3, 0.1), (0.2, 1e-5)])
def test_matches_eigen_decomposition_of_float32_scatter(r, s):
    rng = np.random.default_rng(17)
    pts = rng.uniform(-1, 1, size=(400, 3)).astype(np.float32)
    pts[:200, 2] = 0.05 * pts[:200, 2]  # a thin slab, so some normals are well defined
    h = features.compute_voxel_hash(pts, np.float32(1) / np.float32(s))
    eig, nrm = features.compute_pcd_features(r, s, pts, h)
    for i in range(0, 400, 7):
        rows = features.get_neighbor_inds_radius(r, pts[i], s, h, pts)
        S = scatter_float32(pts, i, rows)
        ref_val, ref_vec = np.linalg.eigh(S.astype(np.float64))
        scale = max(abs(ref_val).max(), 1e-30)
        np.testing.assert_allclose(eig[i], ref_val, rtol=0, atol=1e-5 * scale)
        assert eig[i][0] <= eig[i][1] <= eig[i][2]
        if ref_val[1] - ref_val[0] > 1e-2 * scale:
            assert abs(np.dot(nrm[i], ref_vec[:, 0])) == pytest.approx(1.0, abs=1e-4)


def test_non_finite_points_never_crash():
    pts = np.array(
        [[0, 0, 0], [np.nan, 0, 0], [np.inf, 1, 1], [-np.inf, -np.inf, -np.inf], [0.1, 0, 0], [3e38, 3e38, 3e38]],
        np.float32,
    )
    eig, nrm = run(pts, 1.0, 1.0)
    assert eig.shape == nrm.shape == (6, 3)
    np.testing.assert_allclose(eig[0], [0, 0, 0.01], atol=1e-7)
    assert eig[1].tolist() == [0.0, 0.0, 0.0] and nrm[1].tolist() == [1.0, 0.0, 0.0]
    # An infinite radius reaches points at infinity, whose offsets are not finite.
    run(pts, float("inf"), 1.0)
    run(pts, 1e38, 1e-38)


def test_index_from_a_longer_array_is_refused():
    h = features.compute_voxel_hash(CROSS, 1.0)
    with pytest.raises(RuntimeError, match="^voxel_hash holds row indices beyond positive_coords$"):
        features.compute_pcd_features(1.0, 1.0, CROSS[:4], h)


@pytest.mark.parametrize("shape", [(3,), (5, 2), (5, 4), (5, 3, 1), ()])
def test_rejected_coordinate_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_pcd_features(1.0, 1.0, np.zeros(shape), features.VoxelHash())


@pytest.mark.parametrize("r", [0.2, 0.0])  # 0: no point has a neighbour to search for
@pytest.mark.parametrize("n", [0, 1, 63, 64, 130])
def test_progress_counts_every_point(n, r):
    pts = np.random.default_rng(n).uniform(size=(n, 3)).astype(np.float32)
    p = features.Progress()
    p.reset(999)
    p.request_cancel()  # withdrawn by the reset at the start of the run
    eig, nrm = run(pts, r, 0.2, progress=p)
    assert eig.shape == nrm.shape == (n, 3)
    assert (p.done(), p.total(), p.cancelled()) == (n, n, False)


def test_cancel_during_the_run_stops_it(join_or_fail):
    rng = np.random.default_rng(1)
    pts = rng.uniform(size=(300_000, 3)).astype(np.float32)
    pts[:, 2] *= 0.01
    h = features.compute_voxel_hash(pts, 1 / np.float32(0.02))
    p = features.Progress()
    result = []
    worker = threading.Thread(target=lambda: result.append(features.compute_pcd_features(0.02, 0.02, pts, h, p)),
                              daemon=True)
    worker.start()
    deadline = time.monotonic() + 120
    while p.done() == 0 and worker.is_alive() and time.monotonic() < deadline:
        pass
    p.request_cancel()
    join_or_fail(worker, 120, "compute_pcd_features on the worker thread")
    eig, nrm = result[0]
    assert eig.shape == nrm.shape == (300_000, 3)
    assert p.cancelled()
    assert 0 < p.done() < p.total() == 300_000


WATCH_N = 60_000


def _voxel_order(pts, s):
    """Row numbers in the order of the index's voxels, (ix, iy, iz) ascending."""
    cells = np.floor(pts / np.float32(s)).astype(np.int64)
    return np.lexsort((cells[:, 2], cells[:, 1], cells[:, 0]))


def _last_voxel_first(pts, s):
    out = pts.copy()
    last = _voxel_order(pts, s)[-1]
    out[[0, last]] = out[[last, 0]]
    return out


ROW_ORDERS = {
    "uniform": lambda pts, s: pts,
    "row 0 in the last voxel": _last_voxel_first,
    # The points a run meets first are the last rows.
    "reverse voxel order": lambda pts, s: pts[_voxel_order(pts, s)[::-1]],
}


@pytest.fixture(scope="module", params=list(ROW_ORDERS))
def watched_run(request):
    """A run of some tenths of a second (radius 0.1, voxel 0.05 on the unit cube), its index and
    uncancelled result, and its duration."""
    r, s = 0.1, 0.05
    pts = np.random.default_rng(23).uniform(size=(WATCH_N, 3)).astype(np.float32)
    pts = np.ascontiguousarray(ROW_ORDERS[request.param](pts, s))
    h = features.compute_voxel_hash(pts, np.float32(1) / np.float32(s))
    t0 = time.perf_counter()
    reference = features.compute_pcd_features(r, s, pts, h, features.Progress())
    return pts, h, r, s, reference, time.perf_counter() - t0


def _start(watched, p):
    pts, h, r, s, _, _ = watched
    result = []
    worker = threading.Thread(target=lambda: result.append(features.compute_pcd_features(r, s, pts, h, p)),
                              daemon=True)
    worker.start()
    return worker, result


def _skip_if_too_fast(seconds):
    if seconds < 0.1:
        pytest.skip(f"the run took {seconds:.3f} s here, too fast to watch")


def test_done_moves_while_the_run_goes_on(watched_run, join_or_fail):
    _skip_if_too_fast(watched_run[-1])
    p = features.Progress()
    worker, _ = _start(watched_run, p)
    seen = set()
    while worker.is_alive():
        seen.add(p.done())
        time.sleep(0.0005)
    join_or_fail(worker, 120, "compute_pcd_features on the worker thread")
    between = {d for d in seen if 0 < d < WATCH_N}
    assert len(between) >= 10, sorted(seen)
    # done grows by additions of 64; only the last one adds the remainder.
    assert all(d % 64 == 0 for d in between)
    assert p.done() == WATCH_N


def test_cancel_keeps_the_rows_of_the_points_counted(watched_run, join_or_fail):
    _skip_if_too_fast(watched_run[-1])
    eig_ref, nrm_ref = watched_run[4]
    p = features.Progress()
    worker, result = _start(watched_run, p)
    while p.done() < WATCH_N // 2 and worker.is_alive():
        time.sleep(0.0005)
    p.request_cancel()
    at_request = p.done()
    join_or_fail(worker, 120, "compute_pcd_features on the worker thread")
    done = p.done()
    assert p.cancelled() and WATCH_N // 4 <= at_request <= done < WATCH_N
    eig, nrm = result[0]
    assert eig.shape == nrm.shape == (WATCH_N, 3)
    assert eig[:done].tobytes() == eig_ref[:done].tobytes()
    assert nrm[:done].tobytes() == nrm_ref[:done].tobytes()
