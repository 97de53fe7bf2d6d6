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
import pathlib
import sys

import patchweld
from measure import fastest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import scenes  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[250_000, 1_000_000])
    ap.add_argument("--big", action="store_true", help="also run 4M points")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    sizes = args.sizes + ([4_000_000] if args.big else [])
    for n in sizes:
        coords, labels, patches = scenes.patched_room(n)
        (_, stats), best = fastest(lambda: patchweld.merge_planar_regions(coords, labels), args.repeat)
        print(
            f"n={n:>9,d} patches={patches:>6d} seconds={best:8.3f} points/s={n / best:12,.0f} "
            f"core_seconds={stats['elapsed_seconds']:.3f} pairs={stats['num_adjacency_pairs']} "
            f"candidates={stats['num_merge_candidates']} output_regions={stats['num_output_regions']}"
        )


if __name__ == "__main__":
    main()
