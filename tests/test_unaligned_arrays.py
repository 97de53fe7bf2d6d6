"""Input arrays that are C-contiguous but not aligned for their element type
(a view at an odd byte offset) give the same results as an aligned copy of
the same values. Under the sanitizer build this also shows that no entry
point reads them through misaligned loads."""

import numpy as np
import pytest

import features
import flatvote
import floodseg
import patchweld
from clouds import cube_surface, grid
from clouds import normals_along as up_normals


def unaligned(arr):
    """A C-contiguous copy of `arr` that starts one byte past an aligned address."""
    # Any other dtype would be converted into a fresh, aligned array before the call.
    assert arr.dtype in (np.float32, np.int32)
    arr = np.ascontiguousarray(arr)
    out = np.frombuffer(bytearray(arr.nbytes + 1), arr.dtype, offset=1, count=arr.size).reshape(arr.shape)
    out[...] = arr
    assert out.flags.c_contiguous and not out.flags.aligned
    return out


def without(info, *keys):
    return {k: v for k, v in info.items() if k not in keys}


def first_seen_labels(labels):
    """Labels renumbered in order of first appearance (-1 kept), so that two
    runs that differ only in which region got which number compare equal."""
    out = np.full(labels.shape, -1, np.int64)
    mapping = {}
    for i, lab in enumerate(labels.tolist()):
        if lab != -1:
            out[i] = mapping.setdefault(lab, len(mapping))
    return out


@pytest.fixture(scope="module")
def cloud():
    """A noisy unit cube surface: 600 float32 points in no particular order."""
    return cube_surface()


@pytest.fixture(scope="module")
def two_planes():
    """Two parallel planes one unit apart, each of which must come out as one region."""
    return np.vstack([grid(20, 20, 0.02), grid(20, 20, 0.02, z=1.0)])


# ---- features ----

def test_voxel_hash_from_unaligned_coords(cloud):
    aligned_hash = features.compute_voxel_hash(cloud, 4.0)
    unaligned_hash = features.compute_voxel_hash(unaligned(cloud), 4.0)
    assert len(unaligned_hash) == len(aligned_hash) > 1
    # The same rows under the same voxels: every query finds the same neighbours.
    for q in cloud[::50]:
        expected = features.get_neighbor_inds_radius(0.3, q, 0.25, aligned_hash, cloud)
        assert expected.size > 1
        assert np.array_equal(features.get_neighbor_inds_radius(0.3, q, 0.25, unaligned_hash, cloud), expected)


@pytest.mark.parametrize("query_shape", [(3,), (1, 3)], ids=["flat", "row"])
@pytest.mark.parametrize("which", ["query", "positive_coords", "both"])
def test_radius_query_with_unaligned_arrays(cloud, which, query_shape):
    h = features.compute_voxel_hash(cloud, 4.0)
    q = cloud[7].reshape(query_shape)
    expected = features.get_neighbor_inds_radius(0.3, q, 0.25, h, cloud)
    assert expected.size > 1
    q_in = unaligned(q) if which in ("query", "both") else q
    pts_in = unaligned(cloud) if which in ("positive_coords", "both") else cloud
    assert np.array_equal(features.get_neighbor_inds_radius(0.3, q_in, 0.25, h, pts_in), expected)


def test_pcd_features_from_unaligned_coords(cloud):
    h = features.compute_voxel_hash(cloud, 4.0)
    eig, nrm = features.compute_pcd_features(0.3, 0.25, cloud, h)
    eig_u, nrm_u = features.compute_pcd_features(0.3, 0.25, unaligned(cloud), h)
    assert np.array_equal(eig_u, eig) and np.array_equal(nrm_u, nrm)


# ---- floodseg ----

@pytest.mark.parametrize("unaligned_normals", [False, True])
def test_seeded_grower_with_unaligned_input(two_planes, unaligned_normals):
    normals = up_normals(len(two_planes))
    params = {"enable_seed_gating": False}
    expected = [floodseg.SeededGrower(two_planes, normals, normal_mode="use_provided", params=params).grow(s)
                for s in (0, 500)]
    grower = floodseg.SeededGrower(unaligned(two_planes), unaligned(normals) if unaligned_normals else normals,
                                   normal_mode="use_provided", params=params)
    for seed, (members, info) in zip((0, 500), expected):
        got_members, got_info = grower.grow(seed)
        assert info["num_points"] == 400
        assert np.array_equal(got_members, members) and got_info == info


def test_seeded_grower_computing_normals_from_unaligned_coords(two_planes):
    params = {"enable_seed_gating": False}
    members, info = floodseg.SeededGrower(two_planes, params=params).grow(3)
    got_members, got_info = floodseg.SeededGrower(unaligned(two_planes), params=params).grow(3)
    assert info["num_points"] == 400
    assert np.array_equal(got_members, members) and got_info == info


def test_estimate_parameters_from_unaligned_coords(cloud):
    *values, info = floodseg.estimate_parameters(cloud, sample_size=200, seed=9)
    *got_values, got_info = floodseg.estimate_parameters(unaligned(cloud), sample_size=200, seed=9)
    assert got_values == values
    assert without(got_info, "estimate_seconds") == without(info, "estimate_seconds")


@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_segment_planar_regions_with_unaligned_input(two_planes, mode):
    normals = unaligned(up_normals(len(two_planes))) if mode == "use_provided" else None
    labels, info = floodseg.segment_planar_regions(unaligned(two_planes), normals, normal_mode=mode,
                                                   chunking={"enabled": False})
    # Region numbers depend on the seed draw; the partition into the two planes does not.
    assert np.array_equal(first_seen_labels(labels), np.repeat([0, 1], 400))
    assert without(info, "elapsed_seconds") == {
        "num_points": 800, "num_chunks": 1, "num_regions_pre_merge": 2, "num_regions_post_merge": 2,
        "num_unassigned": 0, "cancelled": False}


# ---- flatvote ----

@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_segment_planes_with_unaligned_input(cloud, mode):
    normals = up_normals(len(cloud)) if mode == "use_provided" else None
    params = {"epsilon": 0.01, "cluster_epsilon": 0.2, "min_points": 30, "seed": 4}
    labels, info = flatvote.segment_planes(cloud, normals, mode, params)
    got_labels, got_info = flatvote.segment_planes(
        unaligned(cloud), None if normals is None else unaligned(normals), mode, params)
    assert info["num_planes"] > 0
    assert np.array_equal(got_labels, labels)
    assert without(got_info, "elapsed_seconds") == without(info, "elapsed_seconds")


# ---- patchweld ----

@pytest.mark.parametrize("label_shape", [(-1,), (-1, 1)], ids=["flat", "column"])
@pytest.mark.parametrize("which", ["coords", "labels", "both"])
def test_merge_planar_regions_with_unaligned_input(which, label_shape):
    # Two coplanar halves with different labels, which the merge unites, and a third label apart.
    coords = np.vstack([grid(5, 6, 0.01), grid(5, 6, 0.01) + np.float32([0.05, 0, 0]), grid(5, 6, 0.01, z=1.0)])
    labels = np.repeat(np.int32([3, 8, 5]), 30).reshape(label_shape)
    out, stats = patchweld.merge_planar_regions(coords, labels)
    assert len(np.unique(out)) == 2
    c_in = unaligned(coords) if which in ("coords", "both") else coords
    l_in = unaligned(labels) if which in ("labels", "both") else labels
    got_out, got_stats = patchweld.merge_planar_regions(c_in, l_in)
    assert np.array_equal(got_out, out)
    assert without(got_stats, "elapsed_seconds") == without(stats, "elapsed_seconds")
