"""Throughput of features.compute_pcd_features on a synthetic scanned room.

Points lie on the six faces of a box at a fixed surface density, so every
radius sees the same neighbourhood size at every cloud size, and come in
tile order as rows of a scan do (--shuffle puts them in random order, which
turns most coordinate and voxel reads into cache misses). The default density
gives about 26 neighbours at radius 0.05. The voxel size equals the radius.
Prints, as the median of --repeat runs, points per second for the hash build
and the feature pass, the cost per point of both together and the peak
resident memory of the process. Where open3d is importable it also times
its radius covariances (estimate_covariances with a radius search, on
--open3d-threads threads) on the same points and prints the ratio.

    python bench/bench_features.py                 # 250k and 1M points
    python bench/bench_features.py --large         # adds 4M points
    python bench/bench_features.py --sizes 200000 --radii 0.03 --shuffle
    python bench/bench_features.py --file scan.pcd   # a .pcd, .las or .npy cloud instead
    python bench/bench_features.py --pass-radius 0   # the feature pass without a search

--pass-radius and --pass-voxel-size replace the radius and voxel size handed
to compute_pcd_features (the hash is still built with the radius as voxel
size); a value of 0 or below times the pass that finds no neighbours.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import features
from measure import peak_rss_mb
from open3d_timing import covariances_seconds, load_open3d

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from cloud_io import read_points  # noqa: E402
from scenes import BOX_DENSITY, box_surface  # noqa: E402


def time_features(pts, radius, pass_radius, pass_voxel):
    inv_s = np.float32(1.0) / np.float32(radius)
    t0 = time.perf_counter()
    h = features.compute_voxel_hash(pts, inv_s)
    t1 = time.perf_counter()
    features.compute_pcd_features(pass_radius, pass_voxel, pts, h, features.Progress())
    t2 = time.perf_counter()
    return h, t1 - t0, t2 - t1


def bench(pts, radius, repeat, o3d, pass_radius=None, pass_voxel=None):
    pass_radius = radius if pass_radius is None else pass_radius
    pass_voxel = radius if pass_voxel is None else pass_voxel
    runs = [time_features(pts, radius, pass_radius, pass_voxel) for _ in range(repeat)]
    h = runs[-1][0]
    t_hash = statistics.median(r[1] for r in runs)
    t_feat = statistics.median(r[2] for r in runs)
    n = len(pts)
    sample = pts[:: max(1, n // 200)]
    mean_k = np.mean([len(features.get_neighbor_inds_radius(pass_radius, q, pass_voxel, h, pts)) for q in sample])
    total = t_hash + t_feat
    line = (
        f"{n:>9d} points  radius {pass_radius:<6g} voxel size {pass_voxel:<6g} voxels {len(h):>9d}  "
        f"~{mean_k:6.1f} neighbours  "
        f"hash {n / t_hash:>12,.0f} pts/s  features {n / t_feat:>11,.0f} pts/s  "
        f"total {total:.3f} s ({total / n * 1e6:.2f} us/pt)  peak {peak_rss_mb():,.0f} MB"
    )
    # open3d's search has no such arguments: compared only on the same radius.
    if o3d is not None and pass_radius == radius and pass_voxel == radius:
        t_o3d = statistics.median(covariances_seconds(o3d, pts, radius) for _ in range(repeat))
        line += f"  open3d {t_o3d:.3f} s, ratio {total / t_o3d:.2f}"
    print(line, flush=True)


def load_cloud(path):
    if path.endswith(".npy"):
        return np.ascontiguousarray(np.load(path), dtype=np.float32)
    pts = np.asarray(read_points(path), dtype=np.float64)
    pts = pts[np.isfinite(pts).all(axis=1)]
    return np.ascontiguousarray(pts, dtype=np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[250_000, 1_000_000])
    parser.add_argument("--large", action="store_true", help="also run 4M points")
    parser.add_argument("--radii", type=float, nargs="+", default=[0.05])
    parser.add_argument("--density", type=float, default=BOX_DENSITY, help="points per square metre of face")
    parser.add_argument("--shuffle", action="store_true", help="rows in random order")
    parser.add_argument("--repeat", type=int, default=3, help="runs per case; the median is printed")
    parser.add_argument("--file", help="a .pcd, .las or .npy (N,3) cloud to use instead")
    parser.add_argument("--no-open3d", action="store_true", help="skip the open3d comparison")
    parser.add_argument("--open3d-threads", type=int, default=1)
    parser.add_argument("--pass-radius", type=float, help="radius handed to the feature pass (default: the radius)")
    parser.add_argument("--pass-voxel-size", type=float,
                        help="voxel size handed to the feature pass (default: the radius)")
    args = parser.parse_args()

    o3d = None
    if not args.no_open3d:
        o3d, _ = load_open3d(args.open3d_threads)

    if args.file:
        clouds = [load_cloud(args.file)]
    else:
        sizes = args.sizes + ([4_000_000] if args.large else [])
        clouds = [box_surface(n, shuffle=args.shuffle, density=args.density) for n in sizes]
    for pts in clouds:
        for radius in args.radii:
            bench(pts, radius, args.repeat, o3d, args.pass_radius, args.pass_voxel_size)


if __name__ == "__main__":
    main()
