import numpy as np
import pytest

import features

MASK = (1 << 64) - 1
INT64_MIN = -(2**63)


def splitmix64(v):
    z = (v + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def key_of_voxel(ix, iy, iz):
    return (splitmix64(ix & MASK) ^ (splitmix64(iy & MASK) << 1) ^ (splitmix64(iz & MASK) << 2)) & MASK


def quantise(c, inv_s):
    """The voxel component: product of the float32 values formed in double."""
    with np.errstate(invalid="ignore", over="ignore"):
        p = np.floor(np.float64(np.float32(c)) * np.float64(np.float32(inv_s)))
    if not np.isfinite(p) or not (-(2.0**63) <= p < 2.0**63):
        return INT64_MIN
    return int(p)


@pytest.mark.parametrize(
    "x, y, z, inv_s, expected",
    [
        (0.0, 0.0, 0.0, 1.0, 12602013688293056589),
        (1.5, -0.5, 2.0, 2.0, 7887627867939798149),
    ],
)
def test_voxel_key_check_values(x, y, z, inv_s, expected):
    assert features.voxel_key(x, y, z, inv_s) == expected


@pytest.mark.parametrize(
    "c, inv_s, component",
    [
        (-0.1, 10.0, -2),  # float32(-0.1) lies below -0.1; a float32 product would give -1
        (0.7, 10.0, 6),  # a float32 product would round up to 7
        (-0.5, 1.0, -1),
        (0.5, 1.0, 0),
        (1e30, 0.0, 0),
        (-3.0, -1.0, 3),
        (float("nan"), 1.0, INT64_MIN),
        (float("inf"), 1.0, INT64_MIN),
        (float("-inf"), 1.0, INT64_MIN),
        (float("inf"), 0.0, INT64_MIN),
        (3e38, 3e38, INT64_MIN),
        (1e300, 1.0, INT64_MIN),  # narrows to float32 infinity
        (9.2e18, 1.0, int(np.float32(9.2e18))),
    ],
)
def test_voxel_key_quantises_each_axis_in_double(c, inv_s, component):
    assert features.voxel_key(c, 0.0, 0.0, inv_s) == key_of_voxel(component, 0, 0)
    assert features.voxel_key(0.0, 0.0, c, inv_s) == key_of_voxel(0, 0, component)


@pytest.mark.parametrize("inv_s", [float("nan"), float("inf"), float("-inf")])
def test_voxel_key_with_non_finite_inv_s(inv_s):
    # Every product is NaN (0 * inf included) or out of range.
    assert features.voxel_key(1.0, 0.0, -2.0, inv_s) == key_of_voxel(INT64_MIN, INT64_MIN, INT64_MIN)


def test_voxel_key_matches_reference_on_random_points():
    rng = np.random.default_rng(3)
    pts = rng.normal(scale=50.0, size=(200, 3)).astype(np.float32)
    for inv_s in (0.37, 1.0, 13.0):
        for x, y, z in pts:
            expected = key_of_voxel(quantise(x, inv_s), quantise(y, inv_s), quantise(z, inv_s))
            assert features.voxel_key(float(x), float(y), float(z), inv_s) == expected


def occupied_voxels(pts, inv_s):
    return {tuple(quantise(c, inv_s) for c in row) for row in pts}


@pytest.mark.parametrize("inv_s", [0.5, 4.0, 25.0])
def test_len_counts_occupied_voxels(inv_s):
    rng = np.random.default_rng(5)
    pts = rng.uniform(-3.0, 3.0, size=(500, 3)).astype(np.float32)
    pts[10] = pts[11]  # coinciding points share one voxel
    assert len(features.compute_voxel_hash(pts, inv_s)) == len(occupied_voxels(pts, inv_s))


@pytest.mark.parametrize(
    "pts, inv_s, voxels",
    [
        (np.zeros((0, 3), np.float32), 1.0, 0),
        (np.array([[1, 2, 3], [-4, 5, 6], [100, -7, 0.5]], np.float32), 0.0, 1),
        (np.array([[np.nan, 0, 0], [np.nan, 0, 0], [np.inf, 0, 0]], np.float32), 1.0, 1),
        (np.array([[0.5, 0, 0], [-0.5, 0, 0]], np.float32), 1.0, 2),
        (np.array([[1, 1, 1]], np.float32), float("nan"), 1),
        (np.array([[1, 1, 1], [2, 2, 2]], np.float32), float("inf"), 1),
    ],
)
def test_len_of_degenerate_grids(pts, inv_s, voxels):
    assert len(features.compute_voxel_hash(pts, inv_s)) == voxels


def test_empty_voxel_hash_is_falsy():
    assert len(features.VoxelHash()) == 0
    assert not features.VoxelHash()
    assert not features.compute_voxel_hash(np.zeros((0, 3)), 1.0)


@pytest.mark.parametrize(
    "coords",
    [
        np.array([[0, 0, 0], [1, 2, 3]], dtype=np.int64),
        np.array([[0, 0, 0], [1, 2, 3]], dtype=np.float64),
        [[0, 0, 0], [1, 2, 3]],
        np.asfortranarray(np.array([[0, 0, 0], [1, 2, 3]], dtype=np.float32)),
    ],
)
def test_compute_voxel_hash_converts_array_likes(coords):
    assert len(features.compute_voxel_hash(coords, 1.0)) == 2


@pytest.mark.parametrize(
    "shape", [(3,), (4, 2), (4, 4), (4, 3, 1), (), (0,), (1, 3, 3)],
)
def test_compute_voxel_hash_rejects_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_voxel_hash(np.zeros(shape, np.float32), 1.0)
