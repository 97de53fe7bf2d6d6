import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import floodseg
from clouds import grid


def test_module_docstring():
    assert floodseg.__doc__ == "Planar floodseg module"


def test_new_progress_is_empty():
    p = floodseg.Progress()
    assert p.done() == 0 and p.total() == 0
    assert p.cancelled() is False
    assert p.chunk_statuses() == []


def test_cancel_and_reset():
    p = floodseg.Progress()
    p.request_cancel()
    assert p.cancelled() is True
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(5)
    assert (p.cancelled(), p.total(), p.done(), p.chunk_statuses()) == (False, 5, 0, [])


class Indexable:
    def __index__(self):
        return 12


@pytest.mark.parametrize(
    "value, total",
    [(-3, -3), (0, 0), (True, 1), (False, 0), (2**63 - 1, 2**63 - 1), (-(2**63), -(2**63)), (np.int64(7), 7),
     (np.uint8(200), 200), (Indexable(), 12), (np.float32(3.7), 3)],
)
def test_reset_takes_int64_values(value, total):
    p = floodseg.Progress()
    p.reset(value)
    assert p.total() == total


@pytest.mark.parametrize("value", [2.5, 2.0, np.float64(2.0), 2**63, -(2**63) - 1, "3", None, [1]])
def test_reset_rejects_and_leaves_the_object_unchanged(value):
    p = floodseg.Progress()
    p.reset(9)
    p.request_cancel()
    with pytest.raises(TypeError):
        p.reset(value)
    assert p.total() == 9 and p.cancelled() is True


def test_methods_are_plain_methods():
    p = floodseg.Progress()
    for name in ("reset", "request_cancel", "cancelled", "done", "total", "chunk_statuses"):
        assert callable(getattr(p, name))
    with pytest.raises(TypeError):
        floodseg.Progress(1)


def test_progress_objects_are_independent():
    a, b = floodseg.Progress(), floodseg.Progress()
    a.reset(3)
    a.request_cancel()
    assert (b.total(), b.cancelled()) == (0, False)


def test_polling_alongside_resets(join_or_fail):
    p = floodseg.Progress()
    seen = []

    def poll():
        for _ in range(1000):
            seen.append(p.chunk_statuses())
            p.done(), p.total(), p.cancelled()

    threads = [threading.Thread(target=poll, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    for _ in range(200):
        p.reset(4)
    for t in threads:
        join_or_fail(t, 60, "a thread polling chunk_statuses/done/total/cancelled")
    assert all(s == [] for s in seen)


@pytest.mark.parametrize("other", ["flatvote", "patchweld", "features"])
def test_progress_of_another_module_is_rejected(other):
    mod = pytest.importorskip(other)
    if not hasattr(mod, "Progress"):  # the source folder, not a built module
        pytest.skip(f"{other} is not built")
    coords = np.zeros((4, 3), np.float32)
    with pytest.raises(TypeError):
        floodseg.segment_planar_regions(coords, progress=mod.Progress())
    assert mod.Progress is not floodseg.Progress


def segment_or_skip(*args, **kwargs):
    try:
        return floodseg.segment_planar_regions(*args, **kwargs)
    except RuntimeError as e:
        if "not built yet" in str(e):
            pytest.skip("segment_planar_regions is not available in this build")
        raise


@pytest.mark.parametrize(
    "threshold, shown",
    [(None, float(np.float32(0.9))), (0.2, 0.5), (1.0, float(np.float32(0.999))), (0.75, 0.75),
     (float("nan"), None)],
)
def test_rows_after_a_run_of_four_chunks(threshold, shown):
    p = floodseg.Progress()
    p.reset(100)
    params = {} if threshold is None else {"failrate_threshold": threshold}
    segment_or_skip(grid(200, 10, 0.02), params=params, chunking={"mode": "explicit", "chunk_x": 4}, progress=p)
    assert p.total() == 8 and p.done() == 8
    rows = p.chunk_statuses()
    assert [r["chunk"] for r in rows] == [0, 1, 2, 3]
    for r in rows:
        assert list(r) == ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"]
        assert r["phase"] == 2
        assert all(type(r[k]) is int for k in ("chunk", "attempts", "regions", "remaining", "phase"))
        assert type(r["fail_rate"]) is float and type(r["fail_threshold"]) is float
        assert r["attempts"] >= 1 and r["regions"] >= 0 and r["remaining"] >= 0
        if shown is None:
            assert np.isnan(r["fail_threshold"])
        else:
            assert r["fail_threshold"] == shown
    p.reset(1)
    assert p.chunk_statuses() == []


def test_chunk_statuses_runs_no_python_code_under_the_mutex():
    # Garbage collection, triggered by the objects that chunk_statuses()
    # creates, calls reset() on the same object after `skip` quiet rounds:
    # the rows must be turned into dicts with the mutex already released, or
    # the thread waits on itself. A child process keeps a hang from stalling
    # the suite.
    code = textwrap.dedent("""
        import gc
        import sys
        sys.path.insert(0, sys.argv[1])
        import floodseg
        from clouds import grid
        coords = grid(200, 10, 0.02)
        p = floodseg.Progress()
        reset_during_call = 0
        for skip in range(16):
            floodseg.segment_planar_regions(coords, chunking={"mode": "explicit", "chunk_x": 4}, progress=p)
            rounds = [skip]

            def collect(phase, info):
                rounds[0] -= 1
                if rounds[0] == -1:
                    p.reset(7)

            gc.collect()
            gc.callbacks.append(collect)
            gc.set_threshold(1)
            rows = p.chunk_statuses()
            gc.set_threshold(700)
            gc.callbacks.clear()
            if len(rows) == 4 and p.total() == 7:
                reset_during_call += 1
        assert reset_during_call > 0
    """)
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", code, tests_dir], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
