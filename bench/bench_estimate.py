"""Times floodseg.estimate_parameters on synthetic clouds.

    python bench/bench_estimate.py [--sizes 1000000 4000000] [--sample-size 50000]
                                   [--repeat 3] [--npy cloud.npy] [--scan scan.pcd]

The synthetic cloud is the floor, two walls and a few boxes of a room with
millimetre noise, the kind of input the estimate is meant for. --npy times an
(N,3) array from a file instead, --scan a .pcd or .las file.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import floodseg


def synthetic_room(n, seed=0):
    rng = np.random.default_rng(seed)
    parts = []
    counts = rng.multinomial(n, [0.4, 0.2, 0.2, 0.2])
    # floor (10 x 8), two walls (3 m high), boxes scattered on the floor
    u, v = rng.random((2, counts[0]))
    parts.append(np.c_[u * 10, v * 8, np.zeros(counts[0])])
    u, v = rng.random((2, counts[1]))
    parts.append(np.c_[u * 10, np.zeros(counts[1]), v * 3])
    u, v = rng.random((2, counts[2]))
    parts.append(np.c_[np.zeros(counts[2]), u * 8, v * 3])
    face = rng.integers(0, 3, counts[3])
    u, v = rng.random((2, counts[3]))
    corner = rng.integers(0, 20, counts[3])
    ox, oy = 1 + (corner % 5) * 1.8, 1 + (corner // 5) * 1.7
    box = np.where(face[:, None] == 0, np.c_[u, v, np.full_like(u, 0.8)],
                   np.where(face[:, None] == 1, np.c_[u, np.zeros_like(u), v * 0.8],
                            np.c_[np.zeros_like(u), u, v * 0.8]))
    parts.append(box + np.c_[ox, oy, np.zeros_like(ox)])
    pts = np.vstack(parts) + rng.normal(0, 0.001, (n, 3))
    return pts.astype(np.float32)


def bench(label, coords, sample_size, repeat):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        eps, tau, alpha, info = floodseg.estimate_parameters(coords, sample_size=sample_size)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    n = len(coords)
    print(f"{label}: N={n} sample={info['sample_size_used']} best {best:.3f}s "
          f"(inner {info['estimate_seconds']:.3f}s) {n / best:,.0f} points/s  "
          f"-> epsilon={eps:.5g} tau={tau} alpha={alpha:.4g} base_spacing={info['base_spacing']:.4g}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 4_000_000])
    ap.add_argument("--sample-size", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--npy", help="time an (N,3) array stored with numpy.save instead")
    ap.add_argument("--scan", help="time a .pcd or .las file instead")
    args = ap.parse_args()
    if args.scan:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
        import cloud_io

        bench(args.scan, np.ascontiguousarray(cloud_io.read_points(args.scan), dtype=np.float32),
              args.sample_size, args.repeat)
        return
    if args.npy:
        bench(args.npy, np.ascontiguousarray(np.load(args.npy), dtype=np.float32), args.sample_size,
              args.repeat)
        return
    for n in args.sizes:
        bench("room", synthetic_room(n), args.sample_size, args.repeat)


if __name__ == "__main__":
    main()
