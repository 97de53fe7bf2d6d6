import re
import threading

import numpy as np
import pytest

import floodseg
from clouds import grid, room

INFO_KEYS = [
    "num_points",
    "num_chunks",
    "num_regions_pre_merge",
    "num_regions_post_merge",
    "num_unassigned",
    "elapsed_seconds",
    "cancelled",
]
EXPLICIT_2x2 = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 1}


def run(coords, capfd=None, **kw):
    out = floodseg.segment_planar_regions(coords, **kw)
    if capfd is None:
        return out
    return out, capfd.readouterr().out.splitlines()


@pytest.fixture(scope="module")
def room_cloud():
    return room()


def test_room_faces_each_end_mostly_in_one_label(room_cloud):
    n = 4000
    p = floodseg.Progress()
    labels, info = run(room_cloud, chunking=EXPLICIT_2x2, progress=p)
    assert labels.dtype == np.int32 and labels.shape == (6 * n,)
    assert list(info) == INFO_KEYS
    assert info["num_chunks"] == 4
    assert info["num_regions_post_merge"] <= info["num_regions_pre_merge"]
    assert info["num_unassigned"] == 0 and (labels >= 0).all()
    dominant = []
    for f in range(6):
        vals, counts = np.unique(labels[f * n:(f + 1) * n], return_counts=True)
        dominant.append(vals[np.argmax(counts)])
        assert counts.max() >= 0.8 * n, f"face {f}: {sorted(counts)[-3:]}"
    assert len(set(dominant)) == 6
    assert p.total() == p.done() == 4 + 4
    rows = p.chunk_statuses()
    assert [r["chunk"] for r in rows] == [0, 1, 2, 3]
    assert all(r["phase"] == 2 and r["attempts"] > 0 for r in rows)


def test_stage_lines_and_elapsed(capfd):
    coords = grid(30, 30, 0.02)
    (labels, info), lines = run(coords, capfd, chunking={"enabled": False})
    assert lines == [
        "[floodseg] Stage 1/6: normals will be computed inside chunk workers...",
        "[floodseg] Stage 2/6: chunking prepared with 1 chunk(s) (chunking disabled)",
        "[floodseg] Stage 3/6: segmented chunks 1/1",
        "[floodseg] Stage 4/6: reconciliation enabled",
        "[floodseg] Stage 5/6: global leftover reassignment enabled",
        "[floodseg] Stage 6/6: done in %gs" % info["elapsed_seconds"],
    ]
    assert info["num_regions_pre_merge"] == info["num_regions_post_merge"] == 1
    assert (labels == 0).all()

    normals = np.tile(np.float32([0, 0, 1]), (len(coords), 1))
    for mode in ("use_provided", "use_existing", b"use_provided"):
        _, lines = run(coords, capfd, normals=normals, normal_mode=mode,
                       merge={"enabled": False}, params={"global_reassign_enabled": False})
        assert lines[0] == "[floodseg] Stage 1/6: using provided normals..."
        assert lines[1] == "[floodseg] Stage 2/6: chunking prepared with 1 chunk(s)"
        assert lines[3] == "[floodseg] Stage 4/6: reconciliation disabled"
        assert lines[4] == "[floodseg] Stage 5/6: global leftover reassignment disabled"


def test_stage3_lines_follow_the_finish_count(capfd):
    coords = grid(50, 50, 0.1)  # 5 m square: every cell of a 5 x 5 grid is a chunk
    (_, info), lines = run(coords, capfd, chunking={"mode": "explicit", "chunk_x": 5, "chunk_y": 5})
    assert info["num_chunks"] == 25
    stage3 = [l for l in lines if "Stage 3/6" in l]
    assert all(re.fullmatch(r"\[floodseg\] Stage 3/6: segmented chunks \d+/25", l) for l in stage3)
    # Workers take their number and then the output lock, so two lines may
    # swap places; the numbers printed are fixed.
    finished = sorted(int(l.split()[-1].split("/")[0]) for l in stage3)
    assert finished == [1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 25]


def test_empty_cloud(capfd):
    p = floodseg.Progress()
    (labels, info), lines = run(np.zeros((0, 3), np.float32), capfd, progress=p)
    assert lines[1] == "[floodseg] Stage 2/6: chunking prepared with 0 chunk(s)"
    assert lines[2] == "[floodseg] Stage 3/6: segmented chunks 1/1"
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert {k: info[k] for k in INFO_KEYS[:5]} == {
        "num_points": 0, "num_chunks": 1, "num_regions_pre_merge": 0,
        "num_regions_post_merge": 0, "num_unassigned": 0}
    assert info["cancelled"] is False
    assert p.total() == p.done() == 5


@pytest.mark.parametrize("params, stage5, unassigned", [
    ({}, "enabled", False),
    ({"global_reassign_enabled": False}, "disabled", True),
    ({"refine_unassigned": False}, "disabled", True),
    ({"global_reassign_enabled": True, "refine_unassigned": False}, "enabled", False),
])
def test_global_reassignment_switch(capfd, params, stage5, unassigned):
    coords = grid(20, 20, 0.02)
    # A few isolated points no region can take.
    coords = np.concatenate([coords, np.float32([[5, 5, 5], [9, 9, 9], [9.01, 9, 9]])])
    params = dict(params, local_reassign_enabled=False)
    (labels, info), lines = run(coords, capfd, params=params)
    assert lines[4] == "[floodseg] Stage 5/6: global leftover reassignment " + stage5
    assert info["num_unassigned"] == int((labels < 0).sum())
    if unassigned:
        assert info["num_unassigned"] >= 3
    else:
        # Every remaining component gets a fresh label above the merged ones.
        assert info["num_unassigned"] == 0
        assert labels[-3] >= info["num_regions_post_merge"]
        assert labels[-2] == labels[-1] != labels[-3]


@pytest.mark.parametrize("chunking, num_chunks", [
    ({"mode": "explicit", "chunk_x": 0, "chunk_y": 0, "chunk_z": 0}, 1),
    ({"mode": b"explicit", "chunk_x": 2}, 2),
    ({"mode": "Explicit", "chunk_x": 2}, 1),  # not "explicit": the automatic rule
    ({"target_points_per_chunk": 0}, None),     # read as 1: many chunks
])
def test_chunking_keys(chunking, num_chunks):
    _, info = run(grid(20, 20, 0.05), chunking=chunking)
    if num_chunks is None:
        assert info["num_chunks"] > 4
    else:
        assert info["num_chunks"] == num_chunks


class KeyEqualToModeOnce:
    """Hashes like "mode" but compares equal to it only at the first lookup."""
    def __init__(self, then=False):
        self.calls, self.then = 0, then

    def __hash__(self):
        return hash("mode")

    def __eq__(self, other):
        self.calls += 1
        if self.calls == 1:
            return True
        if isinstance(self.then, Exception):
            raise self.then
        return self.then


@pytest.mark.parametrize("then, outcome", [
    (False, 1),                   # gone by the second lookup: reads as missing, the automatic rule
    (True, 2),                    # found both times: "explicit"
    (KeyError("mode lookup"), KeyError),
])
def test_mode_key_that_changes_while_it_is_read(then, outcome):
    coords = np.zeros((4, 3), np.float32)
    chunking = {KeyEqualToModeOnce(then): "explicit", "chunk_x": 2}
    if outcome is KeyError:
        with pytest.raises(KeyError, match="mode lookup"):
            run(coords, chunking=chunking)
    else:
        assert run(coords, chunking=chunking)[1]["num_chunks"] == outcome


def test_merging_disabled_keeps_region_count():
    _, info = run(room(1500, noise=0.002, seed=3), chunking=EXPLICIT_2x2, merge={"enabled": False})
    assert info["num_regions_post_merge"] == info["num_regions_pre_merge"]


def bad_call(**kw):
    args = dict(coords=grid(4, 4, 0.02))
    args.update(kw)
    return args


GOOD_NORMALS = np.tile(np.float32([0, 0, 1]), (16, 1))


@pytest.mark.parametrize("kwargs, exc, message, stage1", [
    (bad_call(coords=np.zeros((4, 2), np.float32), params={"tau": 3.0}), RuntimeError,
     "coords must be a (N,3) float array", False),
    (bad_call(params={"tau": 3.0}, normal_mode="nope"), RuntimeError, "Unable to cast", False),
    (bad_call(params={"local_reassign_enabled": "yes"}), RuntimeError, "Unable to cast", False),
    (bad_call(params={"refine_unassigned": []}), RuntimeError, "Unable to cast", False),
    (bad_call(chunking={"mode": 5}), RuntimeError, "Unable to cast", False),
    (bad_call(chunking={"chunk_x": -1}), RuntimeError, "Unable to cast", False),
    (bad_call(merge={"angle_deg": "5"}, normal_mode="nope"), RuntimeError, "Unable to cast", False),
    (bad_call(normal_mode="Compute"), RuntimeError,
     "normal_mode must be 'compute' or 'use_provided'", False),
    (bad_call(normal_mode="use_provided"), RuntimeError,
     "normal_mode='use_provided' requires normals", True),
    (bad_call(normal_mode="use_existing", normals=np.zeros((16, 2))), RuntimeError,
     "normals must be a (N,3) float array", True),
    (bad_call(normal_mode="use_provided", normals=np.zeros((15, 3))), RuntimeError,
     "normals must have the same number of rows as coords", True),
    (bad_call(normal_mode="use_provided", normals=[["a", "b", "c"]] * 16), ValueError, "", True),
    (bad_call(chunking={"mode": "explicit", "chunk_x": 2**40}), RuntimeError, "32-bit", True),
    (bad_call(chunking={"mode": "explicit", "chunk_x": 2**30, "chunk_y": 2**30, "chunk_z": 2**30}),
     MemoryError, "chunk grid too large: chunk_x * chunk_y * chunk_z overflows", True),
    (bad_call(chunking={"mode": "explicit", "chunk_x": 10**7, "chunk_y": 10**7, "chunk_z": 10**7}),
     MemoryError, "chunk grid too large: chunk_x * chunk_y * chunk_z overflows", True),
    (bad_call(chunking={"mode": "explicit", "chunk_x": 2**20, "chunk_y": 2**20, "chunk_z": 2**20}),
     MemoryError, "", True),
])
def test_failures_before_any_worker(capfd, kwargs, exc, message, stage1):
    p = floodseg.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(exc) as err:
        floodseg.segment_planar_regions(progress=p, **kwargs)
    assert message in str(err.value)
    out = capfd.readouterr().out
    assert ("Stage 1/6" in out) == stage1
    assert "Stage 3/6" not in out
    # The progress object was never reset.
    assert (p.total(), p.done(), p.cancelled(), p.chunk_statuses()) == (7, 0, True, [])


def test_argument_conversion_errors():
    coords = grid(4, 4, 0.02)
    for kw in ({"params": None}, {"chunking": []}, {"merge": None}, {"progress": object()}):
        with pytest.raises(TypeError):
            floodseg.segment_planar_regions(coords, **kw)
    # Compute mode never looks at the normals argument.
    _, info = run(coords, normals="not an array")
    assert info["num_points"] == 16


def test_worker_failure_is_rethrown_with_its_type(capfd):
    p = floodseg.Progress()
    with pytest.raises(MemoryError):
        run(grid(10, 10, 0.02), params={"failrate_window": 2**64 - 1}, chunking=EXPLICIT_2x2, progress=p)
    out = capfd.readouterr().out
    assert "Stage 2/6" in out and "Stage 3/6" not in out and "Stage 4/6" not in out
    assert p.total() == 4 + 4 and p.done() == 0


def test_nan_threshold_and_non_finite_points_finish():
    coords = grid(30, 30, 0.02)
    coords[5] = [np.nan, 0, 0]
    coords[6] = [np.inf, -np.inf, 0]
    p = floodseg.Progress()
    # tau above the cloud size: every attempt fails and returns its points,
    # so only a bound on failed attempts can end the loop.
    labels, info = run(coords, params={"failrate_threshold": float("nan"), "tau": 10**6,
                                       "enable_seed_gating": False},
                       chunking=EXPLICIT_2x2, progress=p)
    assert labels.shape == (900,)
    assert all(r["attempts"] == 64 for r in p.chunk_statuses())
    assert info["num_regions_pre_merge"] == 0
    labels, info = run(coords, chunking=EXPLICIT_2x2)
    assert info["num_unassigned"] == 0
    finite = np.isfinite(coords).all(axis=1)
    assert np.unique(labels[finite]).size <= 4
    assert labels[5] != labels[6]


def test_verbose_attempt_lines(capfd):
    (_, info), lines = run(grid(20, 10, 0.02), capfd, params={"verbose": True},
                           chunking={"enabled": False})
    attempt = [l for l in lines if l.startswith("Region attempts:")]
    assert attempt
    pattern = re.compile(r"^Region attempts: failed=\d+\trolling_fail_rate=[0-9.e+-]+/0\.9"
                         r"\tregions=\d+\tremaining=\d+$")
    assert all(pattern.match(l) for l in attempt), attempt[:3]
    assert attempt[-1].endswith("\tremaining=0")


def test_cancel_is_reported_and_does_not_stop_the_run(join_or_fail):
    coords = room(20000, size=(4.0, 3.0, 2.5), seed=1)
    p = floodseg.Progress()
    p.request_cancel()  # cleared by the run's reset
    _, info = run(grid(10, 10, 0.02), progress=p)
    assert info["cancelled"] is False

    run_over = threading.Event()

    def cancel_once_started():
        # Also gives up once the run has returned, so a run that never reports
        # its total cannot leave this thread spinning.
        while p.total() != 8 and not run_over.is_set():
            pass
        p.request_cancel()

    p.reset(0)
    t = threading.Thread(target=cancel_once_started, daemon=True)
    t.start()
    try:
        labels, info = run(coords, chunking=EXPLICIT_2x2, progress=p)
    finally:
        run_over.set()
        join_or_fail(t, 60, "the thread waiting for the run to start")
    assert info["cancelled"] is True
    assert p.done() == p.total() == 8
    assert info["num_unassigned"] == 0 and labels.min() >= 0
