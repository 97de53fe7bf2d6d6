"""The advice of docs/parameters.md, run on the real scans of the scans folder
(shared/data beside the checkout) in metres, in feet (autzen) and in millimetres
(scans scaled by 1000), and the main example on its own room and on the scans.

The helpers the reference defines (scan_settings, scan_normals, floodseg_settings,
on_all_rows) are taken from its code blocks, so the tests run the advice as printed. A test whose scan is absent
is skipped with a message. flatvote is repeatable, so its figures are checked as
the reference quotes them; floodseg's counts change from run to run and are
checked only against bounds wider than the ranges of many runs.
"""

import ast
import functools
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import features
import flatvote
import floodseg
import patchweld

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT.parent / "shared" / "data"
sys.path.insert(0, str(ROOT / "examples"))
from cloud_io import read_las_records, read_points, to_local_origin  # noqa: E402
from test_doc_snippets import python_blocks  # noqa: E402

ROOM = "room_scan1.pcd"
LMS = "table_scene_lms400.pcd"
MUG = "table_scene_mug_stereo_textured.pcd"
TUTORIAL = "region_growing_tutorial.pcd"
IGN = "870000_6618000.subset.50mx100m.las"
AUTZEN = "autzen_trim.las"
GROUND = 2  # the LAS class of ground points

scans = pytest.mark.scans


def quietly(fn, *args, **kwargs):
    """fn(*args, **kwargs) with file descriptor 1 pointed at /dev/null, so the stage lines stay
    out of the test log."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        return fn(*args, **kwargs)
    finally:
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)


@functools.lru_cache(maxsize=None)
def _points(name, scale, keep_invalid=False):
    path = DATA / name
    if not path.exists():
        return None
    return read_points(path, keep_invalid) * np.float32(scale)


def points(name, scale=1.0, keep_invalid=False):
    """The scan's points; with `keep_invalid` its rows as stored, NaN rows included."""
    cloud = _points(name, scale, keep_invalid)
    if cloud is None:
        pytest.skip(f"{name} is not in {DATA}")
    return cloud


@functools.lru_cache(maxsize=None)
def _las(name):
    path = DATA / name
    return read_las_records(path) if path.exists() else None


def las(name):
    """(float64 file coordinates, classes) of a LAS scan."""
    records = _las(name)
    if records is None:
        pytest.skip(f"{name} is not in {DATA}")
    return records


@pytest.fixture(scope="module")
def advice():
    """The helpers of the reference, defined from its own code blocks."""
    wanted = {"scan_settings", "scan_normals", "floodseg_settings", "on_all_rows"}
    namespace = {"np": np, "floodseg": floodseg, "flatvote": flatvote, "features": features,
                 "patchweld": patchweld}
    for line, source in python_blocks((ROOT / "docs" / "parameters.md").read_text()):
        for node in ast.parse(source).body:
            if isinstance(node, ast.FunctionDef) and node.name in wanted:
                exec(compile(ast.Module([node], []), f"docs/parameters.md:{line}", "exec"), namespace)
                wanted.discard(node.name)
    assert not wanted, f"the reference no longer defines {sorted(wanted)}"
    return namespace


@functools.lru_cache(maxsize=None)
def _planes(name, scale, settings_fn, normals_fn):
    cloud = _points(name, scale)
    settings = settings_fn(cloud)
    normals = normals_fn(cloud, settings["normals_radius"])
    return quietly(flatvote.segment_planes, cloud, normals, "use_provided", settings["flatvote"])


def spacing_planes(advice, name, scale=1.0):
    """flatvote's labels and info on a scan with the reference's settings (computed once)."""
    points(name, scale)
    return _planes(name, scale, advice["scan_settings"], advice["scan_normals"])


def segment(advice, cloud, **changes):
    """floodseg on a scan with the reference's settings, the coordinates scaled as they say;
    `changes` update its params."""
    settings = advice["scan_settings"](cloud)
    kwargs = settings["floodseg"]
    kwargs["params"].update(changes)
    return quietly(floodseg.segment_planar_regions, cloud * settings["floodseg_scale"], **kwargs)


def leftover_labels(labels, info):
    return len(np.unique(labels[labels >= info["num_regions_post_merge"]]))


def region_sizes(labels, info):
    """Sizes of the regions (labels below num_regions_post_merge), largest first."""
    regions = info["num_regions_post_merge"]
    kept = labels[(labels >= 0) & (labels < regions)]
    return np.sort(np.bincount(kept, minlength=regions))[::-1]


# scan, scale, base spacing and proposal multiplier c as the reference quotes them.
@scans
@pytest.mark.parametrize("name, scale, spacing, c", [
    (ROOM, 1.0, 0.0379, 1.0),
    (ROOM, 1000.0, 37.9, 10.0),
    (LMS, 1.0, 0.00367, 1.0),
    (LMS, 1000.0, 3.67, 4.0),
    (MUG, 1.0, 0.00198, 1.0),
    (TUTORIAL, 1.0, 14.7, 10.0),
    (IGN, 1.0, 0.528, 1.0),
    (AUTZEN, 1.0, 3.10, 3.0),
])
def test_spacing_and_kept_multiplier_are_as_documented(name, scale, spacing, c):
    epsilon, _, _, est = floodseg.estimate_parameters(points(name, scale), sample_size=5000, seed=1)
    s = est["base_spacing"]
    assert s == pytest.approx(spacing, rel=0.01)
    assert epsilon / s == pytest.approx(c, rel=1e-6)


@scans
def test_proposal_tolerance_on_feet_and_tutorial_is_as_documented():
    for name, tolerance in ((AUTZEN, 27.9), (TUTORIAL, 442.0)):
        epsilon, *_ = floodseg.estimate_parameters(points(name), sample_size=5000, seed=1)
        assert 3 * epsilon == pytest.approx(tolerance, rel=0.005), name


@scans
def test_tutorial_grower_accepts_a_region_only_with_spacing_settings(advice):
    cloud = points(TUTORIAL)
    seed = int(np.argmin(np.linalg.norm(cloud - np.median(cloud, axis=0), axis=1)))
    epsilon, tau, alpha_deg, _ = floodseg.estimate_parameters(cloud, sample_size=5000, seed=1)
    proposal = floodseg.SeededGrower(cloud, params={"epsilon": epsilon, "tau": tau, "alpha_deg": alpha_deg})
    assert proposal.grow(seed)[1]["num_points"] == 0
    settings = advice["scan_settings"](cloud)
    grower = floodseg.SeededGrower(cloud * settings["floodseg_scale"], params=settings["floodseg"]["params"])
    _, grown = grower.grow(seed)
    assert grown["accepted"] and grown["num_points"] == 567


# Bounds on floodseg with scan_settings: the documented ranges widened, and a least size of the
# largest region (the aerial grounds can come out in two parts).
@scans
@pytest.mark.parametrize("name, scale, fewest, most, largest", [
    (AUTZEN, 1.0, 6, 34, 20_000),          # feet: the ground
    (IGN, 1.0, 17, 47, 20_000),            # metres: the ground
    (TUTORIAL, 1.0, 76, 131, 8_000),
    (LMS, 1000.0, 30, 90, 250_000),        # millimetres: the table top
])
def test_floodseg_spacing_settings_hold_in_every_unit(advice, name, scale, fewest, most, largest):
    labels, info = segment(advice, points(name, scale))
    assert fewest <= info["num_regions_post_merge"] <= most
    assert region_sizes(labels, info)[0] >= largest


@scans
def test_default_max_dist_from_cent_cuts_the_feet_survey_into_pieces(advice):
    # The coordinates as they are, in feet, with the radius and tolerance of scan_settings.
    cloud = points(AUTZEN)
    s = advice["scan_settings"](cloud)["spacing"]
    kwargs = advice["floodseg_settings"](radius=3 * s, tolerance=2 * s, spacing=s)
    labels, info = quietly(floodseg.segment_planar_regions, cloud, **kwargs)
    assert info["num_regions_post_merge"] >= 70                 # 92-112 over 30 runs
    assert region_sizes(labels, info)[0] <= 3_500               # at most 2,772 over 30 runs


@scans
def test_steady_setting_keeps_counts_within_their_narrower_band(advice):
    steady = {"failrate_threshold": 0.99, "failrate_window": 256}
    counts = [segment(advice, points(IGN), **steady)[1]["num_regions_post_merge"] for _ in range(5)]
    assert 32 <= min(counts) and max(counts) <= 56, counts     # 35-45 over 80 runs
    assert max(counts) - min(counts) <= 16, counts


@scans
def test_leftover_labels_are_of_one_kind_in_metres_feet_and_millimetres(advice):
    counts = [leftover_labels(*segment(advice, points(ROOM, scale))) for scale in (1.0, 1 / 0.3048, 1000.0)]
    # 3,539-3,603 over 40 runs in each unit; unscaled, 6,284-7,547 labels in metres and 1 in millimetres.
    assert all(3_400 <= n <= 3_750 for n in counts), counts
    assert max(counts) - min(counts) <= 150, counts


@scans
def test_settings_ignore_invalid_rows_and_dropping_them_keeps_the_regions_of_the_points(advice):
    stored = points(MUG, keep_invalid=True)
    valid = np.isfinite(stored).all(axis=1)
    cloud = stored[valid]
    assert (~valid).sum() == 97_920
    assert advice["scan_settings"](stored) == advice["scan_settings"](cloud)
    labels, info = segment(advice, cloud)
    assert 120 <= info["num_regions_post_merge"] <= 220       # 140-200 over 40 runs
    assert info["num_chunks"] == 1                             # the stored rows make 2
    on_rows = advice["on_all_rows"](labels, valid, -1)
    assert (on_rows[~valid] == -1).all() and np.array_equal(on_rows[valid], labels)


# flatvote with scan_settings: planes and unassigned points as the reference's table gives them.
@scans
@pytest.mark.parametrize("name, scale, planes, unassigned", [
    (ROOM, 1.0, 15, 39_470),
    (LMS, 1.0, 18, 30_820),
    (LMS, 1000.0, 13, 31_136),
    (MUG, 1.0, 37, 55_963),
    (TUTORIAL, 1.0, 63, 19_787),
    (IGN, 1.0, 23, 13_116),
    (AUTZEN, 1.0, 16, 22_714),
])
def test_flatvote_spacing_settings_give_the_documented_planes(advice, name, scale, planes, unassigned):
    _, info = spacing_planes(advice, name, scale)
    assert (info["num_planes"], info["num_unassigned"]) == (planes, unassigned)


@scans
def test_flatvote_largest_planes_agree_in_metres_and_millimetres(advice):
    metres = [p["size"] for p in spacing_planes(advice, LMS)[1]["planes"][:2]]
    millimetres = [p["size"] for p in spacing_planes(advice, LMS, 1000.0)[1]["planes"][:2]]
    assert np.allclose(metres, millimetres, rtol=0.02)


@scans
def test_flatvote_tolerance_from_the_spacing_assigns_the_ground(advice):
    _, classes = las(IGN)
    labels, info = spacing_planes(advice, IGN)
    assert info["planes"][0]["size"] == 41_594
    assert (labels[classes == GROUND] >= 0).mean() >= 0.96
    # A tolerance fixed without looking at the data, with the same normals and step.
    cloud = points(IGN)
    settings = advice["scan_settings"](cloud)
    normals = advice["scan_normals"](cloud, settings["normals_radius"])
    _, fixed = quietly(flatvote.segment_planes, cloud, normals, "use_provided",
                       dict(settings["flatvote"], epsilon=0.005))
    assert fixed["num_unassigned"] == 67_675


@scans
def test_georeferenced_points_must_move_near_the_origin_and_back():
    file_xyz, _ = las(IGN)
    raw = file_xyz.astype(np.float32)
    assert np.spacing(raw[:, 0].max()) == 0.0625 and np.spacing(raw[:, 1].max()) == 0.5
    assert len(raw) - len(np.unique(raw, axis=0)) == 770
    params = {"epsilon": 0.25, "seed": 7}
    _, as_stored = quietly(flatvote.segment_planes, raw, params=params)
    assert (as_stored["num_planes"], as_stored["num_unassigned"]) == (0, len(raw))

    local, origin = to_local_origin(file_xyz)
    labels, moved = quietly(flatvote.segment_planes, local, params=params)
    assert moved["num_planes"] == 21
    # Back in the file's grid: the offset becomes d - normal . origin.
    plane = moved["planes"][0]
    normal = np.asarray(plane["normal"], dtype=np.float64)
    d = plane["d"] - normal @ origin
    on_plane = labels == 0
    assert np.allclose(file_xyz[on_plane] @ normal + d, local[on_plane] @ normal + plane["d"], atol=1e-4)


def run_example(*args):
    return subprocess.run([sys.executable, str(ROOT / "examples" / "segment_scene.py"), *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def scan_path(name):
    path = DATA / name
    if not path.exists():
        pytest.skip(f"{name} is not in {DATA}")
    return path


@scans
def test_example_puts_most_building_points_of_the_aerial_tile_into_regions():
    proc = run_example(scan_path(IGN))
    assert proc.returncode == 0, proc.stderr[-3000:]
    share = re.search(r"class 6 \(building\): 6,931 points, (\d+)% in floodseg regions", proc.stdout)
    assert share and int(share.group(1)) >= 80, proc.stdout     # 98-99 % over 60 runs


@scans
def test_example_leaves_out_the_invalid_rows_of_an_organized_scan_and_says_so():
    proc = run_example(scan_path(MUG))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert ": 209,280 points," in proc.stdout
    assert "97,920 of 307,200 rows have a NaN or infinite coordinate: left out" in proc.stdout
    assert "labels on all 307,200 rows, in their stored order: 97,920 at -1" in proc.stdout


PCD_HEADER = "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH {n}\nHEIGHT 1\nPOINTS {n}\nDATA ascii\n"


@pytest.mark.parametrize("rows, message", [
    ("", "the file holds no points"),
    ("nan nan nan\n1 inf 0\n", "none of its 2 rows has finite coordinates"),
])
def test_example_refuses_a_file_without_points_in_a_sentence(tmp_path, rows, message):
    path = tmp_path / "cloud.pcd"
    path.write_text(PCD_HEADER.format(n=rows.count("\n")) + rows)
    proc = run_example(path)
    assert proc.returncode == 1
    assert proc.stderr == f"{path}: no point to segment: {message}\n"


def test_reader_keeps_every_row_on_request_and_refuses_a_header_without_data(tmp_path):
    path = tmp_path / "cloud.pcd"
    path.write_text(PCD_HEADER.format(n=3) + "0 0 0\nnan nan nan\n1 2 3\n")
    assert read_points(path).tolist() == [[0, 0, 0], [1, 2, 3]]
    assert np.isnan(read_points(path, keep_invalid=True)[1]).all()
    path.write_text("VERSION 0.7\nFIELDS x y z\n")
    with pytest.raises(ValueError, match="ends before its DATA line"):
        read_points(path)


def axis_deviation_deg(normal):
    normal = np.abs(np.asarray(normal, dtype=np.float64))
    return float(np.degrees(np.arccos(min(1.0, normal.max() / np.linalg.norm(normal)))))


def test_example_finds_the_six_faces_of_its_room_and_heads_each_run():
    proc = run_example()
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = proc.stdout
    assert "6 region(s) hold" in out and "6 planes found, 6 distinct" in out
    normals = re.findall(r"^    (?:region|plane) \d+: .*normal \(([^)]*)\)", out, re.M)
    assert len(normals) == 12
    assert max(axis_deviation_deg([float(c) for c in n.split(",")]) for n in normals) <= 10.0
    assert "leftover clumps (labels from 6 up, not regions)" in out
    assert re.search(r"grow\(\d+\), a point of region \d+: [\d,]+ points, accepted True", out)
    # Each run's stage lines come after a heading that names the run.
    heading = None
    for line in out.splitlines():
        if line.startswith("== "):
            heading = line
        elif line.startswith("[floodseg] Stage 1/6"):
            assert heading is not None and "floodseg" in heading, line
        elif line.startswith("[flatvote] "):
            assert heading is not None and "flatvote" in heading, line
    # The watcher always prints the final state; what it shows before depends on timing.
    assert re.search(r"^  progress .* 5/5 steps \| done$", out, re.M)
    assert re.search(r"^  progress .* Done \| planes 6, ", out, re.M)
    # Its last line counts the points that the planes took, not the module's finished total.
    unassigned = int(re.search(r"^  ([\d,]+) points unassigned", out, re.M).group(1).replace(",", ""))
    last = re.findall(r"^  progress .* Done \| planes .* \| (\d+)/(\d+) assigned, (\d+) left$", out, re.M)[-1]
    assigned, total, left = map(int, last)
    assert unassigned > 0 and (assigned, left) == (total - unassigned, unassigned)
