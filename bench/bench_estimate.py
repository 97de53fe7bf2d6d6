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

import numpy as np

import floodseg
from measure import fastest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import cloud_io  # noqa: E402
import scenes  # noqa: E402


def bench(label, coords, sample_size, repeat):
    (eps, tau, alpha, info), best = fastest(
        lambda: floodseg.estimate_parameters(coords, sample_size=sample_size), repeat)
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
        bench(args.scan, np.ascontiguousarray(cloud_io.read_points(args.scan), dtype=np.float32),
              args.sample_size, args.repeat)
        return
    if args.npy:
        bench(args.npy, np.ascontiguousarray(np.load(args.npy), dtype=np.float32), args.sample_size,
              args.repeat)
        return
    for n in args.sizes:
        bench("room", scenes.floor_walls_boxes(n), args.sample_size, args.repeat)


if __name__ == "__main__":
    main()
