"""Times flatvote.segment_planes on synthetic multi-plane scenes.

    python bench/bench_flatvote.py                 # 100k and 1M points
    python bench/bench_flatvote.py --sizes 4000000 # or --large for 100k, 1M and 4M
    python bench/bench_flatvote.py --scan scan.pcd --epsilon 0.01  # a real scan, computed normals
"""

import argparse
import pathlib
import resource
import sys
import time

import numpy as np

import flatvote


def make_scene(n_points, n_planes, rng, density=1000.0, noise=0.002, clutter=0.02):
    """Rectangular patches of random orientation holding `density` points per
    square metre, spread over a box that grows with the cloud, plus clutter.

    Returns float32 coordinates, unit normals for every point (the patch's
    normal, or a random direction for clutter) and the patch sizes.
    """
    n_clutter = int(n_points * clutter)
    weights = rng.uniform(0.5, 1.5, n_planes)
    counts = np.floor(weights / weights.sum() * (n_points - n_clutter)).astype(int)
    counts[0] += n_points - n_clutter - counts.sum()
    box = 1.5 * np.sqrt(counts.sum() / density)
    coords, normals = [], []
    for count in counts:
        normal = rng.normal(size=3)
        normal /= np.linalg.norm(normal)
        u = np.cross(normal, [1.0, 0.0, 0.0] if abs(normal[0]) < 0.9 else [0.0, 1.0, 0.0])
        u /= np.linalg.norm(u)
        v = np.cross(normal, u)
        aspect = rng.uniform(1.0, 2.0)
        side = np.sqrt(count / density / aspect)
        extent = np.array([side * aspect, side])
        origin = rng.uniform(-0.5, 0.5, 3) * box
        ab = rng.uniform(0.0, 1.0, (count, 2)) * extent
        pts = origin + ab[:, :1] * u + ab[:, 1:] * v + rng.normal(0.0, noise, (count, 1)) * normal
        coords.append(pts)
        normals.append(np.repeat(normal[None, :], count, axis=0))
    coords.append(rng.uniform(-0.6, 0.6, (n_clutter, 3)) * box)
    junk = rng.normal(size=(n_clutter, 3))
    normals.append(junk / np.linalg.norm(junk, axis=1, keepdims=True))
    order = rng.permutation(n_points)
    return (np.vstack(coords)[order].astype(np.float32), np.vstack(normals)[order].astype(np.float32), counts)


def bench_scan(args):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
    import cloud_io

    coords = np.ascontiguousarray(cloud_io.read_points(args.scan), dtype=np.float32)
    n = len(coords)
    params = {"epsilon": args.epsilon, "cluster_epsilon": args.cluster_epsilon,
              "min_points": args.min_points or max(100, n // 1000), "seed": 7}
    dt = float("inf")
    for _ in range(max(1, args.repeat)):
        t = time.perf_counter()
        _, info = flatvote.segment_planes(coords, None, "compute", params)
        dt = min(dt, time.perf_counter() - t)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"{args.scan}: {n} points, compute, {dt:.3f} s, {info['num_planes']} planes, "
          f"{info['num_unassigned']} unassigned, {n / dt:,.0f} points/s, peak {peak_mb:.0f} MB", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--large", action="store_true", help="also run 4M points")
    parser.add_argument("--planes", type=int, nargs="+", default=[5, 20])
    parser.add_argument("--modes", nargs="+", default=["use_provided", "compute"])
    parser.add_argument("--epsilon", type=float, default=0.01,
                        help="radius value (compared with squared distances) and plane tolerance")
    parser.add_argument("--cluster-epsilon", type=float, default=-1.0,
                        help="radius value of the connectivity filter (<= 0: epsilon)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1, help="runs per case; the fastest is shown")
    parser.add_argument("--scan", help="time a .pcd or .las file (computed normals) instead of the synthetic scenes")
    parser.add_argument("--min-points", type=int, default=0, help="min_points for --scan (0: N / 1000, at least 100)")
    args = parser.parse_args()
    if args.scan:
        bench_scan(args)
        return
    sizes = list(args.sizes)
    if args.large and 4_000_000 not in sizes:
        sizes.append(4_000_000)

    print(f"{'points':>9} {'planes':>6} {'mode':>12} {'seconds':>9} {'found':>5} {'unassigned':>10} {'points/s':>12}")
    for n in sizes:
        for n_planes in args.planes:
            rng = np.random.default_rng(args.seed + n_planes)
            coords, normals, _ = make_scene(n, n_planes, rng)
            for mode in args.modes:
                params = {"epsilon": args.epsilon, "cluster_epsilon": args.cluster_epsilon,
                          "min_points": max(100, n // 1000), "seed": 7}
                dt = float("inf")
                for _ in range(max(1, args.repeat)):
                    t = time.perf_counter()
                    labels, info = flatvote.segment_planes(
                        coords, normals if mode == "use_provided" else None, mode, params)
                    dt = min(dt, time.perf_counter() - t)
                print(f"{n:>9} {n_planes:>6} {mode:>12} {dt:>9.3f} {info['num_planes']:>5} "
                      f"{info['num_unassigned']:>10} {n / dt:>12.0f}", flush=True)


if __name__ == "__main__":
    main()
