"""Throughput of features.compute_pcd_features on a synthetic scanned room.

Points lie on the six faces of a box at a fixed surface density, so every
radius sees the same neighbourhood size at every cloud size, and come in
tile order as rows of a scan do (--shuffle puts them in random order, which
turns most coordinate and voxel reads into cache misses). The voxel size
equals the radius. Prints points per second for the hash build and the
feature pass.

    python bench/bench_features.py                 # 100k and 1M points
    python bench/bench_features.py --large         # adds 4M points
    python bench/bench_features.py --sizes 200000 --radii 0.05 --shuffle
    python bench/bench_features.py --file cloud.npy  # an (N,3) array instead
"""

import argparse
import time

import numpy as np

import features

DENSITY = 10_000.0  # points per square metre of face
TILE = 0.25  # edge of the tiles that give the rows their scan-like order


def box_surface(n, seed=0, shuffle=False):
    """n points uniformly on the faces of a cube whose side keeps DENSITY constant."""
    side = np.sqrt(n / (6.0 * DENSITY))
    rng = np.random.default_rng(seed)
    uv = rng.uniform(0.0, side, size=(n, 2))
    face = rng.integers(0, 6, size=n)
    pts = np.empty((n, 3))
    axis = face % 3
    offset = np.where(face < 3, 0.0, side)
    for a in range(3):
        rows = axis == a
        others = [b for b in range(3) if b != a]
        pts[rows, a] = offset[rows]
        pts[rows, others[0]] = uv[rows, 0]
        pts[rows, others[1]] = uv[rows, 1]
    # A little noise across the faces, as from a scanner.
    pts += rng.normal(scale=0.002, size=pts.shape)
    if not shuffle:
        tiles = np.floor(pts / TILE).astype(np.int64)
        pts = pts[np.lexsort((uv[:, 0], tiles[:, 2], tiles[:, 1], tiles[:, 0], face))]
    return pts.astype(np.float32)


def bench(pts, radius):
    inv_s = np.float32(1.0) / np.float32(radius)
    t0 = time.perf_counter()
    h = features.compute_voxel_hash(pts, inv_s)
    t1 = time.perf_counter()
    progress = features.Progress()
    features.compute_pcd_features(radius, radius, pts, h, progress)
    t2 = time.perf_counter()
    n = len(pts)
    sample = pts[:: max(1, n // 200)]
    mean_k = np.mean([len(features.get_neighbor_inds_radius(radius, q, radius, h, pts)) for q in sample])
    print(
        f"{n:>9d} points  radius {radius:<6g} voxels {len(h):>9d}  ~{mean_k:6.1f} neighbours  "
        f"hash {n / (t1 - t0):>12,.0f} pts/s  features {n / (t2 - t1):>11,.0f} pts/s  ({t2 - t1:.2f} s)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--large", action="store_true", help="also run 4M points")
    parser.add_argument("--radii", type=float, nargs="+", default=[0.03, 0.06])
    parser.add_argument("--shuffle", action="store_true", help="rows in random order")
    parser.add_argument("--file", help="an .npy file holding an (N,3) array to use instead")
    args = parser.parse_args()

    if args.file:
        clouds = [np.ascontiguousarray(np.load(args.file), dtype=np.float32)]
    else:
        sizes = args.sizes + ([4_000_000] if args.large else [])
        clouds = [box_surface(n, shuffle=args.shuffle) for n in sizes]
    for pts in clouds:
        for radius in args.radii:
            bench(pts, radius)


if __name__ == "__main__":
    main()
