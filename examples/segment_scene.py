"""Segments one point cloud with each module and prints what was found.

    python examples/segment_scene.py            # a synthetic room
    python examples/segment_scene.py scan.pcd   # a PCD or LAS file

Every length is a multiple of the point spacing that floodseg.estimate_parameters measures, and
floodseg gets the coordinates in the unit where its search radius measures 0.4, so the same
settings suit a scan in metres, feet or millimetres. No axis is taken to point up. Rows with a
NaN or infinite coordinate (the invalid pixels of an organized scan) are left out of every call.
LAS points are moved to a local origin first: float32 cannot hold georeferenced coordinates.
"""

import argparse
import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cloud_io import read_las_records, read_points, to_local_origin  # noqa: E402
from scenes import gridded_room  # noqa: E402

import features  # noqa: E402
import flatvote  # noqa: E402
import floodseg  # noqa: E402
import patchweld  # noqa: E402

# Lengths in base spacings s (the median distance to the 8th nearest point).
RADIUS_SPACINGS = 3.0      # neighbour searches and normals
TOLERANCE_SPACINGS = 2.0   # plane tolerance of both modules
# Smallest surface of the synthetic room, as a share of its points. Along every edge a band about
# one radius wide has normals blended from both faces; counted as surfaces, the bands of a room
# come out as narrow planes at 45 degrees. They hold well under 1 % of the room's points, its
# faces over 10 %. A scan is no six-face room (a roof holds well under 1 % of an aerial tile):
# there the modules' own smallest sizes stay, as in the settings of docs/parameters.md.
ROOM_MIN_SHARE = 0.02
SHOWN = 8                  # regions and planes listed
# Names of the LAS classes that the scans use (ASPRS standard classes).
LAS_CLASSES = {0: "never classified", 1: "unclassified", 2: "ground", 3: "low vegetation",
               4: "medium vegetation", 5: "high vegetation", 6: "building", 7: "low point", 9: "water"}


def scan_settings(coords, smallest=None):
    """Keyword arguments of each module for `coords` (finite rows), all lengths from its spacing.

    Returns (spacing, proposal, settings): proposal is estimate_parameters' result and settings
    a dict with "floodseg_scale" (floodseg and the grower get the coordinates times it),
    "floodseg", "grower", "normals_radius", "flatvote" and "patchweld". `smallest`, a number of
    points, sets floodseg's tau and flatvote's min_points; None keeps their defaults.
    """
    proposal = floodseg.estimate_parameters(coords, sample_size=5000, seed=1)
    s = float(proposal[3]["base_spacing"])
    radius, tolerance = RADIUS_SPACINGS * s, TOLERANCE_SPACINGS * s
    # floodseg's epsilon is a squared radius, while its voxel cells (1.1547 epsilon) and chunk
    # halo (epsilon * overlap_factor, the factor at least 2.5) are epsilon taken as a length. In
    # the unit where the radius measures 0.4 all three hold in spacings: epsilon 0.16, cells of
    # 1.39 s, a halo of one radius.
    scale = 0.4 / radius
    eps = (radius * scale) ** 2
    grow = {
        "epsilon": eps,
        "epsilon_multiplier": tolerance * scale / eps,      # plane tolerance = epsilon * epsilon_multiplier
        "epsilon_multiplier_average": 0.5 * tolerance * scale / eps,
        "perform_cca": 1.1547 * eps >= s * scale,           # voxel cells below the spacing split every region
        # The required normal agreement tightens towards this distance from a region's centroid;
        # its default 50 is a length, which would cut large surfaces into pieces.
        "max_dist_from_cent": max(float(np.linalg.norm(np.ptp(coords, axis=0))), s) * scale,
        # More seed attempts per chunk: fewer regions missed by chance, so steadier counts.
        "failrate_threshold": 0.99,
        "failrate_window": 256,
    }
    planes = {"epsilon": tolerance, "cluster_epsilon": (2.0 * s) ** 2, "seed": 7}
    if smallest is not None:
        grow["tau"] = planes["min_points"] = smallest
    return s, proposal, {
        "floodseg_scale": scale,
        "floodseg": {"params": grow, "chunking": {"overlap_factor": radius * scale / eps},
                     "merge": {"distance_factor": tolerance * scale / eps}},
        "grower": {k: v for k, v in grow.items() if not k.startswith("failrate")},
        "normals_radius": radius,
        "flatvote": planes,
        "patchweld": {"neighbor_radius": 2.0 * s, "plane_distance_threshold": tolerance},
    }


def heading(text):
    print(f"\n== {text}")


def watched(progress, describe, call, poll=0.05, quiet=1.0):
    """call() while a second thread prints describe(progress) whenever it changes, and at least
    every `quiet` seconds. The modules release the interpreter lock while they compute, so the
    thread can read `progress` meanwhile; a last line shows the state at the end."""
    stop = threading.Event()
    start = time.monotonic()

    def show():
        last, last_time = None, start
        while True:
            stopping = stop.wait(poll)
            line = describe(progress)
            now = time.monotonic()
            if stopping or line != last or now - last_time >= quiet:
                print(f"  progress {now - start:5.2f}s  {line}", flush=True)
                last, last_time = line, now
            if stopping:
                return

    watcher = threading.Thread(target=show, daemon=True)
    watcher.start()
    try:
        return call()
    finally:
        stop.set()
        watcher.join(timeout=5.0)


def floodseg_describer():
    """describe(progress) for floodseg: steps done, then what the chunks are doing."""
    seen = []

    def describe(p):
        line = f"{p.done()}/{p.total()} steps"
        # [] before the run has sized its rows and while a worker writes one: keep the last rows.
        rows = p.chunk_statuses() or seen
        seen[:] = rows
        if not rows:
            return line + " | reading the input"
        if p.done() >= p.total():
            return line + " | done"
        if p.done() >= len(rows):
            return line + " | chunks finished; reconciliation and leftover reassignment"
        # Rows refresh every 25 seed attempts: attempts 0 while a chunk still estimates normals.
        states = {
            "estimating normals": sum(r["phase"] == 0 and r["attempts"] == 0 for r in rows),
            "growing": sum(r["phase"] == 0 and r["attempts"] > 0 for r in rows),
            "attaching leftovers": sum(r["phase"] == 1 for r in rows),
            "finished": sum(r["phase"] == 2 for r in rows),
        }
        line += " | chunks " + ", ".join(f"{name} {n}" for name, n in states.items() if n)
        if states["estimating normals"] < len(rows):
            line += (f" | attempts {sum(r['attempts'] for r in rows)}, regions {sum(r['regions'] for r in rows)}, "
                     f"free points {sum(r['remaining'] for r in rows)}, fail rate up to "
                     f"{max(r['fail_rate'] for r in rows):.2f} of {rows[0]['fail_threshold']:.2f}")
        return line

    return describe


def flatvote_line(p):
    # done() jumps to total() when the run ends, however many points no plane took; the points
    # still active are the ones not assigned, at every report.
    total, left = p.total(), p.active_points_remaining()
    return (f"{p.stage()} | planes {p.planes_found()}, best support {p.current_best_support()} | "
            f"{total - left}/{total} assigned, {left} left")


def features_line(p):
    return f"{p.done()}/{p.total()} points"


def plane_of(points):
    """(unit normal, d) of the least-squares plane n . p + d = 0 of `points`."""
    centroid = points.mean(axis=0, dtype=np.float64)
    _, vectors = np.linalg.eigh(np.cov((points - centroid).T))
    normal = vectors[:, 0]
    return normal, -float(normal @ centroid)


def oriented(normal, d):
    """The plane's normal and offset with the sign that makes the largest component positive,
    so that the same plane always prints the same way."""
    normal = np.asarray(normal, dtype=np.float64)
    if normal[np.argmax(np.abs(normal))] < 0:
        return -normal, -d
    return normal, d


def plane_text(normal, d):
    normal, d = oriented(normal, d)
    # Rounded first, and + 0.0 turns -0.0 into 0.0: a component of -0.0001 prints as +0.000.
    return f"normal ({', '.join(f'{round(c, 3) + 0.0:+.3f}' for c in normal)}), d {d:+.4g}"


def show_regions(coords, labels, regions):
    """Prints the regions (labels below `regions`) and, apart, the leftover clumps after them."""
    in_region = (labels >= 0) & (labels < regions)
    sizes = np.bincount(labels[in_region], minlength=regions)
    order = [k for k in np.argsort(-sizes, kind="stable") if sizes[k] > 0]
    print(f"  {len(order)} region(s) hold {int(in_region.sum()):,} of {len(labels):,} points")
    for k in order[:SHOWN]:
        plane = plane_text(*plane_of(coords[labels == k])) if sizes[k] >= 3 else "too few points for a plane"
        print(f"    region {k}: {int(sizes[k]):,} points, {plane}")
    if len(order) > SHOWN:
        print(f"    ... {len(order) - SHOWN} more, the largest of them {int(sizes[order[SHOWN]]):,} points")
    clumps = labels >= regions
    if clumps.any():
        _, counts = np.unique(labels[clumps], return_counts=True)
        print(f"  leftover clumps (labels from {regions} up, not regions): {len(counts):,} label(s), "
              f"{int(clumps.sum()):,} points, the largest {int(counts.max()):,}")
    if (labels < 0).any():
        print(f"  {int((labels < 0).sum()):,} points unassigned")
    return order


def same_plane(a, b, tolerance):
    """Whether two plane records describe one plane: normals within 5 degrees (either sign) and
    each centroid within `tolerance` of the other plane."""
    na, nb = np.asarray(a["normal"]), np.asarray(b["normal"])
    if abs(float(na @ nb)) < np.cos(np.radians(5.0)):
        return False
    return all(abs(float(n @ np.asarray(c)) + d) <= tolerance
               for n, d, c in ((na, a["d"], b["centroid"]), (nb, b["d"], a["centroid"])))


def show_planes(planes, tolerance):
    """Prints flatvote's planes, one line per distinct plane: the connectivity filter keeps one
    connected part per search, so a plane with gaps is found once per part."""
    groups = []
    for i, plane in enumerate(planes):
        for group in groups:
            if same_plane(planes[group[0]], plane, tolerance):
                group.append(i)
                break
        else:
            groups.append([i])
    print(f"  {len(planes)} planes found, {len(groups)} distinct")
    for group in groups[:SHOWN]:
        first = planes[group[0]]
        parts = f" in {len(group)} parts (planes {', '.join(map(str, group))})" if len(group) > 1 else ""
        print(f"    plane {group[0]}: {sum(planes[i]['size'] for i in group):,} points{parts}, "
              f"{plane_text(first['normal'], first['d'])}")
    if len(groups) > SHOWN:
        print(f"    ... {len(groups) - SHOWN} more")


def read_cloud(path):
    """(float32 rows as stored, origin that was subtracted or None, LAS classes or None, description)."""
    if path is None:
        coords, _ = gridded_room()
        return coords, None, None, "synthetic room, 5 x 4 x 3 m: six faces 5 cm apart, 3 mm noise, 500 loose points"
    if path.lower().endswith(".las"):
        xyz, classes = read_las_records(path)
        coords, origin = to_local_origin(xyz)
        return coords, origin, classes, path
    return read_points(path, keep_invalid=True), None, None, path


def on_all_rows(values, valid, fill):
    """`values` of the valid rows spread back over every row, `fill` in the rows left out."""
    out = np.full((len(valid),) + values.shape[1:], fill, dtype=values.dtype)
    out[valid] = values
    return out


def show_classes(classes, labels, regions, plane_labels):
    """Per LAS class: its points, and the shares in floodseg regions and in flatvote planes."""
    in_region = (labels >= 0) & (labels < regions)
    for c in np.unique(classes):
        mine = classes == c
        print(f"  class {c} ({LAS_CLASSES.get(int(c), 'other')}): {int(mine.sum()):,} points, "
              f"{in_region[mine].mean():.0%} in floodseg regions, "
              f"{(plane_labels[mine] >= 0).mean():.0%} in flatvote planes")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # keep order with the modules' own stage lines
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path", nargs="?", help="a .pcd or .las file (default: a synthetic room)")
    args = parser.parse_args()

    rows, origin, classes, what = read_cloud(args.path)
    # Invalid rows are never a neighbour, yet each counts as a point: a seed attempt that fails, a
    # fresh label, a sample draw. Every call gets the valid rows only.
    valid = np.isfinite(rows).all(axis=1)
    coords = rows[valid]
    if not len(coords):
        sys.exit(f"{what}: no point to segment: " + (f"none of its {len(rows):,} rows has finite coordinates"
                                                    if len(rows) else "the file holds no points"))
    print(f"{what}: {len(coords):,} points, extent {' x '.join(f'{v:.4g}' for v in np.ptp(coords, axis=0))}")
    if not valid.all():
        print(f"  {int((~valid).sum()):,} of {len(rows):,} rows have a NaN or infinite coordinate: left out of "
              f"every call, and -1 in the labels put back on all rows")
    if origin is not None:
        print(f"  moved to a local origin: ({', '.join(f'{v:.2f}' for v in origin)}) subtracted in float64; "
              f"add it back to return to the file's coordinates")

    heading("floodseg.estimate_parameters")
    smallest = max(80, int(ROOM_MIN_SHARE * len(coords))) if args.path is None else None
    s, (epsilon, tau, alpha_deg, est), settings = scan_settings(coords, smallest)
    c = epsilon / s
    print(f"  base spacing s = {s:.4g}; proposal epsilon {epsilon:.4g} = {c:.3g} s, tau {tau}, alpha_deg {alpha_deg:.3g}")
    print(f"  read as lengths: search radius {np.sqrt(epsilon):.4g}, plane tolerance {3 * epsilon:.4g} "
          f"({3 * c:.3g} s), voxel cell {1.1547 * epsilon:.4g}")
    print(f"  used here: search radius {RADIUS_SPACINGS:g} s = {settings['normals_radius']:.4g}, plane tolerance "
          f"{TOLERANCE_SPACINGS:g} s = {settings['flatvote']['epsilon']:.4g}; floodseg gets the coordinates "
          f"x {settings['floodseg_scale']:.4g}")
    print("  smallest surface: " + (f"{smallest:,} points, 2 % of the room" if smallest else
                                    "floodseg's tau 80 and flatvote's min_points 100, their defaults"))

    heading("floodseg.segment_planar_regions")
    scaled = coords * np.float32(settings["floodseg_scale"])
    progress = floodseg.Progress()
    labels, info = watched(progress, floodseg_describer(),
                           lambda: floodseg.segment_planar_regions(scaled, progress=progress, **settings["floodseg"]))
    regions = info["num_regions_post_merge"]
    print(f"  {regions} region(s) after reconciliation ({info['num_regions_pre_merge']} found in "
          f"{info['num_chunks']} chunk(s)), {info['elapsed_seconds']:.2f}s")
    order = show_regions(coords, labels, regions)
    if not valid.all():
        all_labels = on_all_rows(labels, valid, -1)
        print(f"  labels on all {len(all_labels):,} rows, in their stored order: {int((all_labels < 0).sum()):,} at -1")

    heading("floodseg.SeededGrower")
    grower = floodseg.SeededGrower(scaled, params=settings["grower"])
    if order:
        # Grown again from the point of the largest region nearest its centroid.
        members = np.flatnonzero(labels == order[0])
        seed = int(members[np.argmin(np.linalg.norm(coords[members] - coords[members].mean(axis=0), axis=1))])
        grown_members, grown = grower.grow(seed)
        shared = np.intersect1d(grown_members, members).size
        print(f"  grow({seed}), a point of region {order[0]}: {grown['num_points']:,} points, "
              f"accepted {grown['accepted']}; {shared:,} of them in region {order[0]}")
    else:
        print("  no region to grow a seed from")

    heading("features.compute_pcd_features (normals for flatvote)")
    radius = settings["normals_radius"]
    voxel_hash = features.compute_voxel_hash(coords, 1.0 / radius)
    progress = features.Progress()
    eigenvalues, normals = watched(progress, features_line,
                                   lambda: features.compute_pcd_features(radius, radius, coords, voxel_hash, progress))
    total = eigenvalues.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        flat = np.where(total > 0, eigenvalues[:, 0] / total, 1.0)
    print(f"  radius {radius:.4g}: {len(voxel_hash):,} occupied voxels; {(flat < 0.01).mean():.0%} of the points "
          f"have a flat neighbourhood, {(total == 0).mean():.0%} no neighbour")

    heading("flatvote.segment_planes")
    progress = flatvote.Progress()
    plane_labels, plane_info = watched(progress, flatvote_line, lambda: flatvote.segment_planes(
        coords, normals, "use_provided", settings["flatvote"], progress))
    print(f"  {plane_info['num_unassigned']:,} points unassigned, {plane_info['elapsed_seconds']:.2f}s")
    show_planes(plane_info["planes"], settings["flatvote"]["epsilon"])

    if classes is not None:
        heading("what the file's classes hold")
        show_classes(classes[valid], labels, regions, plane_labels)

    heading("patchweld input: floodseg in 3 x 3 chunks, without reconciliation")
    # Without reconciliation a surface that spans several chunks stays cut into pieces.
    pieces, _ = floodseg.segment_planar_regions(
        scaled, params=dict(settings["floodseg"]["params"], global_reassign_enabled=False),
        chunking=dict(settings["floodseg"]["chunking"], mode="explicit", chunk_x=3, chunk_y=3),
        merge={"enabled": False})

    heading("patchweld.merge_planar_regions")
    progress = patchweld.Progress()
    merged, stats = watched(progress, lambda p: f"{p.stage()} | {p.done()}/{p.total()} stages",
                            lambda: patchweld.merge_planar_regions(coords, pieces, settings["patchweld"], progress))
    print(f"  {stats['num_input_regions']} pieces -> {stats['num_output_regions']} region(s) "
          f"({stats['num_merge_candidates']} merge candidates among {stats['num_adjacency_pairs']} touching pairs)")


if __name__ == "__main__":
    main()
