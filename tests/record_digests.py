"""Result digests of every entry point on fixed synthetic scenes.

Each case runs one or more calls and hashes what they return: the raw bytes of
every array with its dtype and shape, the repr of every info/stats dict
without its timing keys, what the call printed to standard output (captured at
file-descriptor level, the seconds of the timing line masked) and the final
state of the progress object. Every part gets its own sha256, so a mismatch
names the call and the output that changed.

    python tests/record_digests.py OUT.json

records the digests of the modules that are importable (PYTHONPATH) into
OUT.json; test_result_digests.py recomputes them and compares with
tests/data/result_digests.json.

    python tests/record_digests.py --dump CASE DIR

writes what one case's parts are made of into DIR, one text file a part
(arrays one row a line, floats as exact reprs): two such folders, from the
build under test and from one that matches the recorded digests, compare with
`diff -r` and show what changed.
"""

import ctypes
import functools
import hashlib
import json
import os
import re
import sys
import tempfile
import time

import numpy as np

import features
import flatvote
import floodseg
import patchweld
from clouds import grid

# Keys whose values are clock readings.
TIMING_KEYS = ("elapsed_seconds", "estimate_seconds")
TIMING_LINE = re.compile(r"^(\[(?:floodseg|flatvote)\] (?:Stage 6/6: done|Done) in ).*(s)$")

_libc = ctypes.CDLL(None)


# ---- digests -----------------------------------------------------------------

class Digest:
    """Named parts, each a sha256 over what was fed to it; with `dump_dir`,
    each part's contents are also written as text to DIR/PART.txt."""

    def __init__(self, dump_dir=None):
        self._parts = {}
        self._dump_dir = dump_dir

    def _dump(self, name, text):
        if self._dump_dir is not None:
            with open(os.path.join(self._dump_dir, name.replace(os.sep, "_") + ".txt"), "a") as f:
                f.write(text)

    def _part(self, name):
        if name not in self._parts:
            self._parts[name] = hashlib.sha256()
        return self._parts[name]

    def array(self, name, a):
        a = np.ascontiguousarray(a)
        h = self._part(name)
        h.update(f"{a.dtype.str}{a.shape};".encode())
        h.update(a.tobytes())
        if self._dump_dir is not None:
            rows = a.reshape(len(a), -1) if a.ndim > 0 else a.reshape(1, 1)
            self._dump(name, f"{a.dtype.str}{a.shape}\n" +
                       "".join(" ".join(map(repr, row)) + "\n" for row in rows.tolist()))

    def text(self, name, s):
        h = self._part(name)
        h.update(s.encode("utf-8"))
        h.update(b"\0")
        self._dump(name, s + "\n")

    def info(self, name, d):
        self.text(name, repr({k: v for k, v in d.items() if k not in TIMING_KEYS}))

    def lines(self, name, lines):
        self.text(name, "\n".join(lines))

    def hexdigests(self):
        return {name: h.hexdigest() for name, h in self._parts.items()}


class CapturedStdout:
    """Redirects file descriptor 1 into a temporary file; `lines` holds what
    was written, with the timing line's seconds masked."""

    def __enter__(self):
        sys.stdout.flush()
        _libc.fflush(None)
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc):
        _libc.fflush(None)
        sys.stdout.flush()
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        text = self._file.read().decode("utf-8", "replace")
        self._file.close()
        self.lines = [TIMING_LINE.sub(r"\1#\2", line) for line in text.splitlines()]
        return False


def floodseg_lines(lines):
    """The chunk workers print their lines in whatever order they get the
    output lock (a Stage 3 line's count is taken before the lock), so the
    lines between the Stage 2 and Stage 4 lines are compared as a sorted list."""
    start = next((i + 1 for i, line in enumerate(lines) if line.startswith("[floodseg] Stage 2/6")), len(lines))
    end = next((i for i, line in enumerate(lines) if line.startswith("[floodseg] Stage 4/6")), len(lines))
    return lines[:start] + sorted(lines[start:end]) + lines[end:]


def floodseg_progress_state(p):
    return repr((p.done(), p.total(), p.cancelled(), p.chunk_statuses()))


def flatvote_progress_state(p):
    return repr((p.done(), p.total(), p.cancelled(), p.stage(), p.planes_found(), p.active_points_remaining(),
                 p.current_best_support()))


def patchweld_progress_state(p):
    return repr((p.done(), p.total(), p.cancelled(), p.stage()))


def features_progress_state(p):
    return repr((p.done(), p.total(), p.cancelled()))


# ---- scenes ------------------------------------------------------------------

# (axis, side) of the six faces of an axis-aligned box; side 1 is the upper face.
BOX_FACES = [(2, 0), (2, 1), (0, 0), (0, 1), (1, 0), (1, 1)]

FACE, CLUTTER, DUPLICATE, NONFINITE = 0, 1, 2, 3


class Scene:
    def __init__(self, coords, normals, kind):
        self.coords = coords
        self.normals = normals
        self.kind = kind

    @property
    def n(self):
        return self.coords.shape[0]


def box_faces(rng, lo, hi, density, noise, faces=BOX_FACES):
    """Points on faces of the box [lo, hi], about `density` per square unit,
    with Gaussian noise across each face, and the face normals."""
    lo = np.asarray(lo, np.float64)
    hi = np.asarray(hi, np.float64)
    pts, nrm = [], []
    for axis, side in faces:
        others = [a for a in range(3) if a != axis]
        area = np.prod(hi[others] - lo[others])
        n = max(8, int(round(density * area)))
        p = lo + rng.random_sample((n, 3)) * (hi - lo)
        p[:, axis] = (hi if side else lo)[axis] + rng.normal(0.0, noise, n)
        v = np.zeros((n, 3))
        v[:, axis] = 1.0 if side else -1.0
        pts.append(p)
        nrm.append(v)
    return np.concatenate(pts), np.concatenate(nrm)


NONFINITE_ROWS = [(np.nan, np.nan, np.nan), (np.inf, None, None), (None, -np.inf, None), (None, None, np.nan),
                  (np.inf, -np.inf, np.nan), (None, np.inf, None)]
# An infinite coordinate stretches the chunk grid's bounding box to one cell.
NAN_ROWS = [(np.nan, np.nan, np.nan), (None, np.nan, None), (np.nan, None, np.nan)]


def room_scene(seed, size, density, noise, boxes=0, clutter=0, duplicates=0, nonfinite=0, patterns=NONFINITE_ROWS):
    """A room (six walls), boxes standing on its floor (five faces each) and
    uniform clutter, with provided normals that are noisy and partly flipped;
    then exact duplicate rows, a shuffle, and rows made non-finite by the
    `patterns` (None keeps the coordinate)."""
    rng = np.random.RandomState(seed)
    size = np.asarray(size, np.float64)
    pts, nrm = box_faces(rng, np.zeros(3), size, density, noise)
    parts_p, parts_n = [pts], [nrm]
    for _ in range(boxes):
        dims = rng.uniform(0.25, 0.6, 3) * size.min()
        corner = np.array([rng.uniform(0.1, size[0] - dims[0] - 0.1), rng.uniform(0.1, size[1] - dims[1] - 0.1), 0.0])
        p, v = box_faces(rng, corner, corner + dims, density, noise, faces=BOX_FACES[1:])
        parts_p.append(p)
        parts_n.append(v)
    pts = np.concatenate(parts_p)
    nrm = np.concatenate(parts_n)
    kind = np.full(pts.shape[0], FACE)

    cp = rng.random_sample((clutter, 3)) * size
    cn = rng.normal(size=(clutter, 3))
    pts = np.concatenate([pts, cp])
    nrm = np.concatenate([nrm, cn])
    kind = np.concatenate([kind, np.full(clutter, CLUTTER)])

    nrm = nrm + rng.normal(0.0, 0.05, nrm.shape)
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
    nrm[rng.random_sample(nrm.shape[0]) < 0.2] *= -1.0

    dup = rng.randint(0, pts.shape[0], duplicates)
    pts = np.concatenate([pts, pts[dup]])
    nrm = np.concatenate([nrm, nrm[dup]])
    kind = np.concatenate([kind, np.full(duplicates, DUPLICATE)])

    order = rng.permutation(pts.shape[0])
    pts, nrm, kind = pts[order].astype(np.float32), nrm[order].astype(np.float32), kind[order]

    bad = rng.choice(pts.shape[0], nonfinite, replace=False)
    for k, row in enumerate(bad):
        for axis, value in enumerate(patterns[k % len(patterns)]):
            if value is not None:
                pts[row, axis] = value
        kind[row] = NONFINITE
    return Scene(pts, nrm, kind)


def plane_scene(nx, ny, spacing, z, seed):
    """An exact grid on the plane z = `z`, rows shuffled, normals (0, 0, 1)."""
    pts = grid(nx, ny, spacing, z=z, dtype=None)
    pts = pts[np.random.RandomState(seed).permutation(pts.shape[0])].astype(np.float32)
    nrm = np.tile(np.float32([0.0, 0.0, 1.0]), (pts.shape[0], 1))
    return Scene(pts, nrm, np.full(pts.shape[0], FACE))


SCENES = {
    # A few hundred points.
    "room_s": lambda: room_scene(1, (2.0, 1.6, 1.2), 40.0, 0.004, clutter=60, duplicates=25, nonfinite=6),
    # room_s and room_m with NaN rows only, so that their chunk grids have several cells.
    "room_s_nan": lambda: room_scene(1, (2.0, 1.6, 1.2), 40.0, 0.004, clutter=60, duplicates=25, nonfinite=6,
                                     patterns=NAN_ROWS),
    # About 9k points with two boxes.
    "room_m": lambda: room_scene(2, (2.0, 1.6, 1.2), 480.0, 0.004, boxes=2, clutter=500, duplicates=150,
                                 nonfinite=25),
    # About 50k points with three boxes.
    "room_l": lambda: room_scene(3, (2.0, 1.6, 1.2), 2400.0, 0.003, boxes=3, clutter=2000, duplicates=500,
                                 nonfinite=40),
    "room_m_nan": lambda: room_scene(2, (2.0, 1.6, 1.2), 480.0, 0.004, boxes=2, clutter=500, duplicates=150,
                                     nonfinite=25, patterns=NAN_ROWS),
    # A large, sparse, noisier room.
    "sparse": lambda: room_scene(4, (4.0, 3.0, 2.5), 22.0, 0.01, boxes=1, clutter=200, duplicates=20, nonfinite=4),
    # A small box sampled densely.
    "dense": lambda: room_scene(5, (0.5, 0.4, 0.3), 10000.0, 0.001, clutter=100, duplicates=300, nonfinite=5),
    "plane_40x50": lambda: plane_scene(40, 50, 0.02, 0.5, 6),
    "plane_60x60": lambda: plane_scene(60, 60, 0.02, -0.25, 7),
}


@functools.lru_cache(maxsize=None)
def scene(name):
    return SCENES[name]()


def pick_rows(s, seed, faces, others=True):
    """Deterministic rows of `s`: `faces` face points plus, when `others`, one
    clutter point, one duplicate and one non-finite row where the scene has them."""
    rng = np.random.RandomState(seed)
    rows = list(rng.choice(np.flatnonzero(s.kind == FACE), faces, replace=False))
    if others:
        for k in (CLUTTER, DUPLICATE, NONFINITE):
            candidates = np.flatnonzero(s.kind == k)
            if candidates.size:
                rows.append(rng.choice(candidates))
    return [int(r) for r in rows]


def tile_labels(s, tile, seed):
    """An over-segmentation: one label per cubic tile of edge `tile` (a tile
    spanning a corner holds points of several planes), label values sparse
    and unordered; clutter and a random 4% unlabelled (-1); the non-finite
    rows share one label."""
    rng = np.random.RandomState(seed)
    c = s.coords.astype(np.float64)
    finite = np.isfinite(c).all(axis=1)
    keys = np.floor(c[finite] / tile).astype(np.int64) + 1000
    flat = (keys[:, 0] * 4096 + keys[:, 1]) * 4096 + keys[:, 2]
    _, inverse = np.unique(flat, return_inverse=True)
    inverse = inverse.ravel()
    values = rng.permutation(inverse.max() + 1) * 3 + 1
    labels = np.full(s.n, 40000, np.int64)
    labels[finite] = values[inverse]
    labels[s.kind == CLUTTER] = -1
    labels[rng.random_sample(s.n) < 0.04] = -1
    return labels.astype(np.int32)


def float32(v):
    return float(np.float32(v))


def inverse_size(voxel_size):
    """The float32 quotient 1 / voxel_size, as the radius search forms it."""
    return float(np.float32(1.0) / np.float32(voxel_size))


# ---- cases -------------------------------------------------------------------

# name -> (function(Digest), large): large marks the cases on the biggest scene.
CASES = {}
# name -> the call a case makes and the scene it makes it on, for messages.
ABOUT = {}


def case(name, run, entry, scene_name, large=False):
    assert name not in CASES, name
    CASES[name] = (run, large)
    ABOUT[name] = f"{entry} on scene {scene_name!r}"


def grower_case(scene_name, mode, params, seed):
    def run(d):
        s = scene(scene_name)
        normals = s.normals if mode != "compute" else None
        with CapturedStdout() as out:
            grower = floodseg.SeededGrower(s.coords, normals, normal_mode=mode, params=params)
        d.lines("construct.stdout", out.lines)
        for row in pick_rows(s, seed, 8):
            with CapturedStdout() as out:
                indices, info = grower.grow(row)
            d.array(f"grow[{row}].indices", indices)
            d.info(f"grow[{row}].info", info)
            d.lines(f"grow[{row}].stdout", out.lines)
    return run


for _name, _scene, _mode, _params, _seed, _large in [
    ("room_m.compute.defaults", "room_m", "compute", {}, 10, False),
    ("room_m.compute.coarse", "room_m", "compute",
     {"epsilon": 0.05, "tau": 30, "seed_min_neighbors": 6, "alpha_deg": 20.0}, 11, False),
    ("room_m.provided.oriented", "room_m", "use_provided", {"oriented_normals": True, "alpha_deg": 15.0}, 12, False),
    ("room_m.compute.no_cca_refits", "room_m", "compute",
     {"perform_cca": False, "first_refit": 0, "refit_multiplier": 1.5, "max_dist_from_cent": 0.8}, 13, False),
    ("room_s.provided.no_cca_approx", "room_s", "use_existing",
     {"epsilon": 0.1, "perform_cca": False, "tau": 5, "search_radius_approx": 0.5, "epsilon_multiplier": 1.0}, 14,
     False),
    ("room_s.provided.ungated_approx", "room_s", "use_existing",
     {"epsilon": 0.1, "enable_seed_gating": False, "tau": 5, "search_radius_approx": 0.5, "epsilon_multiplier": 1.0},
     14, False),
    ("sparse.compute.wide", "sparse", "compute", {"epsilon": 0.15, "tau": 20}, 15, False),
    ("sparse.compute.wider", "sparse", "compute", {"epsilon": 0.2, "tau": 10}, 15, False),
    ("room_l.compute.defaults", "room_l", "compute", {}, 16, True),
]:
    case(f"floodseg.grower.{_name}", grower_case(_scene, _mode, _params, _seed),
         f"floodseg.SeededGrower (normal_mode {_mode!r}) and its grow", _scene, _large)


def estimate_case(coords_of, sample_size, seed):
    def run(d):
        coords = coords_of()
        with CapturedStdout() as out:
            eps, tau, alpha, info = floodseg.estimate_parameters(coords, sample_size=sample_size, seed=seed)
        d.text("result", repr((eps, tau, alpha)))
        d.info("info", info)
        d.lines("stdout", out.lines)
    return run


def identical_points():
    """Twelve copies of one point and a few others close by."""
    p = np.tile(np.float32([0.3, -0.2, 1.1]), (12, 1))
    q = np.float32([[0.3, -0.2, 1.15], [0.31, -0.2, 1.1], [0.3, -0.19, 1.1]])
    return np.concatenate([p, q])


for _name, _coords_of, _sample, _seed, _large in [
    ("room_m.s500.seed0", lambda: scene("room_m").coords, 500, 0, False),
    ("room_m.all.seed3", lambda: scene("room_m").coords, 50000, 3, False),
    ("room_m.s40.seedmax", lambda: scene("room_m").coords, 40, 2**32 - 1, False),
    ("room_s.s0.seed9", lambda: scene("room_s").coords, 0, 9, False),
    ("sparse.s300.seed1", lambda: scene("sparse").coords, 300, 1, False),
    ("dense.s2000.seed2", lambda: scene("dense").coords, 2000, 2, False),
    ("identical.all.seed0", identical_points, 100, 0, False),
    ("tiny.all.seed0", lambda: scene("room_s").coords[:5], 50000, 0, False),
    ("empty", lambda: np.zeros((0, 3), np.float32), 50000, 0, False),
    ("room_l.s5000.seed4", lambda: scene("room_l").coords, 5000, 4, True),
]:
    case(f"floodseg.estimate.{_name}", estimate_case(_coords_of, _sample, _seed), "floodseg.estimate_parameters",
         _name.split(".")[0], _large)


def record_labelled_run(d, module, call, info_name, progress_state, stdout_lines=None):
    """Runs call(progress) with a fresh Progress of `module` whose cancel request
    the run's reset must clear, then records the labels, the info dict, the
    printed lines (through `stdout_lines` when given) and the progress state."""
    p = module.Progress()
    p.request_cancel()  # cleared by the run's reset
    with CapturedStdout() as out:
        labels, info = call(p)
    d.array("labels", labels)
    d.info(info_name, info)
    d.lines("stdout", out.lines if stdout_lines is None else stdout_lines(out.lines))
    d.text("progress", progress_state(p))


def segment_case(scene_name, mode, params, chunking, merge):
    """segment_planar_regions on inputs whose result does not depend on the
    workers' random seeds: one exact plane that the first region covers
    whatever its seed, or a tau above every chunk's size."""
    def run(d):
        s = scene(scene_name)
        normals = s.normals if mode != "compute" else None
        record_labelled_run(d, floodseg, lambda p: floodseg.segment_planar_regions(
            s.coords, normals, normal_mode=mode, params=params, chunking=chunking, merge=merge, progress=p),
            "info", floodseg_progress_state, floodseg_lines)
    return run


UNGATED = {"enable_seed_gating": False}
HUGE_TAU = {"tau": 10**9, "enable_seed_gating": False}
for _name, _scene, _mode, _params, _chunking, _merge in [
    ("plane.compute.unchunked", "plane_40x50", "compute", UNGATED, {"enabled": False}, {}),
    ("plane.provided.2x2", "plane_60x60", "use_provided", UNGATED,
     {"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 1}, {}),
    ("plane.compute.3x1.no_merge", "plane_60x60", "compute", dict(UNGATED, local_reassign_enabled=False),
     {"mode": "explicit", "chunk_x": 3, "chunk_y": 1, "chunk_z": 1, "overlap_factor": 4.0}, {"enabled": False}),
    ("room_s.huge_tau.compute.2x1", "room_s_nan", "compute", HUGE_TAU,
     {"mode": "explicit", "chunk_x": 2, "chunk_y": 1, "chunk_z": 1}, {}),
    ("room_m.huge_tau.provided.auto", "room_m_nan", "use_provided", dict(HUGE_TAU, failrate_window=8),
     {"target_points_per_chunk": 3000}, {"angle_deg": 20.0}),
    ("room_s.huge_tau.no_reassign", "room_s", "compute",
     dict(HUGE_TAU, local_reassign_enabled=False, refine_unassigned=False), {"enabled": False}, {}),
]:
    case(f"floodseg.segment.{_name}", segment_case(_scene, _mode, _params, _chunking, _merge),
         f"floodseg.segment_planar_regions (normal_mode {_mode!r})", _scene)


def flatvote_case(scene_name, mode, params):
    def run(d):
        s = scene(scene_name)
        normals = s.normals if mode != "compute" else None
        record_labelled_run(d, flatvote, lambda p: flatvote.segment_planes(s.coords, normals, mode, params, p),
                            "info", flatvote_progress_state)
    return run


for _name, _scene, _mode, _params, _large in [
    ("room_s.compute", "room_s", "compute", {"epsilon": 0.06, "min_points": 25}, False),
    ("room_m.compute", "room_m", "compute", {"epsilon": 0.03, "min_points": 200}, False),
    ("room_m.provided.tight", "room_m", "use_provided",
     {"epsilon": 0.015, "min_points": 150, "seed": 11, "cluster_epsilon": 0.01, "normal_threshold_deg": 15.0},
     False),
    ("room_m.compute.short_searches", "room_m", "compute",
     {"min_points": 80, "probability": 0.3, "max_iterations_per_plane": 150, "seed": 5}, False),
    ("sparse.compute", "sparse", "compute", {"epsilon": 0.06, "min_points": 40, "seed": 2}, False),
    ("dense.provided", "dense", "use_existing", {"epsilon": 0.004, "min_points": 300, "seed": 3}, False),
    ("room_l.compute", "room_l", "compute", {"min_points": 500, "seed": 1}, True),
]:
    case(f"flatvote.{_name}", flatvote_case(_scene, _mode, _params),
         f"flatvote.segment_planes (normal_mode {_mode!r})", _scene, _large)


def patchweld_case(scene_name, tile, params):
    def run(d):
        s = scene(scene_name)
        labels_in = tile_labels(s, tile, 20)
        record_labelled_run(d, patchweld, lambda p: patchweld.merge_planar_regions(s.coords, labels_in, params, p),
                            "stats", patchweld_progress_state)
    return run


for _name, _scene, _tile, _params, _large in [
    ("room_s.t05.defaults", "room_s", 0.5, {"min_region_size": 3, "min_contact_points": 1, "neighbor_radius": 0.25},
     False),
    ("room_m.t03.defaults", "room_m", 0.3, {}, False),
    ("room_m.t03.wide", "room_m", 0.3, {"neighbor_radius": 0.1, "normal_angle_deg": 20.0,
                                        "plane_distance_threshold": 0.05}, False),
    ("room_m.t02.loose", "room_m", 0.2, {"min_contact_points": 1, "min_region_size": 5, "planarity_threshold": 0.9},
     False),
    ("room_m.t015.short_reach", "room_m", 0.15, {"neighbor_radius": 0.02, "normal_angle_deg": 90.0}, False),
    ("dense.t01.defaults", "dense", 0.1, {"neighbor_radius": 0.01}, False),
    ("room_l.t03.defaults", "room_l", 0.3, {}, True),
]:
    case(f"patchweld.{_name}", patchweld_case(_scene, _tile, _params), "patchweld.merge_planar_regions", _scene,
         _large)


def voxel_hash_case(d):
    for scene_name in ("room_s", "room_m", "sparse", "dense"):
        coords = scene(scene_name).coords
        for inv_s in (inverse_size(0.05), inverse_size(0.013), 1.0, 0.0, -3.0):
            with CapturedStdout() as out:
                n = len(features.compute_voxel_hash(coords, inv_s))
            d.text(f"{scene_name}.len", f"{inv_s!r}:{n}")
            d.lines(f"{scene_name}.stdout", out.lines)
    rng = np.random.RandomState(30)
    xyz = np.concatenate([rng.normal(0.0, 50.0, (40, 3)), [[np.nan, 0.0, 1.0], [np.inf, -np.inf, 0.0]]])
    keys = [features.voxel_key(float32(x), float32(y), float32(z), inv) for x, y, z in xyz
            for inv in (1.0, 10.0, inverse_size(0.07))]
    d.text("voxel_key", repr(keys))


case("features.voxel_hash", voxel_hash_case, "features.compute_voxel_hash and voxel_key",
     "room_s, room_m, sparse and dense")


def neighbors_case(scene_name, voxel_size, radii, hash_voxel_size=None):
    def run(d):
        s = scene(scene_name)
        vh = features.compute_voxel_hash(s.coords, inverse_size(hash_voxel_size or voxel_size))
        rng = np.random.RandomState(31)
        finite = s.coords[np.isfinite(s.coords).all(axis=1)]
        lo, hi = finite.min(axis=0), finite.max(axis=0)
        queries = [s.coords[r] for r in pick_rows(s, 32, 150)]
        queries += list((lo + rng.random_sample((80, 3)) * (hi - lo)).astype(np.float32))
        queries += list((lo - 0.2 + rng.random_sample((20, 3)) * 0.3).astype(np.float32))
        for radius in radii:
            with CapturedStdout() as out:
                for k, q in enumerate(queries):
                    q = q.reshape(1, 3) if k % 2 else q
                    d.array(f"r={radius}.rows", features.get_neighbor_inds_radius(radius, q, voxel_size, vh,
                                                                                   s.coords))
            d.lines(f"r={radius}.stdout", out.lines)
    return run


for _name, _scene, _voxel, _radii, _hash_voxel in [
    ("room_m.v005", "room_m", 0.05, (0.02, 0.05, 0.13, 0.6), None),
    ("room_s.v02", "room_s", 0.2, (0.05, 0.3, 1.5), None),
    ("dense.v001", "dense", 0.01, (0.004, 0.03, 0.12), None),
    ("room_m.v007.grid_mismatch", "room_m", 0.07, (0.05, 0.2), 0.05),
]:
    case(f"features.neighbors.{_name}", neighbors_case(_scene, _voxel, _radii, _hash_voxel),
         "features.get_neighbor_inds_radius", _scene)


def pcd_case(scene_name, radius, voxel_size, hash_voxel_size=None):
    def run(d):
        s = scene(scene_name)
        vh = features.compute_voxel_hash(s.coords, inverse_size(hash_voxel_size or voxel_size))
        p = features.Progress()
        p.request_cancel()  # cleared by the run's reset
        with CapturedStdout() as out:
            eigenvalues, normals = features.compute_pcd_features(radius, voxel_size, s.coords, vh, p)
        d.array("eigenvalues", eigenvalues)
        d.array("normals", normals)
        d.lines("stdout", out.lines)
        d.text("progress", features_progress_state(p))
    return run


for _name, _scene, _radius, _voxel, _hash_voxel, _large in [
    ("room_m.r004.v005", "room_m", 0.04, 0.05, None, False),
    ("room_m.r02.v005", "room_m", 0.2, 0.05, None, False),
    ("room_m.r01.v002", "room_m", 0.1, 0.02, None, False),
    ("room_s.r03.v01", "room_s", 0.3, 0.1, None, False),
    ("room_s.r0.v01", "room_s", 0.0, 0.1, None, False),
    ("sparse.r025.v03.grid_mismatch", "sparse", 0.25, 0.3, 0.2, False),
    ("dense.r002.v001", "dense", 0.02, 0.01, None, False),
    ("room_l.r005.v005", "room_l", 0.05, 0.05, None, True),
]:
    case(f"features.pcd.{_name}", pcd_case(_scene, _radius, _voxel, _hash_voxel), "features.compute_pcd_features",
         _scene, _large)


# ---- recording ---------------------------------------------------------------

def compute(name, dump_dir=None):
    run, _ = CASES[name]
    d = Digest(dump_dir)
    run(d)
    return d.hexdigests()


def dump(name, out_dir):
    """Writes the parts of case `name` as text files into `out_dir`."""
    os.makedirs(out_dir, exist_ok=True)
    for entry in os.listdir(out_dir):
        if entry.endswith(".txt"):
            os.remove(os.path.join(out_dir, entry))
    compute(name, out_dir)


def main(argv):
    if len(argv) == 4 and argv[1] == "--dump":
        if argv[2] not in CASES:
            print(f"{argv[0]}: no case {argv[2]!r}", file=sys.stderr)
            return 2
        dump(argv[2], argv[3])
        return 0
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUT.json | --dump CASE DIR", file=sys.stderr)
        return 2
    digests = {}
    for name in CASES:
        t0 = time.monotonic()
        digests[name] = compute(name)
        print(f"{name}: {len(digests[name])} parts, {time.monotonic() - t0:.2f}s", file=sys.stderr)
    with open(argv[1], "w") as f:
        json.dump(digests, f, indent=1, sort_keys=True)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
