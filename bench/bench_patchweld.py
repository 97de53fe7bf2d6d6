"""Benchmark of patchweld.merge_planar_regions on an over-segmented synthetic room.

The six faces of a box room are sampled on a jittered grid (constant density,
the room grows with the point count), cut into square patches that are labelled
in random order, and the points are shuffled. A correct merge unites each face
back into one region; slivers at face borders smaller than min_region_size keep
their own labels.

    python bench/bench_patchweld.py                 # 250k and 1M points
    python bench/bench_patchweld.py --big           # adds 4M points
    python bench/bench_patchweld.py --sizes 2000000
"""

import argparse
import time

import numpy as np

import patchweld


def make_room(n, spacing=0.012, patch=0.2, noise=0.001, unlabelled=0.03, seed=0):
    rng = np.random.default_rng(seed)
    base = np.array([5.0, 4.0, 2.8])
    base_area = 2 * (base[0] * base[1] + base[0] * base[2] + base[1] * base[2])
    dims = base * np.sqrt(n * spacing * spacing / base_area)
    w, d, h = dims
    faces = [  # (fixed axis, fixed value, extents of the two free axes)
        (2, 0.0, (w, d)), (2, h, (w, d)),
        (1, 0.0, (w, h)), (1, d, (w, h)),
        (0, 0.0, (d, h)), (0, w, (d, h)),
    ]
    areas = np.array([e[0] * e[1] for _, _, e in faces])
    counts = np.floor(n * areas / areas.sum()).astype(int)
    counts[0] += n - counts.sum()
    coords, labels, next_label = [], [], 0
    for (axis, value, (eu, ev)), m in zip(faces, counts):
        uv = rng.random((m, 2)) * (eu, ev)
        pu, pv = int(np.ceil(eu / patch)), int(np.ceil(ev / patch))
        cell = np.minimum((uv[:, 0] / patch).astype(int), pu - 1) * pv + np.minimum((uv[:, 1] / patch).astype(int), pv - 1)
        free = [a for a in range(3) if a != axis]
        pts = np.empty((m, 3))
        pts[:, free[0]], pts[:, free[1]] = uv[:, 0], uv[:, 1]
        pts[:, axis] = value + rng.normal(0.0, noise, m)
        coords.append(pts)
        labels.append(next_label + cell)
        next_label += pu * pv
    coords = np.vstack(coords).astype(np.float32)
    labels = rng.permutation(next_label)[np.concatenate(labels)].astype(np.int32)
    labels[rng.random(n) < unlabelled] = -1
    order = rng.permutation(n)
    return coords[order], labels[order], next_label


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[250_000, 1_000_000])
    ap.add_argument("--big", action="store_true", help="also run 4M points")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    sizes = args.sizes + ([4_000_000] if args.big else [])
    for n in sizes:
        coords, labels, patches = make_room(n)
        best = None
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            _, stats = patchweld.merge_planar_regions(coords, labels)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        print(
            f"n={n:>9,d} patches={patches:>6d} seconds={best:8.3f} points/s={n / best:12,.0f} "
            f"core_seconds={stats['elapsed_seconds']:.3f} pairs={stats['num_adjacency_pairs']} "
            f"candidates={stats['num_merge_candidates']} output_regions={stats['num_output_regions']}"
        )


if __name__ == "__main__":
    main()
