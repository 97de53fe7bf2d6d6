"""Times every entry point of floodseg, flatvote, patchweld and features.

    python bench/bench_all.py                          # synthetic scenes of 100k and 500k points
    python bench/bench_all.py --sizes 4000000 --repeat 5
    python bench/bench_all.py --scan scan.pcd          # the synthetic scenes, then a .pcd or .las scan
    python bench/bench_all.py --sizes --scan scan.las  # the scan alone
    python bench/bench_all.py --only segment planes_computed

Each entry point runs on the synthetic scene made for it (examples/scenes.py) or on the scan,
in a child process of its own so that peaks do not mix: "peak" is the resident memory the
call added to what the child held before it. Seconds are the median of --repeat runs, and
points/s divides the cloud's size by them (queries/s for get_neighbor_inds_radius; for
grower_grow, grown/s divides the grown region's size). Where
open3d is importable, the radius covariances (estimate_covariances with a radius search) and
a sequential segment_plane loop with the same distance threshold and min_points (1000
samples per plane) are timed in the same run, as the median of --open3d-repeat runs;
"ratio" is our seconds over Open3D's, below 1 where ours is faster.

entry points:
  grower_init      floodseg.SeededGrower(coords, params=...), normals computed
  grower_grow      SeededGrower.grow(seed)
  estimate         floodseg.estimate_parameters(coords, sample_size=50000, seed=1)
  segment          floodseg.segment_planar_regions with estimate_parameters' proposal
  planes_computed  flatvote.segment_planes, normals computed (Open3D: plane loop)
  planes_provided  flatvote.segment_planes, normals from features.compute_pcd_features
  merge            patchweld.merge_planar_regions on an over-segmented labelling
  voxel_hash       features.compute_voxel_hash, voxel edge = radius
  pcd_features     features.compute_pcd_features at a radius where the median point has about
                   26 neighbours (Open3D: radius covariances; the ratio counts our hash build too)
  neighbors        features.get_neighbor_inds_radius, one call per query point
"""

import argparse
import json
import os
import pathlib
import statistics
import sys

import numpy as np

import features
import flatvote
import floodseg
import patchweld
from measure import CallPeak, child_json, json_from_child, timed
from open3d_timing import covariances_seconds, load_open3d, plane_loop

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import cloud_io  # noqa: E402
import scenes  # noqa: E402

THREADS_HELP = """\
threads and pinning:
  segment_planar_regions runs one thread per chunk of about 250,000 points; every other entry
  point runs on one thread, and Open3D on --open3d-threads (default 1, so that both sides do
  the same work on one thread). --threads N keeps each child on N CPUs. For steadier numbers
  pin the whole run to idle cores and keep them idle, e.g.
      taskset -c 2-5 python bench/bench_all.py --repeat 5
  and compare runs made on the same cores.
"""

ESTIMATE_ARGS = {"sample_size": 50000, "seed": 1}
NEIGHBOURS = 26  # the neighbourhood size the features radius aims at
QUERIES = 20_000  # get_neighbor_inds_radius calls per run, at most


def inverse(radius):
    """The inverse voxel size compute_voxel_hash takes, for a voxel as large as the radius."""
    return np.float32(1.0) / np.float32(radius)


def read_scan(path):
    pts = np.asarray(cloud_io.read_points(path), dtype=np.float32)
    return np.ascontiguousarray(pts[np.isfinite(pts).all(axis=1)])


def neighbour_counts(pts, radius, h, samples=5000):
    """Neighbour counts (the point itself included) of evenly spaced rows."""
    queries = pts[:: max(1, len(pts) // samples)]
    return np.array([len(features.get_neighbor_inds_radius(radius, q, radius, h, pts)) for q in queries])


def features_radius(pts, spacing):
    """A radius whose neighbourhoods typically hold about NEIGHBOURS points, found by scaling
    a guess as on a surface (the count grows with the radius squared). The median count is
    matched, not the mean: near the scanner a few dense patches can hold a hundred times more
    points than the rest, and a mean that they dominate would leave most points alone."""
    radius = 2.0 * spacing
    for _ in range(4):
        h = features.compute_voxel_hash(pts, inverse(radius))
        k = float(np.median(neighbour_counts(pts, radius, h)))
        if k <= 0 or abs(k - NEIGHBOURS) < 0.1 * NEIGHBOURS:
            break
        radius *= np.sqrt(NEIGHBOURS / k)
    return float(radius)


def scan_setup(path):
    """The parameters every entry point uses on a scan, taken from the scan itself."""
    pts = read_scan(path)
    epsilon, tau, alpha_deg, est = floodseg.estimate_parameters(pts, **ESTIMATE_ARGS)
    spacing = float(est["base_spacing"])
    return {"n": len(pts), "epsilon": float(epsilon), "tau": int(tau), "alpha_deg": float(alpha_deg),
            "spacing": spacing, "radius": features_radius(pts, spacing)}


class Inputs:
    """The input of each entry point: its synthetic scene of about n points, or the scan."""

    def __init__(self, n, scan, setup):
        self.n, self.scan, self.setup = n, scan, setup
        self._scan_points = None

    def points(self):
        if self._scan_points is None:
            self._scan_points = read_scan(self.scan)
        return self._scan_points

    def proposal(self):
        s = self.setup
        return {"epsilon": s["epsilon"], "tau": s["tau"], "alpha_deg": s["alpha_deg"]}

    def grower(self):
        """(coords, params, seed index)."""
        if self.scan is None:
            coords = scenes.tilted_plane_grid(self.n, np.random.default_rng(0))
            # Small tau and a wide max_dist_from_cent so grow() covers the whole plane.
            n = len(coords)
            return coords, {"tau": 10, "max_dist_from_cent": 1e6}, n // 2 + int(np.sqrt(n)) // 2
        coords = self.points()
        # The point nearest the middle of the lowest layer: a floor where there is one.
        low = coords[:, 2] <= np.percentile(coords[:, 2], 5)
        centre = np.median(coords[low], axis=0)
        seed = int(np.argmin(np.where(low, np.linalg.norm(coords - centre, axis=1), np.inf)))
        return coords, self.proposal(), seed

    def estimate(self):
        return scenes.floor_walls_boxes(self.n) if self.scan is None else self.points()

    def segment(self):
        """(coords, params): the params are estimate_parameters' proposal for the cloud."""
        if self.scan is not None:
            return self.points(), self.proposal()
        coords = scenes.rooms_and_facades(self.n)
        epsilon, tau, alpha_deg, _ = floodseg.estimate_parameters(coords, **ESTIMATE_ARGS)
        return coords, {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}

    def planes(self):
        """(coords, flatvote params)."""
        if self.scan is None:
            coords, _, _ = scenes.scattered_patches(self.n, 20, np.random.default_rng(21))
            epsilon = 0.01
        else:
            coords, epsilon = self.points(), self.setup["epsilon"]
        return coords, {"epsilon": epsilon, "min_points": max(100, len(coords) // 1000), "seed": 7}

    def merge(self):
        """(coords, over-segmented labels, patchweld params)."""
        if self.scan is None:
            coords, labels, _ = scenes.patched_room(self.n)
            return coords, labels, {}
        coords, s = self.points(), self.setup["spacing"]
        # A 3 x 3 chunked run without reconciliation leaves each surface cut into pieces.
        labels, _ = floodseg.segment_planar_regions(
            coords, params=dict(self.proposal(), global_reassign_enabled=False),
            chunking={"mode": "explicit", "chunk_x": 3, "chunk_y": 3}, merge={"enabled": False})
        return coords, labels, {"neighbor_radius": 2.0 * s, "plane_distance_threshold": 3.0 * s}

    def features(self):
        """(coords, radius)."""
        if self.scan is None:
            return scenes.box_surface(self.n), 0.05
        return self.points(), self.setup["radius"]


class Runner:
    """Times one entry point: median seconds over the runs, and the largest peak they add."""

    def __init__(self, repeat, open3d_repeat):
        self.repeat, self.open3d_repeat = max(1, repeat), max(1, open3d_repeat)
        self.peak = CallPeak()

    def run(self, fn):
        runs = [self.peak.measure(lambda: timed(fn)) for _ in range(self.repeat)]
        return runs[-1][0], statistics.median(dt for _, dt in runs)

    def open3d(self, fn):
        """Median of fn() -> (seconds, extra) over the runs, with the last extra."""
        runs = [fn() for _ in range(self.open3d_repeat)]
        return statistics.median(r[0] for r in runs), runs[-1][1]


# Each entry point: (inputs, runner, open3d or None) -> (points, median seconds, note, extra keys).

def grower_init(inputs, r, o3d):
    coords, params, _ = inputs.grower()
    _, dt = r.run(lambda: floodseg.SeededGrower(coords, params=params))
    return len(coords), dt, "computed normals", {}


def grower_grow(inputs, r, o3d):
    coords, params, seed = inputs.grower()
    grower = floodseg.SeededGrower(coords, params=params)
    (_, info), dt = r.run(lambda: grower.grow(seed))
    # grow() visits the region, not the cloud: its rate counts the region's points.
    return len(coords), dt, f"seed {seed}, region {info['num_points']:,} points", {"grown": info["num_points"]}


def estimate(inputs, r, o3d):
    coords = inputs.estimate()
    (epsilon, tau, _, info), dt = r.run(lambda: floodseg.estimate_parameters(coords, **ESTIMATE_ARGS))
    return len(coords), dt, f"sample {info['sample_size_used']:,}: epsilon {epsilon:.4g}, tau {tau}", {}


def segment(inputs, r, o3d):
    coords, params = inputs.segment()
    # The stage lines go to the pipe the parent reads; it keeps only the last line.
    (_, info), dt = r.run(lambda: floodseg.segment_planar_regions(coords, params=params))
    note = (f"epsilon {params['epsilon']:.4g}, tau {params['tau']}: {info['num_chunks']} chunk(s), "
            f"regions {info['num_regions_pre_merge']} in the chunks -> {info['num_regions_post_merge']} reconciled")
    return len(coords), dt, note, {}


def planes_note(params, info):
    return (f"epsilon {params['epsilon']:.4g}, min_points {params['min_points']}: "
            f"{info['num_planes']} planes, {info['num_unassigned']:,} unassigned")


def planes_computed(inputs, r, o3d):
    coords, params = inputs.planes()
    (_, info), dt = r.run(lambda: flatvote.segment_planes(coords, None, "compute", params))
    extra = {}
    if o3d is not None:
        extra["open3d"], planes = r.open3d(
            lambda: plane_loop(o3d, coords, params["epsilon"], params["min_points"]))
        extra["open3d_note"] = f"segment_plane loop, {planes} planes"
    return len(coords), dt, planes_note(params, info), extra


def planes_provided(inputs, r, o3d):
    coords, params = inputs.planes()
    # Normals from the same search radius that the computed mode uses.
    radius = float(np.sqrt(params["epsilon"]))
    h = features.compute_voxel_hash(coords, inverse(radius))
    _, normals = features.compute_pcd_features(radius, radius, coords, h)
    (_, info), dt = r.run(lambda: flatvote.segment_planes(coords, normals, "use_provided", params))
    return len(coords), dt, planes_note(params, info), {}


def merge(inputs, r, o3d):
    coords, labels, params = inputs.merge()
    (_, stats), dt = r.run(lambda: patchweld.merge_planar_regions(coords, labels, params=params))
    note = (f"regions {stats['num_input_regions']} in -> {stats['num_output_regions']} merged, "
            f"{stats['num_adjacency_pairs']} touching pairs")
    return len(coords), dt, note, {}


def voxel_hash(inputs, r, o3d):
    coords, radius = inputs.features()
    h, dt = r.run(lambda: features.compute_voxel_hash(coords, inverse(radius)))
    return len(coords), dt, f"voxel {radius:.4g}: {len(h):,} voxels", {}


def pcd_features(inputs, r, o3d):
    coords, radius = inputs.features()
    h, t_hash = timed(lambda: features.compute_voxel_hash(coords, inverse(radius)))
    _, dt = r.run(lambda: features.compute_pcd_features(radius, radius, coords, h))
    counts = neighbour_counts(coords, radius, h)
    note = f"radius {radius:.4g}, neighbours: mean {np.mean(counts):.1f}, median {np.median(counts):.0f}"
    extra = {}
    if o3d is not None:
        extra["open3d"], _ = r.open3d(lambda: (covariances_seconds(o3d, coords, radius), None))
        extra["open3d_note"] = "estimate_covariances"
        # Open3D's time includes its tree build, so ours includes the hash build.
        extra["ours_for_ratio"] = dt + t_hash
    return len(coords), dt, note, extra


def neighbors(inputs, r, o3d):
    coords, radius = inputs.features()
    h = features.compute_voxel_hash(coords, inverse(radius))
    queries = coords[:: max(1, -(-len(coords) // QUERIES))]
    found, dt = r.run(lambda: sum(len(features.get_neighbor_inds_radius(radius, q, radius, h, coords))
                                  for q in queries))
    note = f"radius {radius:.4g}, {found / len(queries):.1f} neighbours per query on average"
    return len(coords), dt, note, {"queries": len(queries)}


ENTRY_POINTS = {f.__name__: f for f in (grower_init, grower_grow, estimate, segment, planes_computed,
                                        planes_provided, merge, voxel_hash, pcd_features, neighbors)}
OPEN3D_ENTRY_POINTS = {"planes_computed", "pcd_features"}


def measure_entry(name, inputs, repeat, open3d_repeat, o3d):
    """{n, seconds, peak_mb, note, [queries], [open3d, open3d_note, ours_for_ratio]} of one entry point."""
    r = Runner(repeat, open3d_repeat)
    n, dt, note, extra = ENTRY_POINTS[name](inputs, r, o3d)
    return dict(extra, n=n, seconds=dt, peak_mb=r.peak.extra_mb, note=note)


def child(args):
    if args.threads:
        cpus = sorted(os.sched_getaffinity(0))[: args.threads]
        os.sched_setaffinity(0, cpus)
    o3d = None
    if not args.no_open3d and args.child in OPEN3D_ENTRY_POINTS:
        o3d, _ = load_open3d(args.open3d_threads)
    setup = json.loads(args.setup) if args.setup else None
    result = measure_entry(args.child, Inputs(args.size, args.scan, setup), args.repeat,
                           args.open3d_repeat, o3d)
    sys.stdout.flush()
    print(json.dumps(result), flush=True)


def report(name, r):
    count = r.get("queries", r.get("grown", r["n"]))
    unit = "queries/s" if "queries" in r else ("grown/s" if "grown" in r else "points/s")
    line = (f"{name:<16} {r['n']:>10,} {r['seconds']:>9.3f} {count / r['seconds']:>13,.0f} {unit:<9} "
            f"{r['peak_mb']:>+9.1f}  {r['note']}")
    if r.get("open3d") is not None:
        ours = r.get("ours_for_ratio", r["seconds"])
        line += (f"; open3d {r['open3d_note']} {r['open3d']:.3f} s, ours {ours:.3f} s, "
                 f"ratio {ours / r['open3d']:.2f}")
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, epilog=THREADS_HELP,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="*", default=[100_000, 500_000],
                    help="points of the synthetic scenes (none: the scan alone)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per entry point; the median is printed")
    ap.add_argument("--scan", help="also time a .pcd or .las file")
    ap.add_argument("--only", nargs="+", choices=ENTRY_POINTS, metavar="NAME",
                    help="time only these entry points (the names above)")
    ap.add_argument("--threads", type=int, default=0, help="CPUs each child may use (0: all it may use now)")
    ap.add_argument("--no-open3d", action="store_true", help="skip the Open3D comparison")
    ap.add_argument("--open3d-threads", type=int, default=1, help="threads of Open3D (default 1)")
    ap.add_argument("--open3d-repeat", type=int, default=1,
                    help="runs of each Open3D timing; the median is used (default 1: its plane loop is slow)")
    ap.add_argument("--child", choices=ENTRY_POINTS, help=argparse.SUPPRESS)
    ap.add_argument("--size", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--setup", help=argparse.SUPPRESS)
    ap.add_argument("--scan-setup", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if args.scan_setup:
        print(json.dumps(scan_setup(args.scan)))
        return

    names = args.only or list(ENTRY_POINTS)
    common = ["--repeat", str(args.repeat), "--threads", str(args.threads),
              "--open3d-threads", str(args.open3d_threads), "--open3d-repeat", str(args.open3d_repeat)]
    if not args.no_open3d and OPEN3D_ENTRY_POINTS & set(names):
        o3d, why = load_open3d(args.open3d_threads)
        if o3d is None:
            print(f"open3d is not importable ({why}): no Open3D comparison", flush=True)
            args.no_open3d = True
    if args.no_open3d:
        common.append("--no-open3d")

    clouds = [(f"synthetic scenes of {n:,} points", ["--size", str(n)]) for n in args.sizes]
    if args.scan:
        setup = json_from_child([sys.executable, __file__, "--scan-setup", "--scan", args.scan])
        clouds.append((f"{args.scan}: {setup['n']:,} points, epsilon {setup['epsilon']:.4g}, "
                       f"tau {setup['tau']}, spacing {setup['spacing']:.4g}",
                       ["--scan", args.scan, "--setup", json.dumps(setup)]))
    failed = []
    for title, cloud_args in clouds:
        print(f"\n{title}\n{'entry point':<16} {'points':>10} {'seconds':>9} {'rate':>23} "
              f"{'peak MB':>9}  notes", flush=True)
        for name in names:
            result, error = child_json([sys.executable, __file__, "--child", name] + cloud_args + common)
            if result is None:
                # One failing entry point should not hide the others' numbers.
                lines = error.strip().splitlines() or ["no message"]
                print(f"{name:<16} failed: {lines[-1]}", flush=True)
                failed.append(f"{name} on the {title.split(':')[0]}")
            else:
                report(name, result)
    if failed:
        sys.exit("failed: " + "; ".join(failed))


if __name__ == "__main__":
    main()
