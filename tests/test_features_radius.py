import numpy as np
import pytest

import features

INT64_MIN = -(2**63)


def quantise(values, inv):
    """Voxel components of float32 values at a double inverse, -2^63 for NaN or out of range."""
    with np.errstate(invalid="ignore", over="ignore"):
        p = np.floor(values.astype(np.float64) * inv)
    ok = np.isfinite(p) & (p >= -(2.0**63)) & (p < 2.0**63)
    out = np.full(p.shape, INT64_MIN, dtype=np.int64)
    out[ok] = p[ok].astype(np.int64)
    return out


def brute_force_neighbors(pts, q, r, s):
    """Inclusive float32 test over the voxel box, listed in (ix, iy, iz, row) order."""
    r = np.float32(r)
    s = np.float32(s)
    q = np.asarray(q, np.float32).reshape(3)
    if not (r > 0 and s > 0) or len(pts) == 0:
        return []
    inv = np.float64(np.float32(1) / s)
    lo = quantise(q - r, inv)
    hi = quantise(q + r, inv)
    if np.any(lo > hi):
        return []
    vox = quantise(pts, inv)
    with np.errstate(invalid="ignore", over="ignore"):
        d = pts - q
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    keep = (d2 <= r * r) & np.all((vox >= lo) & (vox <= hi), axis=1)
    rows = np.nonzero(keep)[0]
    return sorted(rows.tolist(), key=lambda j: (tuple(vox[j]), j))


def query(pts, q, r, s, h=None):
    if h is None:
        h = features.compute_voxel_hash(pts, np.float32(1) / np.float32(s))
    return features.get_neighbor_inds_radius(r, q, s, h, pts)


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(11)
    pts = rng.uniform(-1.0, 1.0, size=(3000, 3)).astype(np.float32)
    pts[5] = pts[6]  # coinciding rows
    pts[7:9] = np.round(pts[7:9] * 10) / 10  # points on voxel faces
    return pts


# Voxel sizes far below the radius make boxes with more positions than
# occupied voxels; those must give the same result in the same order.
@pytest.mark.parametrize("s", [0.1, 0.037, 0.5, 2.0, 1e-4, 1e-7])
@pytest.mark.parametrize("r", [0.05, 0.2, 0.6])
def test_matches_brute_force(cloud, r, s):
    h = features.compute_voxel_hash(cloud, np.float32(1) / np.float32(s))
    rng = np.random.default_rng(int(r * 1000 + s * 1e6))
    queries = np.concatenate([cloud[:20], rng.uniform(-1.2, 1.2, size=(20, 3)).astype(np.float32)])
    for q in queries:
        got = features.get_neighbor_inds_radius(r, q, s, h, cloud)
        assert got.dtype == np.uint32
        assert got.tolist() == brute_force_neighbors(cloud, q, r, s)


def test_result_order_is_voxel_order_then_rows():
    pts = np.array(
        [[1.5, 0.5, 0.5], [0.5, 1.5, 0.5], [0.5, 0.5, 1.5], [0.2, 0.2, 1.2], [0.5, 0.5, 0.5]],
        np.float32,
    )
    # voxels: rows 2 and 3 in (0,0,1), row 1 in (0,1,0), row 0 in (1,0,0), row 4 in (0,0,0)
    assert query(pts, [0.5, 0.5, 0.5], 1.5, 1.0).tolist() == [4, 2, 3, 1, 0]


def test_boundary_is_inclusive_and_the_query_point_is_found():
    pts = np.array([[2, 2, 2], [3, 2, 2], [2, 2, 1], [2, 2.5, 2], [3.0001, 2, 2]], np.float32)
    assert query(pts, pts[0], 1.0, 1.0).tolist() == [2, 0, 3, 1]
    assert query(pts, pts[3], 0.001, 1.0).tolist() == [3]


@pytest.mark.parametrize(
    "r, s",
    [
        (0.0, 1.0),
        (-1.0, 1.0),
        (1.0, 0.0),
        (1.0, -1.0),
        (float("nan"), 1.0),
        (1.0, float("nan")),
        (float("-inf"), 1.0),
        (1.0, float("-inf")),
        (float("inf"), 1.0),  # both box bounds fall to -2^63: no stored voxel
        (1.0, 1e-45),  # 1/s is infinite in float32
        (1e300, 1.0),
    ],
)
def test_degenerate_parameters_find_nothing(r, s):
    pts = np.array([[0, 0, 0], [0.5, 0.5, 0.5]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    got = features.get_neighbor_inds_radius(r, pts[0], s, h, pts)
    assert got.dtype == np.uint32 and got.shape == (0,)


@pytest.mark.parametrize("inv_s, s", [(float("nan"), float("nan")), (float("inf"), 1e-45)])
def test_non_finite_grid_keeps_every_point_in_the_lowest_voxel(inv_s, s):
    # A NaN or infinite inverse sends every product to -2^63: the box is that
    # one voxel, so the radius test alone decides; a NaN radius passes nothing.
    pts = np.array([[0, 0, 0], [0.5, 0, 0], [3, 0, 0], [-0.2, 0.1, 0], [np.nan, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, inv_s)
    assert len(h) == 1
    assert features.get_neighbor_inds_radius(1.0, pts[0], s, h, pts).tolist() == [0, 1, 3]
    assert features.get_neighbor_inds_radius(float("nan"), pts[0], s, h, pts).tolist() == []


def test_infinite_voxel_size_puts_the_box_on_voxel_zero():
    pts = np.array([[0, 0, 0], [0.5, 0.5, 0.5], [5, 5, 5]], np.float32)
    h = features.compute_voxel_hash(pts, 0.0)
    assert query(pts, pts[0], 1.0, float("inf"), h).tolist() == [0, 1]


def test_empty_index_finds_nothing():
    pts = np.zeros((4, 3), np.float32)
    got = features.get_neighbor_inds_radius(1.0, pts[0], 1.0, features.VoxelHash(), pts)
    assert got.dtype == np.uint32 and got.shape == (0,)


def test_non_finite_points_are_never_returned():
    pts = np.array(
        [[0, 0, 0], [np.nan, 0, 0], [0, np.inf, 0], [0.1, 0.1, 0.1], [-np.inf, -np.inf, -np.inf]], np.float32
    )
    h = features.compute_voxel_hash(pts, 1.0)
    assert features.get_neighbor_inds_radius(5.0, pts[0], 1.0, h, pts).tolist() == [0, 3]
    for q in ([np.nan, 0, 0], [0, -np.inf, 0]):
        assert features.get_neighbor_inds_radius(5.0, np.float32(q), 1.0, h, pts).tolist() == []


def test_radius_spanning_almost_the_int64_range_visits_only_occupied_voxels():
    pts = np.array([[3, 0, 0], [-2, 1, 0], [0, 0, 0], [-2, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    # The box reaches about +-9.2e18 voxels on every axis.
    got = features.get_neighbor_inds_radius(9.2e18, [0, 0, 0], 1.0, h, pts)
    assert got.tolist() == [3, 1, 2, 0]


def test_index_from_a_longer_array_is_refused():
    pts = np.random.default_rng(2).uniform(size=(100, 3)).astype(np.float32)
    h = features.compute_voxel_hash(pts, 10.0)
    with pytest.raises(RuntimeError, match="^voxel_hash holds row indices beyond positive_coords$"):
        features.get_neighbor_inds_radius(0.2, pts[0], 0.1, h, pts[:10])
    longer = np.concatenate([pts, pts])
    assert features.get_neighbor_inds_radius(0.2, pts[0], 0.1, h, longer).tolist() == brute_force_neighbors(
        pts, pts[0], 0.2, 0.1
    )


@pytest.mark.parametrize("q", [[0.0, 0.0, 0.0], [[0.0, 0.0, 0.0]], np.zeros(3, np.float64)])
def test_accepted_query_shapes(q):
    pts = np.array([[0, 0, 0], [1, 1, 1]], np.float32)
    assert query(pts, q, 0.5, 1.0).tolist() == [0]


@pytest.mark.parametrize("shape", [(3, 1), (2, 3), (4,), (), (1, 1, 3), (0, 3)])
def test_rejected_query_shapes(shape):
    pts = np.zeros((2, 3), np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    with pytest.raises(RuntimeError, match=r"^query must be a \(3,\) or \(1,3\) float array$"):
        features.get_neighbor_inds_radius(1.0, np.zeros(shape), 1.0, h, np.zeros((2, 2)))


@pytest.mark.parametrize("shape", [(3,), (2, 2), (2, 4), (2, 3, 1)])
def test_rejected_coordinate_shapes(shape):
    h = features.compute_voxel_hash(np.zeros((2, 3), np.float32), 1.0)
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.get_neighbor_inds_radius(1.0, np.zeros(3), 1.0, h, np.zeros(shape))
