"""Times floodseg.segment_planar_regions on synthetic indoor/outdoor scenes.

    python bench/bench_segment.py [--sizes 250000 1000000] [--big] [--npy cloud.npy]

Each scene is a row of rooms (six faces, two boxes of clutter on the floor and
a few stray points inside) with a facade wall in front of every room, sampled
at a fixed density with a few millimetres of noise, so that the cost per point
should stay flat as N grows. Chunking is on (automatic, 250000 points per
chunk). Every size runs in a fresh process so that the peak resident memory
(getrusage) belongs to that size alone. The seconds per stage come from the
arrival times of the stage lines on standard output; CPU seconds per point
(all threads) show how the cost grows with N independently of how many chunks
run in parallel. --big adds 4M points.
"""

import argparse
import json
import os
import pathlib
import resource
import sys
import threading
import time

import numpy as np

from measure import json_from_child, peak_rss_mb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import scenes  # noqa: E402

class StageClock:
    """Reads the process's standard output through a pipe and stamps every line."""

    def __init__(self):
        self.lines = []
        self._read, write = os.pipe()
        sys.stdout.flush()
        self._saved = os.dup(1)
        os.dup2(write, 1)
        os.close(write)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        with os.fdopen(self._read, "rb", buffering=0) as f:
            buf = b""
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                buf += chunk
                now = time.perf_counter()
                *done, buf = buf.split(b"\n")
                self.lines += [(now, line.decode()) for line in done]

    def close(self):
        sys.stdout.flush()
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._thread.join()


def one(n, npy):
    import floodseg

    coords = np.load(npy).astype(np.float32) if npy else scenes.rooms_and_facades(n)
    clock = StageClock()
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    try:
        labels, info = floodseg.segment_planar_regions(coords)
    finally:
        t1 = time.perf_counter()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        clock.close()
    cpu = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    marks = [(t, line[len("[floodseg] "):line.index(":")]) for t, line in clock.lines
             if line.startswith("[floodseg] Stage")]
    first = {}
    last = {}
    for t, stage in marks:
        first.setdefault(stage, t)
        last[stage] = t
    stages = {
        "input+tree": first["Stage 1/6"] - t0,
        "chunk grid": first["Stage 2/6"] - first["Stage 1/6"],
        "workers": last["Stage 3/6"] - first["Stage 2/6"],
        "collect": first["Stage 4/6"] - last["Stage 3/6"],
        "merge": first["Stage 5/6"] - first["Stage 4/6"],
        "reassign+result": first["Stage 6/6"] - first["Stage 5/6"],
    }
    peak_mb = peak_rss_mb()
    print(json.dumps({"n": len(coords), "total": t1 - t0, "cpu": cpu, "stages": stages, "peak_mb": peak_mb,
                      "chunks": info["num_chunks"], "regions": info["num_regions_post_merge"],
                      "pre_merge": info["num_regions_pre_merge"],
                      "labelled": int((labels >= 0).sum()),
                      "labels": int(labels.max()) + 1 if len(labels) else 0}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[250_000, 1_000_000])
    ap.add_argument("--big", action="store_true", help="also run 4,000,000 points")
    ap.add_argument("--npy", help="time an (N,3) array stored with numpy.save instead")
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one is not None:
        one(args.one, args.npy)
        return
    sizes = [0] if args.npy else list(args.sizes) + ([4_000_000] if args.big else [])
    base = None
    for n in sizes:
        cmd = [sys.executable, __file__, "--one", str(n)] + (["--npy", args.npy] if args.npy else [])
        r = json_from_child(cmd)
        cpu_per_point_us = r["cpu"] / r["n"] * 1e6
        base = base or cpu_per_point_us
        stages = "  ".join(f"{k} {v:.2f}s" for k, v in r["stages"].items())
        print(f"N={r['n']:>9,}  total {r['total']:.2f}s  {r['n'] / r['total']:,.0f} points/s  "
              f"cpu {r['cpu']:.2f}s = {cpu_per_point_us:.1f} us/point ({cpu_per_point_us / base:.2f}x the "
              f"first size)  peak {r['peak_mb']:.0f} MB  "
              f"chunks {r['chunks']}  regions {r['pre_merge']} in the chunks -> {r['regions']} reconciled  "
              f"labels {r['labels']}")
        print(f"    {stages}")


if __name__ == "__main__":
    main()
