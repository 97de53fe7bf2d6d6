"""Segments one point cloud with each module and prints what was found.

    python examples/segment_scene.py            # a synthetic room
    python examples/segment_scene.py scan.pcd   # a PCD or LAS file
"""

import argparse
import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_io import read_points  # noqa: E402
from scenes import gridded_room  # noqa: E402

import features  # noqa: E402
import flatvote  # noqa: E402
import floodseg  # noqa: E402
import patchweld  # noqa: E402


def summarise_labels(labels, top=6):
    values, counts = np.unique(labels[labels >= 0], return_counts=True)
    order = np.argsort(-counts)[:top]
    sizes = ", ".join(f"{int(values[i])}:{int(counts[i])}" for i in order)
    return f"{len(values)} labels, {int((labels < 0).sum())} unassigned; largest {sizes}"


def progress_line(progress):
    """A compact summary of a floodseg Progress: done/total and the chunk rows."""
    line = f"{progress.done()}/{progress.total()}"
    # One row per chunk; [] before the run has sized the rows, and while a worker writes them.
    rows = progress.chunk_statuses()
    if rows:
        # A row changes every 25 seed attempts; phase 0 while the chunk grows regions (after
        # estimating its normals), 1 while it attaches leftovers, 2 once it is finished.
        counts = {
            "starting": sum(row["phase"] == 0 and row["attempts"] == 0 for row in rows),
            "growing": sum(row["phase"] == 0 and row["attempts"] > 0 for row in rows),
            "attaching": sum(row["phase"] == 1 for row in rows),
            "finished": sum(row["phase"] == 2 for row in rows),
        }
        line += " | chunks " + ", ".join(f"{name} {n}" for name, n in counts.items() if n)
        line += (f" | attempts {sum(row['attempts'] for row in rows)}, "
                 f"regions {sum(row['regions'] for row in rows)}, "
                 f"fail rate up to {max(row['fail_rate'] for row in rows):.2f}")
    return line


def show_progress(progress, stop, poll=0.1, quiet=2.0):
    """Prints the progress line when it changes, and at least every `quiet` seconds.

    Runs in its own thread: the call releases the interpreter lock, so `progress` can be read
    while the chunk workers run. A last line shows the state once `stop` is set.
    """
    start = time.monotonic()
    last, last_time = None, start
    while True:
        stopping = stop.wait(poll)
        line = progress_line(progress)
        now = time.monotonic()
        if stopping or line != last or now - last_time >= quiet:
            print(f"  progress {now - start:5.1f}s  {line}")
            last, last_time = line, now
        if stopping:
            return


def segment_with_progress(coords, **kwargs):
    """segment_planar_regions with a progress display from a second thread."""
    progress = floodseg.Progress()
    stop = threading.Event()
    watcher = threading.Thread(target=show_progress, args=(progress, stop), daemon=True)
    watcher.start()
    try:
        return floodseg.segment_planar_regions(coords, progress=progress, **kwargs)
    finally:
        stop.set()
        watcher.join(timeout=5.0)


def main():
    sys.stdout.reconfigure(line_buffering=True)  # keep order with the modules' own stage lines
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", nargs="?", help="a .pcd or .las file (default: a synthetic room)")
    args = parser.parse_args()

    if args.path:
        coords = read_points(args.path)
        print(f"{args.path}: {len(coords)} points")
    else:
        coords, _ = gridded_room()
        print(f"synthetic room: {len(coords)} points (six faces, 3 mm noise, clutter)")

    # floodseg: parameters from the data, then the chunked region growing.
    epsilon, tau, alpha_deg, est = floodseg.estimate_parameters(coords, sample_size=5000, seed=1)
    # epsilon bounds squared neighbour distances: the search radius is its square root.
    print(f"\nfloodseg.estimate_parameters: epsilon={epsilon:.4g} (search radius {np.sqrt(epsilon):.3g}) "
          f"tau={tau} alpha_deg={alpha_deg:.3g} (base spacing {est['base_spacing']:.4g})")
    params = {"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg}
    labels, info = segment_with_progress(coords, params=params)
    regions = info["num_regions_post_merge"]
    print(f"floodseg.segment_planar_regions: {regions} regions after merging "
          f"({info['num_regions_pre_merge']} found in {info['num_chunks']} chunks), "
          f"{info['elapsed_seconds']:.2f}s")
    # The global leftover reassignment attaches leftovers to the regions and gives every
    # remaining clump, single points included, a fresh label after the regions' labels.
    clumps = labels >= regions
    named = f"0..{regions - 1} are the regions" if regions else "no region"
    print(f"  {len(np.unique(labels))} labels after leftover reassignment: {named}, "
          f"{len(np.unique(labels[clumps]))} more label leftover clumps ({int(clumps.sum())} points); "
          f"{info['num_unassigned']} points unassigned")
    print("  all labels: " + summarise_labels(labels))
    # Keeping only the reconciled regions: labels below num_regions_post_merge (exact unless
    # the last regions of a multi-chunk run hold no point; "global_reassign_enabled": False
    # leaves the leftovers at -1 instead).
    print("  regions only (labels below num_regions_post_merge): "
          + summarise_labels(np.where(clumps, -1, labels)))

    # One region grown from the point nearest the middle of the cloud's lowest layer.
    low = coords[:, 2] <= np.percentile(coords[:, 2], 5)
    centre = np.median(coords[low], axis=0)
    seed = int(np.argmin(np.where(low, np.linalg.norm(coords - centre, axis=1), np.inf)))
    grower = floodseg.SeededGrower(coords, params=params)
    members, grown = grower.grow(seed)
    print(f"floodseg.SeededGrower.grow({seed}): {grown['num_points']} points, accepted={grown['accepted']}")

    # flatvote: RANSAC planes one by one.
    plane_labels, plane_info = flatvote.segment_planes(coords, params={"epsilon": epsilon, "seed": 7})
    print(f"\nflatvote.segment_planes: {plane_info['num_planes']} planes, "
          f"{plane_info['num_unassigned']} points unassigned, {plane_info['elapsed_seconds']:.2f}s")
    for i, plane in enumerate(plane_info["planes"][:6]):
        n = ", ".join(f"{c:+.3f}" for c in plane["normal"])
        print(f"  plane {i}: {plane['size']} points, normal ({n}), d={plane['d']:+.3f}")

    # patchweld: a 3 x 3 chunked floodseg run without cross-chunk reconciliation
    # leaves each face cut into pieces; merging coplanar neighbours joins them.
    pieces, _ = floodseg.segment_planar_regions(
        coords, params=dict(params, global_reassign_enabled=False),
        chunking={"mode": "explicit", "chunk_x": 3, "chunk_y": 3}, merge={"enabled": False})
    spacing = float(est["base_spacing"])
    merged, stats = patchweld.merge_planar_regions(
        coords, pieces, params={"neighbor_radius": 2.0 * spacing, "plane_distance_threshold": 3.0 * spacing})
    print(f"\npatchweld.merge_planar_regions: {stats['num_input_regions']} regions -> "
          f"{stats['num_output_regions']} ({stats['num_merge_candidates']} merge candidates, "
          f"{stats['num_adjacency_pairs']} touching pairs)")

    # features: voxel hash and per-point eigen features.
    radius = 3.0 * spacing
    voxel = radius
    vh = features.compute_voxel_hash(coords, 1.0 / voxel)
    eigenvalues, normals = features.compute_pcd_features(radius, voxel, coords, vh)
    total = eigenvalues.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        flat = np.where(total > 0, eigenvalues[:, 0] / total, 0.0)
    print(f"\nfeatures.compute_pcd_features: {len(vh)} occupied voxels, radius {radius:.3g}; "
          f"{(flat < 0.01).mean():.0%} of points have a flat neighbourhood; "
          f"{(np.abs(normals[:, 2]) > 0.9).mean():.0%} have a near-vertical normal")


if __name__ == "__main__":
    main()
