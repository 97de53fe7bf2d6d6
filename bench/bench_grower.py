"""Times SeededGrower on synthetic clouds: the constructor (tree and one
normal per point) and grow() from a seed in the middle of the cloud.

    python bench/bench_grower.py                 # 100k and 1M points
    python bench/bench_grower.py --big           # also 4M points
    python bench/bench_grower.py --sizes 250000  # chosen sizes
"""

import argparse
import pathlib
import sys

import numpy as np

import floodseg
from measure import timed

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import scenes  # noqa: E402


def run(n, grows, rng):
    coords = scenes.tilted_plane_grid(n, rng)
    # Small tau and a wide max_dist_from_cent so grow() covers the whole plane.
    params = {"tau": 10, "max_dist_from_cent": 1e6}
    grower, t_build = timed(lambda: floodseg.SeededGrower(coords, params=params))
    print(f"{n:>9} points  constructor {t_build:8.3f} s  {n / t_build:12.0f} points/s")

    provided = np.tile(np.array([0.0, 0.0, 1.0], np.float32), (n, 1))
    _, t_prov = timed(lambda: floodseg.SeededGrower(coords, provided, normal_mode="use_provided",
                                                    params=params))
    print(f"{'':>9}         constructor, provided normals {t_prov:8.3f} s  {n / t_prov:12.0f} points/s")

    seed = n // 2 + int(np.sqrt(n)) // 2
    for _ in range(grows):
        (idx, info), t_grow = timed(lambda: grower.grow(seed))
        # grow() visits the region, not the cloud: the rate counts the region's points.
        print(f"{'':>9}         grow {t_grow:8.3f} s  region {info['num_points']:>9}  "
              f"{info['num_points'] / t_grow:12.0f} region points/s")

    gated = floodseg.SeededGrower(coords, provided, normal_mode="use_provided",
                                  params={"tau": 10, "max_dist_from_cent": 0.2})
    (_, info), t_small = timed(lambda: gated.grow(seed))
    print(f"{'':>9}         grow, small region {t_small:8.3f} s  region {info['num_points']:>9}  "
          f"{info['num_points'] / t_small:12.0f} region points/s")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=None)
    ap.add_argument("--big", action="store_true", help="add the 4M-point cloud")
    ap.add_argument("--grows", type=int, default=1)
    args = ap.parse_args()
    sizes = args.sizes or ([100_000, 1_000_000] + ([4_000_000] if args.big else []))
    rng = np.random.default_rng(0)
    for n in sizes:
        run(n, args.grows, rng)


if __name__ == "__main__":
    main()
