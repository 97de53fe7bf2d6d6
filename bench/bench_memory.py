"""Peak memory that one floodseg.segment_planar_regions call adds, by cloud size and chunk grid.

    python bench/bench_memory.py                          # 1M and 4M points, every grid and parameter set
    python bench/bench_memory.py --sizes 16000000 --grids auto --params proposal
    python bench/bench_memory.py --sizes 1000000 --grids 2x2 32x32 --params eps

The scene is a hall of 20 x 20 x 4 m: points uniform on the floor and the ceiling (3/18 of
them each), on the four walls and on eight tilted slabs of 1.5 x 0.9 m at random places (1/18
each), with 2 mm of Gaussian noise along each surface's normal; the generator is seeded, so a
size always gives the same cloud. Every case runs in a fresh process: the cloud is made (and,
for the proposal, estimate_parameters is run) first, and the figure is the peak resident
memory of the process during the call minus its resident memory just before it (see
measure.CallPeak), in MB and in bytes per point.

Parameter sets: "eps" is epsilon 0.0025 with the other parameters at their defaults;
"proposal" is estimate_parameters' epsilon, tau and alpha for the cloud. Grids: "CXxCY" is an
explicit grid of CX x CY x 1 chunks, "auto" the automatic one. The largest cases need several
GB: run them one at a time, on an otherwise quiet machine.

With many more chunks than cores, glibc's malloc keeps part of what finished workers freed
resident in its per-thread heaps (docs/parameters.md, "Memory"). The children inherit the
environment, so `MALLOC_TRIM_THRESHOLD_=131072 python bench/bench_memory.py` shows the peaks
where malloc hands freed memory back at once; the first line says which setting was in force.
"""

import argparse
import json
import os
import pathlib
import sys

import numpy as np

from measure import CallPeak, json_from_child

HALL = (20.0, 20.0, 4.0)
NOISE = 0.002
SLABS = 8
SLAB_SIZE = (1.5, 0.9)
ESTIMATE_ARGS = {"sample_size": 50000, "seed": 1}


def _surface(rng, n, origin, u, v):
    """n points uniform on the parallelogram origin + a u + b v, noise along its normal."""
    origin, u, v = (np.asarray(x, dtype=np.float64) for x in (origin, u, v))
    normal = np.cross(u, v)
    normal /= np.linalg.norm(normal)
    a, b = rng.random((2, n))
    noise = rng.normal(0.0, NOISE, n)
    return origin + a[:, None] * u + b[:, None] * v + noise[:, None] * normal


def _slab_frame(rng):
    """(origin, u, v) of a slab of SLAB_SIZE, tilted and turned at random, centred inside the hall."""
    yaw = rng.uniform(0.0, 2.0 * np.pi)
    tilt = rng.uniform(np.radians(15.0), np.radians(75.0))
    along = np.array([np.cos(yaw), np.sin(yaw), 0.0])
    across = np.array([-np.sin(yaw), np.cos(yaw), 0.0])
    u = SLAB_SIZE[0] * along
    v = SLAB_SIZE[1] * (np.cos(tilt) * across + np.array([0.0, 0.0, np.sin(tilt)]))
    margin = 1.0
    centre = np.array([rng.uniform(margin, HALL[0] - margin), rng.uniform(margin, HALL[1] - margin),
                       rng.uniform(margin, HALL[2] - margin)])
    return centre - 0.5 * (u + v), u, v


def hall(n, seed=0):
    """The hall scene with n points (float32, shape (n, 3))."""
    rng = np.random.default_rng(seed)
    x, y, z = HALL
    surfaces = [
        (3, (0, 0, 0), (x, 0, 0), (0, y, 0)),  # floor
        (3, (0, 0, z), (x, 0, 0), (0, y, 0)),  # ceiling
        (1, (0, 0, 0), (x, 0, 0), (0, 0, z)),  # walls
        (1, (0, y, 0), (x, 0, 0), (0, 0, z)),
        (1, (0, 0, 0), (0, y, 0), (0, 0, z)),
        (1, (x, 0, 0), (0, y, 0), (0, 0, z)),
    ]
    surfaces += [(1,) + _slab_frame(rng) for _ in range(SLABS)]
    shares = np.array([s[0] for s in surfaces], dtype=np.float64)
    counts = np.floor(n * shares / shares.sum()).astype(np.int64)
    counts[0] += n - counts.sum()
    parts = [_surface(rng, int(c), o, u, v) for c, (_, o, u, v) in zip(counts, surfaces)]
    coords = np.concatenate(parts)
    rng.shuffle(coords)
    return coords.astype(np.float32)


def chunking_of(grid):
    if grid == "auto":
        return {}
    cx, cy = (int(s) for s in grid.lower().split("x"))
    return {"mode": "explicit", "chunk_x": cx, "chunk_y": cy, "chunk_z": 1}


def one(n, grid, params_name):
    import floodseg

    coords = hall(n)
    if params_name == "eps":
        params = {"epsilon": 0.0025}
    else:
        epsilon, tau, alpha_deg, _ = floodseg.estimate_parameters(coords, **ESTIMATE_ARGS)
        params = {"epsilon": float(epsilon), "tau": int(tau), "alpha_deg": float(alpha_deg)}
    peak = CallPeak()
    labels, info = peak.measure(
        lambda: floodseg.segment_planar_regions(coords, params=params, chunking=chunking_of(grid)))
    print(json.dumps({"n": len(coords), "grid": grid, "params": params_name, "chunks": info["num_chunks"],
                      "regions": info["num_regions_post_merge"], "labelled": int((labels >= 0).sum()),
                      "added_mb": peak.extra_mb, "epsilon": params["epsilon"]}))


def grid_arg(text):
    if text != "auto":
        parts = text.lower().split("x")
        if len(parts) != 2 or not all(p.isdigit() and int(p) > 0 for p in parts):
            raise argparse.ArgumentTypeError(f"grid {text!r} is neither 'auto' nor CXxCY")
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 4_000_000],
                    help="cloud sizes (default 1000000 4000000; add 16000000 for the large case)")
    ap.add_argument("--grids", type=grid_arg, nargs="+", default=["2x2", "32x32", "auto"],
                    help="chunk grids: CXxCY explicit or auto (default 2x2 32x32 auto)")
    ap.add_argument("--params", nargs="+", choices=["eps", "proposal"], default=["eps", "proposal"],
                    help="parameter sets (default both)")
    ap.add_argument("--one", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one is not None:
        one(int(args.one[0]), args.one[1], args.one[2])
        return
    trim = os.environ.get("MALLOC_TRIM_THRESHOLD_")
    print(f"malloc trim threshold: {trim + ' bytes (MALLOC_TRIM_THRESHOLD_)' if trim else 'glibc default'}")
    print(f"{'points':>11}  {'params':<8}  {'grid':<6}  {'chunks':>6}  {'added MB':>9}  {'B/point':>8}  "
          f"{'regions':>7}  {'labelled':>9}")
    for params_name in args.params:
        for n in args.sizes:
            for grid in args.grids:
                r = json_from_child([sys.executable, str(pathlib.Path(__file__).resolve()), "--one", str(n),
                                     grid, params_name])
                per_point = r["added_mb"] * 1024 * 1024 / r["n"]
                print(f"{r['n']:>11,}  {params_name:<8}  {grid:<6}  {r['chunks']:>6}  {r['added_mb']:>9,.0f}  "
                      f"{per_point:>8.0f}  {r['regions']:>7}  {r['labelled']:>9,}", flush=True)


if __name__ == "__main__":
    main()
