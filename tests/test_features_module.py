import numpy as np
import pytest

import features


def test_module_surface_in_registration_order():
    assert features.__doc__ == "Point cloud feature utilities"
    public = [name for name in vars(features) if not name.startswith("_")]
    assert public == [
        "VoxelHash",
        "Progress",
        "voxel_key",
        "compute_voxel_hash",
        "get_neighbor_inds_radius",
        "compute_pcd_features",
    ]


def test_progress_lifecycle():
    p = features.Progress()
    assert (p.done(), p.total(), p.cancelled()) == (0, 0, False)
    p.request_cancel()
    assert p.cancelled()
    p.reset(10)
    assert (p.done(), p.total(), p.cancelled()) == (0, 10, False)
    p.reset(-1)
    assert p.total() == -1
    p.reset(total=3)
    assert p.total() == 3


@pytest.mark.parametrize("bad", [2.5, 2**63, -(2**63) - 1, "3", None])
def test_progress_reset_rejects_non_int64(bad):
    p = features.Progress()
    p.reset(7)
    with pytest.raises(TypeError):
        p.reset(bad)
    assert p.total() == 7


def foreign_progress_class():
    import importlib

    for name in ("floodseg", "flatvote", "patchweld"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        if hasattr(module, "Progress"):
            return module.Progress
    pytest.skip("no other module with a Progress class is built")


def test_progress_of_another_module_is_rejected():
    other_progress = foreign_progress_class()
    pts = np.zeros((2, 3), np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, h, other_progress())


def test_every_function_takes_keywords():
    pts = np.array([[0.0, 0.0, 0.0], [0.5, 0.0, 0.0]], np.float32)
    assert features.voxel_key(x=0.0, y=0.0, z=0.0, inv_s=1.0) == 12602013688293056589
    h = features.compute_voxel_hash(positive_coords=pts, inv_s=1.0)
    rows = features.get_neighbor_inds_radius(
        radius=1.0, query=pts[0], voxel_size=1.0, voxel_hash=h, positive_coords=pts
    )
    assert rows.tolist() == [0, 1]
    p = features.Progress()
    eig, nrm = features.compute_pcd_features(
        radius=1.0, voxel_size=1.0, positive_coords=pts, voxel_hash=h, progress=p
    )
    assert eig.shape == nrm.shape == (2, 3)
    assert p.done() == 2


@pytest.mark.parametrize("value", [1, np.float64(1.0), np.float32(1.0), True])
def test_float_arguments_accept_numbers(value):
    assert features.voxel_key(0.0, 0.0, 0.0, value) == 12602013688293056589


@pytest.mark.parametrize("value", ["1.0", None, [1.0], 10**400])
def test_float_arguments_reject_non_numbers(value):
    with pytest.raises(TypeError):
        features.voxel_key(0.0, 0.0, 0.0, value)


@pytest.mark.parametrize("not_a_hash", [object(), features.Progress(), np.zeros((2, 3))])
def test_voxel_hash_argument_must_be_a_voxel_hash(not_a_hash):
    pts = np.zeros((2, 3), np.float32)
    with pytest.raises(TypeError):
        features.get_neighbor_inds_radius(1.0, pts[0], 1.0, not_a_hash, pts)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, pts, not_a_hash)


def test_none_voxel_hash_raises_empty_runtime_error_before_other_checks():
    malformed = np.zeros(5)
    with pytest.raises(RuntimeError) as err:
        features.compute_pcd_features(0.1, 0.1, malformed, None)
    assert str(err.value) == ""
    with pytest.raises(RuntimeError) as err:
        features.get_neighbor_inds_radius(0.1, malformed, 0.1, None, malformed)
    assert str(err.value) == ""
