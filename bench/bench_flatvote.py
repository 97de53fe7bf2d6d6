"""Times flatvote.segment_planes on synthetic multi-plane scenes.

    python bench/bench_flatvote.py                 # 100k and 1M points
    python bench/bench_flatvote.py --sizes 4000000 # or --large for 100k, 1M and 4M
    python bench/bench_flatvote.py --scan scan.pcd --epsilon 0.01  # a real scan, computed normals
"""

import argparse
import pathlib
import sys

import numpy as np

import flatvote
from measure import fastest, peak_rss_mb

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import cloud_io  # noqa: E402
import scenes  # noqa: E402


def bench_scan(args):
    coords = np.ascontiguousarray(cloud_io.read_points(args.scan), dtype=np.float32)
    n = len(coords)
    params = {"epsilon": args.epsilon, "cluster_epsilon": args.cluster_epsilon,
              "min_points": args.min_points or max(100, n // 1000), "seed": 7}
    (_, info), dt = fastest(lambda: flatvote.segment_planes(coords, None, "compute", params), args.repeat)
    peak_mb = peak_rss_mb()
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
            coords, normals, _ = scenes.scattered_patches(n, n_planes, rng)
            for mode in args.modes:
                params = {"epsilon": args.epsilon, "cluster_epsilon": args.cluster_epsilon,
                          "min_points": max(100, n // 1000), "seed": 7}
                (labels, info), dt = fastest(lambda: flatvote.segment_planes(
                    coords, normals if mode == "use_provided" else None, mode, params), args.repeat)
                print(f"{n:>9} {n_planes:>6} {mode:>12} {dt:>9.3f} {info['num_planes']:>5} "
                      f"{info['num_unassigned']:>10} {n / dt:>12.0f}", flush=True)


if __name__ == "__main__":
    main()
