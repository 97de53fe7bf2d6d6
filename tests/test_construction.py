import copy

import numpy as np
import pytest

import features
import flatvote
import floodseg
import patchweld

GRID = np.array([[x * 0.02, y * 0.02, 0.0] for x in range(10) for y in range(10)], dtype=np.float32)

CLASSES = [
    (floodseg.Progress, ()),
    (flatvote.Progress, ()),
    (patchweld.Progress, ()),
    (features.Progress, ()),
    (features.VoxelHash, ()),
    (floodseg.SeededGrower, (GRID,)),
]


@pytest.mark.parametrize("cls,args", CLASSES, ids=lambda c: getattr(c, "__module__", "") + "." + getattr(c, "__name__", ""))
def test_no_instance_without_its_native_object(cls, args):
    # __new__ alone, copy and a constructor with wrong arguments never leave an
    # instance whose methods would read an unconstructed object.
    with pytest.raises(TypeError):
        cls.__new__(cls)
    obj = cls(*args)
    with pytest.raises(TypeError):
        copy.copy(obj)
    with pytest.raises(TypeError):
        cls(*args, 1, 2, 3)
    obj.__init__(*args)  # a second __init__ leaves the object as it was


def test_instances_work_after_construction():
    p = floodseg.Progress()
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 7, False, [])
    assert len(features.VoxelHash()) == 0
    members, info = floodseg.SeededGrower(GRID, params={"enable_seed_gating": False, "tau": 3}).grow(0)
    assert info["num_points"] == 100
