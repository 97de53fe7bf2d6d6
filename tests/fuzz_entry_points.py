"""Randomised robustness driver for every Python entry point of the four modules.

Each case calls one entry point (or a short sequence on one object) with odd
inputs: empty and tiny clouds, non-finite and extreme coordinates, degenerate
point sets, wrong dtypes, shapes and memory layouts, extreme and ill-typed
dictionary values, dictionaries that change while they are read, foreign or
half-built Progress objects, and calls that race with a second thread polling,
cancelling or resetting the Progress. A case passes when the call returns the
documented types and shapes or raises one of the documented exception types.

Valid values that merely ask for unbounded work are tamed so that a run stays
quick: RANSAC iteration limits above 20000, and failure windows from 1e4 to
2^36, which keep a chunk worker drawing seeds on a cloud where no region can
reach tau (--keep-known passes those through).

The result and exception contracts are those of the robustness tests
(contracts.py beside this file). The driver is run by hand: its file name
keeps pytest from collecting it.

Cases run in batches inside child interpreters, so a crash, a sanitizer report
or a hang ends only the child; the driver then prints the case id, a
description of its arguments and its replay command, and goes on with the next
case. Cases are numbered and rebuilt from (seed, index) alone.

    python tests/fuzz_entry_points.py --seed 1 --iterations 2000
    python tests/fuzz_entry_points.py --seed 1 --iterations 2000 --only features
    python tests/fuzz_entry_points.py --replay 1:417      # rerun one case here
    python tests/fuzz_entry_points.py --show 1:417        # describe it only

Run it under the sanitizer build by putting that build on PYTHONPATH and
preloading the sanitizer runtime; the children inherit the environment and
get allocator_may_return_null=1 added to ASAN_OPTIONS so that a refused huge
allocation surfaces as MemoryError instead of an abort.
"""

import argparse
import os
import random
import select
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass

import numpy as np

from contracts import (ACCEPTED_ERRORS, ContractViolation, MutatingValue, check_estimate, check_features,
                       check_grow, check_hash, check_merge, check_neighbors, check_planes, check_segment,
                       check_voxel_key, require)

MODULE_NAMES = ("floodseg", "flatvote", "patchweld", "features")
# Text that only leaks out of the C++ standard library, never out of a message
# the modules raise on purpose.
LIBRARY_MESSAGE_HINTS = ("vector::", "basic_string", "_M_", "std::", "bad_array", "unordered_map")
MAX_RSS_BYTES = 6 << 30
REPLAY_FINDING = 3  # exit status of --replay for a wrong result (sanitizer aborts exit with 1)

SPECIAL_FLOATS = [
    float("nan"), float("inf"), float("-inf"), 3e38, -3e38, 3.4028235e38, 1e-40, -1e-45, 1e-45,
    0.0, -0.0, 1e30, -1e30, 1e-30, 16777217.0,
]
PARAM_FLOATS = [
    float("nan"), float("inf"), float("-inf"), 0.0, -0.0, -1.0, 1e-45, 5e-324, 1e-30, 1e-6, 1e-3, 0.5,
    1.0, 2.0, 90.0, 180.0, 1e6, 3e38, -3e38, 1e39, 1e300, -1e300,
]
PARAM_INTS = [0, 1, 2, 3, 7, -1, -(2 ** 31), 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
              2 ** 64 - 1, 2 ** 64, -(2 ** 63)]


class KeyCompareError(Exception):
    """Raised by a dictionary key's __eq__; a failed containment test passes it on unchanged."""


ALLOWED = ACCEPTED_ERRORS + (KeyCompareError,)


@dataclass(frozen=True)
class Switches:
    """What the case builders leave out or keep.

    skip_uninitialised: never pass objects made by __new__ alone.
    keep_known: pass failure windows from 1e4 to 2^36 through untamed."""

    skip_uninitialised: bool = False
    keep_known: bool = False


# Descriptions, so that a finding can be reproduced by hand.

def describe(value, limit=12):
    if isinstance(value, np.ndarray):
        layout = "C" if value.flags.c_contiguous else ("F" if value.flags.f_contiguous else "strided")
        head = f"ndarray(shape={value.shape}, dtype={value.dtype}, layout={layout}"
        if value.dtype != object and value.size and value.dtype.kind in "fc":
            head += f", nan={int(np.isnan(value).sum())}, inf={int(np.isinf(value).sum())}"
        if value.ndim <= 2 and value.shape[0:1] and value.shape[0] <= limit and value.size <= 3 * limit:
            body = np.array2string(value, separator=", ", threshold=10 ** 6, floatmode="unique")
            return head + f", values={body})"
        if value.size and value.dtype.kind in "fiub":
            flat = value.reshape(-1)
            return head + f", first={flat[:6].tolist()}, min={np.nanmin(flat) if flat.size else None}, " \
                          f"max={np.nanmax(flat) if flat.size else None})"
        return head + ")"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k!r}: {describe(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)) and len(value) > limit:
        return f"{type(value).__name__}(len={len(value)}, first={value[:3]!r})"
    if isinstance(value, np.generic):
        return f"np.{type(value).__name__}({value.item()!r})"
    if isinstance(value, float):
        return repr(value) if np.isfinite(value) else f"float({str(value)!r})"
    return repr(value)


class Case:
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.steps = []

    def note(self, text):
        self.lines.append(text)

    def call(self, label, fn, args=(), kwargs=None, check=None, uninitialised=False):
        """Adds one call. With `uninitialised`, an argument was made by __new__ alone and the call must raise."""
        kwargs = kwargs or {}
        parts = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
        self.lines.append(f"{label}({', '.join(parts)})")
        if uninitialised:
            check = reject_success(label)
        self.steps.append((label, fn, args, kwargs, check))

    def describe(self):
        return "\n".join([f"[{self.name}]"] + ["  " + line for line in self.lines])


def run_case(case, outcomes):
    """Runs the steps; a step whose call raised stops the case. Returns an error text or None."""
    for label, fn, args, kwargs, check in case.steps:
        try:
            result = fn(*args, **kwargs)
        except ALLOWED as exc:
            msg = str(exc)
            key = (label, type(exc).__name__, msg[:70])
            outcomes[key] = outcomes.get(key, 0) + 1
            if not isinstance(exc, MemoryError) and any(h in msg for h in LIBRARY_MESSAGE_HINTS):
                return f"{label}: library-internal message leaked: {type(exc).__name__}: {msg}"
            return None
        except ContractViolation as exc:
            return f"{label}: {exc}"
        except BaseException as exc:  # noqa: BLE001 - anything else is a finding
            return f"{label}: undocumented exception {type(exc).__name__}: {exc}"
        outcomes[(label, "ok", "")] = outcomes.get((label, "ok", ""), 0) + 1
        if check is not None:
            try:
                check(result)
            except ContractViolation as exc:
                return f"{label}: {exc}"
            except Exception as exc:  # noqa: BLE001
                return f"{label}: result check failed with {type(exc).__name__}: {exc}"
    return None


# Result checks.

def reject_success(label):
    def check(result):
        shown = " ".join(describe(result).split())[:200]
        raise ContractViolation(f"returned {shown} although an argument was never initialised (__new__ only)")
    return check


def against(check, *args):
    """A one-argument check of the result against contract `check` with `args`."""
    return lambda result: check(result, *args)


def check_type(t):
    def check(result):
        require(type(result) is t, f"returned {type(result).__name__}, expected {t.__name__}")
    return check


# Input generators.

def base_cloud(rng, r, n):
    kind = r.choice(["plane", "planes2", "box", "cube", "line", "dupes", "grid", "sphere", "scaled", "clusters"])
    if kind == "plane":
        p = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.normal(0, 0.002, n)])
    elif kind == "planes2":
        p = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), np.zeros(n)])
        half = n // 2
        p[:half, 2] = p[:half, 0]
        p[:half, 0] = 0.5
    elif kind == "box":
        p = rng.uniform(0, 1, (n, 3))
        axis = rng.integers(0, 3, n)
        p[np.arange(n), axis] = rng.integers(0, 2, n).astype(float)
    elif kind == "cube":
        p = rng.uniform(-1, 1, (n, 3))
    elif kind == "line":
        t = rng.uniform(0, 1, n)
        p = np.column_stack([t, 2 * t, -t])
    elif kind == "dupes":
        p = np.tile(rng.uniform(0, 1, (1, 3)), (n, 1))
    elif kind == "grid":
        side = max(1, int(round(n ** 0.5)))
        ii = np.arange(n)
        p = np.column_stack([(ii % side) * 0.02, (ii // side) * 0.02, np.zeros(n)])
    elif kind == "sphere":
        v = rng.normal(size=(n, 3))
        p = v / np.maximum(np.linalg.norm(v, axis=1, keepdims=True), 1e-12)
    elif kind == "scaled":
        scale = r.choice([1e-38, 1e-30, 1e-7, 1e5, 1e18, 1e30, 1e37])
        p = rng.uniform(0, 1, (n, 3)) * scale
        p[:, 2] *= r.choice([0.0, 1e-3, 1.0])
    else:
        centres = rng.uniform(-50, 50, (max(1, n // 50 + 1), 3))
        p = centres[rng.integers(0, len(centres), n)] + rng.normal(0, 0.01, (n, 3))
    return kind, p


def inject_specials(rng, r, p):
    """Puts special values into some coordinates; returns a text saying what was done."""
    n = p.shape[0]
    if n == 0 or r.random() < 0.5:
        return ""
    how = r.choice(["cells", "rows", "all", "offset"])
    if how == "cells":
        k = r.randint(1, max(1, min(n * 3, 8)))
        vals = [r.choice(SPECIAL_FLOATS) for _ in range(k)]
        for v in vals:
            p[r.randrange(n), r.randrange(3)] = v
        return f"special cells {vals}"
    if how == "rows":
        v = r.choice(SPECIAL_FLOATS)
        rows = rng.random(n) < r.choice([0.05, 0.5, 1.0])
        p[rows] = v
        return f"rows set to {v}"
    if how == "all":
        v = r.choice(SPECIAL_FLOATS)
        p[:] = v
        return f"every coordinate {v}"
    off = r.choice([1e7, -1e7, 1e30, 3e38])
    p += off
    return f"offset {off}"


def cloud_size(r, big_ok=True):
    x = r.random()
    if x < 0.1:
        return 0
    if x < 0.35:
        return r.randint(1, 12)
    if x < 0.85 or not big_ok:
        return r.randint(13, 300)
    return r.randint(301, 2500)


def make_cloud(rng, r, case, n=None, big_ok=True):
    n = cloud_size(r, big_ok) if n is None else n
    kind, p = base_cloud(rng, r, n)
    with np.errstate(all="ignore"):
        extra = inject_specials(rng, r, p)
        p32 = p.astype(np.float32)
    case.note(f"cloud {kind} n={n} {extra}".rstrip())
    return p32


def array_form(rng, r, a, case, what, shape_faults=True):
    """Returns `a` in a random dtype, layout or shape; some forms are invalid on purpose."""
    n = a.shape[0] if a.ndim else 0
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if shape_faults and r.random() < 0.12:
            return shape_fault(r, a, n)
        x = r.random()
        if x < 0.55:
            return a
        if x < 0.65:
            return a.astype(np.float64)
        if x < 0.69:
            return np.ascontiguousarray(a.astype(np.float64)).astype(">f4")
        if x < 0.74:
            return np.asfortranarray(a)
        if x < 0.79:
            big = np.zeros((n * 2, 5), np.float32)
            big[::2, 1:4] = a
            return big[::2, 1:4]
        if x < 0.82:
            return a.tolist()
        if x < 0.85:
            out = a.copy()
            out.setflags(write=False)
            return out
        if x < 0.88:
            return np.nan_to_num(a, nan=0, posinf=0, neginf=0).astype(r.choice([np.int32, np.int64, np.uint8]))
        if x < 0.9:
            return a.astype(bool)
        if x < 0.93:
            return a.astype(np.complex64) * (1 + 1j)
        if x < 0.96:
            return a.astype(np.float16)
        o = a.astype(object)
        if n and r.random() < 0.5:
            o[0, 0] = r.choice([None, "x", [1], 2 ** 80])
        return o


def shape_fault(r, a, n):
    x = r.random()
    if x < 0.15:
        return a.reshape(-1)
    if x < 0.25:
        return np.float32(r.choice(SPECIAL_FLOATS))
    if x < 0.4:
        return a[:, :2].copy()
    if x < 0.5:
        return np.concatenate([a, np.ones((n, 1), np.float32)], axis=1)
    if x < 0.6:
        return a.reshape(n, 3, 1)
    if x < 0.7:
        return a.T.copy()
    if x < 0.8:
        return a[None]
    if x < 0.9:
        return r.choice([None, "coords", b"\x00" * 12, {"x": 1}, 3.5, [[1, 2, 3], [4, 5]]])
    return np.zeros((0,), np.float32) if r.random() < 0.5 else np.zeros((0, 0), np.float32)


VALID_EXTREMES = {
    "float": PARAM_FLOATS + [np.float32("nan"), np.float32(3e38), np.float64(1e300), np.int64(-1), 2 ** 70, True],
    "size": [0, 1, 2, 3, 7, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1,
             np.uint64(2 ** 64 - 1), np.int64(2 ** 62), np.uint8(255), True, False],
    "int": [0, 1, -1, 2, -(2 ** 31), 2 ** 31 - 1, np.int32(-(2 ** 31)), np.int64(2 ** 31 - 1), True],
    "bool": [True, False, None, 0, 1, 2, -1, 0.0, 0.5, float("nan"), np.bool_(True), np.float32(0.0),
             np.int64(3)],
}
class RaisingNumber:
    """A number whose conversions fail with an unusual exception."""

    def __float__(self):
        raise ZeroDivisionError("float")

    def __index__(self):
        raise KeyError("index")

    def __int__(self):
        raise LookupError("int")

    def __bool__(self):
        raise ArithmeticError("bool")

    def __repr__(self):
        return "RaisingNumber()"


class HugeIndex:
    def __index__(self):
        return 2 ** 100

    def __repr__(self):
        return "HugeIndex()"


class FloatSubclass(float):
    pass


class IntSubclass(int):
    pass


ILL_TYPED = [
    RaisingNumber(), HugeIndex(), FloatSubclass(2.5), IntSubclass(7), np.array(5.0), np.array([1, 2]),
    np.array(3, np.int64), "\udc80",
    None, "0.1", "", b"1", [1], (1,), {}, 1j, object(), bytearray(b"x"), -1, 2 ** 64, -(2 ** 63) - 1, 2 ** 80,
    1.5, 3.0, float("nan"), np.float64(2.0), np.complex64(1 + 1j), np.int64(-1), np.uint64(2 ** 64 - 1),
    np.float32(7.9), np.float16(65504), "nan",
]


def odd_value(r, kind, ill_typed):
    """A value for a key of documented type `kind`; ill-typed values may not convert."""
    if ill_typed and r.random() < 0.5:
        return r.choice(ILL_TYPED)
    return r.choice(VALID_EXTREMES[kind])


class CollidingKey:
    """A key that hashes like one of the module's key names and misbehaves when compared."""

    def __init__(self, d, name, how):
        self.d, self.name, self.how = d, name, how
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        if self.how == "raise":
            raise KeyCompareError(self.name)
        if self.how == "clear":
            self.d.clear()
        return False

    def __repr__(self):
        return f"CollidingKey({self.name!r}, {self.how})"


def add_dict_mischief(r, d, keys):
    """Sometimes adds values or keys that change or break the dictionary while it is read."""
    if r.random() > 0.08 or not keys:
        return
    name, kind, typical = r.choice(keys)
    if r.random() < 0.6:
        value = 1 if kind in ("size", "int", "bool") else 0.5
        d[name] = MutatingValue(d, r.choice(["clear", "grow", "replace"]), value)
    else:
        key = CollidingKey(d, name, r.choice(["raise", "clear", "quiet"]))
        d[key] = 1
        key.armed = True


def make_params(r, keys, level):
    """A dict over `keys` (name, kind, typical value). level: "typical", "extreme" or "ill-typed"."""
    d = {}
    rate = {"typical": 0.05, "extreme": 0.3, "ill-typed": 0.15}[level]
    for name, kind, typical in keys:
        x = r.random()
        if x < rate:
            d[name] = odd_value(r, kind, level == "ill-typed")
        elif x < rate + 0.3:
            d[name] = typical
    if r.random() < 0.1:
        d["unknown_key"] = object()
    return d


def param_level(r):
    x = r.random()
    return "typical" if x < 0.35 else "extreme" if x < 0.85 else "ill-typed"


FLOODSEG_PARAMS = [
    ("epsilon", "float", 0.05), ("refit_multiplier", "float", 2.0), ("epsilon_multiplier", "float", 3.0),
    ("epsilon_multiplier_average", "float", 1.5), ("search_radius_approx", "float", 0.0), ("tau", "size", 10),
    ("first_refit", "size", 4), ("alpha_deg", "float", 27.0), ("confidence", "float", 0.99),
    ("max_dist_from_cent", "float", 50.0), ("oriented_normals", "bool", False), ("verbose", "bool", False),
    ("perform_cca", "bool", True), ("enable_seed_gating", "bool", True), ("seed_min_neighbors", "size", 10),
    ("seed_planarity_min", "float", 0.2), ("seed_scattering_max", "float", 0.35), ("failrate_window", "size", 64),
    ("failrate_threshold", "float", 0.9), ("local_reassign_enabled", "bool", True),
    ("global_reassign_enabled", "bool", True), ("refine_unassigned", "bool", True),
]
CHUNKING_KEYS = [
    ("enabled", "bool", True), ("target_points_per_chunk", "size", 100), ("chunk_x", "size", 2),
    ("chunk_y", "size", 2), ("chunk_z", "size", 1), ("overlap_factor", "float", 3.0),
]
MERGE_KEYS = [("enabled", "bool", True), ("angle_deg", "float", 5.0), ("distance_factor", "float", 3.0)]
FLATVOTE_PARAMS = [
    ("epsilon", "float", 0.03), ("min_points", "size", 10), ("normal_threshold_deg", "float", 25.0),
    ("cluster_epsilon", "float", -1.0), ("probability", "float", 0.01), ("max_iterations_per_plane", "size", 200),
    ("seed", "size", 0),
]
PATCHWELD_PARAMS = [
    ("neighbor_radius", "float", 0.05), ("min_contact_points", "int", 5), ("planarity_threshold", "float", 0.6),
    ("normal_angle_deg", "float", 10.0), ("plane_distance_threshold", "float", 0.03),
    ("min_region_size", "int", 20),
]

# Values that make a run cost far more than its cloud size suggests (by
# request, not by fault) are tamed when the cloud is large, so that batches
# stay quick; small clouds still see them.
EXPENSIVE = {"failrate_window", "max_iterations_per_plane", "seed_min_neighbors", "min_points"}


def tame(d, n, switches):
    # Unbounded RANSAC sampling over a cloud with no plane runs as long as it was told to.
    v = d.get("max_iterations_per_plane")
    if isinstance(v, (int, np.integer)) and not isinstance(v, bool) and 20000 < int(v) < 2 ** 64:
        d["max_iterations_per_plane"] = 20000
    # A failure window that cannot fill keeps a chunk worker drawing seeds for
    # as many attempts as the window holds (reported; --keep-known keeps it).
    v = d.get("failrate_window")
    if not switches.keep_known and isinstance(v, (int, np.integer)) and not isinstance(v, bool) \
            and 10 ** 4 < int(v) < 2 ** 36:
        d["failrate_window"] = 10 ** 4
    if n <= 300:
        return d
    for k in list(d):
        if k in EXPENSIVE and isinstance(d[k], (int, np.integer)) and not isinstance(d[k], bool) and int(d[k]) > 5000:
            d[k] = 5000
        if k in ("epsilon", "neighbor_radius", "cluster_epsilon") and isinstance(d[k], (int, float, np.number)) \
                and not isinstance(d[k], (bool, complex, np.complexfloating)) and float(d[k]) > 1.0:
            d[k] = 1.0
    return d


def normal_mode_value(r):
    return r.choice(["compute"] * 5 + ["use_provided"] * 3 + ["use_existing", "Compute", "", "compute ", "\udc80",
                                                               b"use_provided", bytearray(b"compute"), None, 5,
                                                               "use_provided\x00", "\u00e9"])


def normals_value(rng, r, n, case):
    x = r.random()
    if x < 0.15:
        return None
    base = rng.normal(size=(n, 3)).astype(np.float32)
    if r.random() < 0.5:
        base[:] = (0, 0, 1)
    if r.random() < 0.3:
        with np.errstate(all="ignore"):
            inject_specials(rng, r, base)
    if r.random() < 0.15:
        base = base[: max(0, n - 1)] if r.random() < 0.5 else np.vstack([base, base[:1]]) if n else base
    return array_form(rng, r, base, case, "normals")


def bare_instance(r, case, cls, *ctor_args):
    """An instance whose __init__ never ran (made by __new__ or copy.copy), or None when the class refuses one."""
    import copy

    how = "copy" if r.random() < 0.3 else "new"
    text = f"copy.copy({cls.__module__}.{cls.__name__}(...))" if how == "copy" else \
        f"{cls.__module__}.{cls.__name__}.__new__({cls.__name__})"
    try:
        obj = copy.copy(cls(*ctor_args)) if how == "copy" else cls.__new__(cls)
    except TypeError as exc:
        case.note(f"{text} refused: TypeError: {str(exc)[:60]}")
        return None, text
    except Exception as exc:  # noqa: BLE001 - the refusal must be a TypeError
        def fail(_e=exc):
            raise ContractViolation(f"{text} raised {type(_e).__name__}: {_e}")
        case.call(text, fail)
        return None, text
    return obj, text


def progress_value(r, modules, own, case, switches):
    x = r.random()
    if switches.skip_uninitialised and 0.8 <= x < 0.9:
        x = 0.5
    if x < 0.4:
        return None, "None"
    if x < 0.7:
        return getattr(modules[own], "Progress")(), f"{own}.Progress()"
    if x < 0.8:
        other = r.choice([m for m in MODULE_NAMES if m != own])
        return modules[other].Progress(), f"{other}.Progress()"
    if x < 0.9:
        obj, text = bare_instance(r, case, modules[r.choice(MODULE_NAMES)].Progress)
        return obj, text + (" [uninitialised]" if obj is not None else " refused, so None")
    p = modules[own].Progress()
    p.request_cancel()
    return p, f"{own}.Progress() cancelled before the call"


def segmentation_inputs(rng, r, m, case, switches, own, coords, normals_rate):
    """The normal mode, provided normals, Progress and coordinate form of a
    segmentation call, drawn in this order."""
    mode = normal_mode_value(r)
    normals = normals_value(rng, r, coords.shape[0], case) if r.random() < normals_rate else None
    progress, pdesc = progress_value(r, m, own, case, switches)
    case.note(f"progress = {pdesc}")
    arr = array_form(rng, r, coords, case, "coords")
    return mode, normals, progress, pdesc, arr


# Case builders, one per entry point.

def build_segment(rng, r, m, case, switches):
    coords = make_cloud(rng, r, case)
    n = coords.shape[0]
    params = tame(make_params(r, FLOODSEG_PARAMS, param_level(r)), n, switches)
    chunking = make_params(r, CHUNKING_KEYS, param_level(r))
    # Every chunk's halo is the whole cloud when the cloud is smaller than the
    # margin, so a tiny target on a large cloud multiplies the work by N.
    v = chunking.get("target_points_per_chunk")
    if n > 300 and isinstance(v, (int, np.integer)) and int(v) < 50:
        chunking["target_points_per_chunk"] = 50
    if r.random() < 0.3:
        chunking["mode"] = r.choice(["explicit", "auto", "Explicit", "", 5, None, b"explicit"])
    # Bound the number of worker threads that one call may start.
    for k in ("chunk_x", "chunk_y", "chunk_z"):
        v = chunking.get(k)
        if isinstance(v, (int, np.integer)) and not isinstance(v, bool) and 16 < int(v) < 2 ** 31:
            chunking[k] = 16 if r.random() < 0.8 else v
    merge = make_params(r, MERGE_KEYS, param_level(r))
    add_dict_mischief(r, params, FLOODSEG_PARAMS)
    add_dict_mischief(r, chunking, CHUNKING_KEYS)
    add_dict_mischief(r, merge, MERGE_KEYS)
    mode, normals, progress, pdesc, arr = segmentation_inputs(rng, r, m, case, switches, "floodseg", coords, 0.7)
    kwargs = {"normal_mode": mode, "params": params, "chunking": chunking, "merge": merge, "progress": progress}
    if r.random() < 0.05:
        kwargs[r.choice(["params", "chunking", "merge"])] = r.choice([None, [], "x", 3])
    case.call("floodseg.segment_planar_regions", m["floodseg"].segment_planar_regions, (arr, normals), kwargs,
              against(check_segment, n), uninitialised="[uninitialised]" in pdesc)
    return progress


def build_grower(rng, r, m, case, switches):
    coords = make_cloud(rng, r, case, big_ok=r.random() < 0.3)
    n = coords.shape[0]
    params = tame(make_params(r, FLOODSEG_PARAMS[:19], param_level(r)), n, switches)
    add_dict_mischief(r, params, FLOODSEG_PARAMS[:19])
    mode = normal_mode_value(r)
    normals = normals_value(rng, r, n, case) if r.random() < 0.7 else None
    arr = array_form(rng, r, coords, case, "coords")
    holder = {}
    if r.random() < 0.05 and not switches.skip_uninitialised:
        holder["g"], text = bare_instance(r, case, m["floodseg"].SeededGrower, coords)
        if holder["g"] is None:
            return
        case.note(f"g = {text}")
        case.call("SeededGrower.grow", lambda s, _h=holder: _h["g"].grow(s), (r.choice([0, 1, 5, 2 ** 40]),), None,
                  None, uninitialised=True)
        return

    def construct(*args, **kwargs):
        holder["g"] = m["floodseg"].SeededGrower(*args, **kwargs)
        return holder["g"]

    case.call("floodseg.SeededGrower", construct, (arr, normals), {"normal_mode": mode, "params": params},
              check_type(m["floodseg"].SeededGrower))
    for _ in range(r.randint(1, 4)):
        seed = r.choice([0, n - 1, n, n + 1, r.randrange(max(n, 1)), -1, 2 ** 64 - 1, 2 ** 64, 2 ** 32, 1.0,
                         np.int64(0), np.uint64(max(n - 1, 0)), True, None, "0"])

        def grow(s, _h=holder):
            return _h["g"].grow(s)

        ok = isinstance(seed, (int, np.integer)) and not isinstance(seed, bool) and 0 <= int(seed) < n
        case.call("SeededGrower.grow", grow, (seed,), None, against(check_grow, n, seed) if ok else None)


def build_estimate(rng, r, m, case, switches):
    coords = make_cloud(rng, r, case)
    arr = array_form(rng, r, coords, case, "coords")
    kwargs = {}
    if r.random() < 0.7:
        kwargs["sample_size"] = r.choice([0, 1, 2, 7, 8, 50, 50000, 2 ** 64 - 1, 2 ** 64, -1, 2.0, np.uint64(5),
                                          np.int64(-3), True, None])
    if r.random() < 0.7:
        kwargs["seed"] = r.choice([0, 1, 2 ** 32 - 1, 2 ** 32, -1, 1.0, np.uint32(7), np.int64(2 ** 40), False])
    case.call("floodseg.estimate_parameters", m["floodseg"].estimate_parameters, (arr,), kwargs,
              against(check_estimate, coords.shape[0]))


def build_flatvote(rng, r, m, case, switches):
    coords = make_cloud(rng, r, case)
    n = coords.shape[0]
    params = tame(make_params(r, FLATVOTE_PARAMS, param_level(r)), n, switches)
    add_dict_mischief(r, params, FLATVOTE_PARAMS)
    mode, normals, progress, pdesc, arr = segmentation_inputs(rng, r, m, case, switches, "flatvote", coords, 0.6)
    args = (arr, normals, mode, params, progress)
    case.call("flatvote.segment_planes", m["flatvote"].segment_planes, args, None, against(check_planes, n),
              uninitialised="[uninitialised]" in pdesc)
    return progress


def labels_value(rng, r, n, case):
    x = r.random()
    if x < 0.3:
        lab = rng.integers(-1, 5, n).astype(np.int32)
    elif x < 0.45:
        lab = np.full(n, -1, np.int32)
    elif x < 0.6:
        lab = rng.choice(np.array([-(2 ** 31), 2 ** 31 - 1, -1, 0, 2 ** 31 - 2, -2], np.int64), n).astype(np.int32)
    elif x < 0.7:
        lab = (np.arange(n) // max(1, r.randint(1, 40))).astype(np.int32)
    elif x < 0.8:
        lab = np.zeros(n, np.int32)
    else:
        lab = rng.integers(0, max(1, n), n).astype(np.int32)
    y = r.random()
    case.note(f"labels values: unique={len(np.unique(lab))} min={lab.min() if n else None}")
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if y < 0.6:
            return lab, lab
        if y < 0.65:
            return lab.reshape(n, 1), lab
        if y < 0.7:
            return lab.astype(np.int64) + r.choice([0, 2 ** 32, 2 ** 40]), None
        if y < 0.75:
            f = lab.astype(np.float64)
            if n:
                f[r.randrange(n)] = r.choice([float("nan"), float("inf"), 1e30, -0.5])
            return f, None
        if y < 0.78:
            return lab.astype(bool), None
        if y < 0.8:
            return lab.tolist(), lab
        if y < 0.83:
            return lab[: max(0, n - 1)], None
        if y < 0.86:
            return np.stack([lab, lab], axis=1), None
        if y < 0.88:
            return np.int32(3), None
        if y < 0.9:
            big = np.zeros(2 * n, np.int32)
            big[::2] = lab
            return big[::2], lab
        if y < 0.92:
            return lab.reshape(1, n), None
        if y < 0.94:
            return lab.astype(object), None
        return r.choice([None, "labels", [[1, 2], [3]], 1.5]), None


def build_patchweld(rng, r, m, case, switches):
    coords = make_cloud(rng, r, case)
    n = coords.shape[0]
    params = tame(make_params(r, PATCHWELD_PARAMS, param_level(r)), n, switches)
    add_dict_mischief(r, params, PATCHWELD_PARAMS)
    labels, labels_exact = labels_value(rng, r, n, case)
    x = r.random()
    if x < 0.35:
        progress, pdesc = None, "None"
    elif x < 0.95:
        progress, pdesc = progress_value(r, m, "patchweld", case, switches)
    else:
        progress, pdesc = r.choice([42, "p", object()]), "a non-Progress object"
    case.note(f"progress = {pdesc}")
    arr = array_form(rng, r, coords, case, "coords")
    check = against(check_merge, n, labels_exact) if labels_exact is not None else None
    case.call("patchweld.merge_planar_regions", m["patchweld"].merge_planar_regions, (arr, labels, params, progress),
              None, check, uninitialised="[uninitialised]" in pdesc)
    return progress if type(progress).__name__ == "Progress" else None


def feature_float(r, typical):
    x = r.random()
    if x < 0.5:
        return typical
    if x < 0.85:
        return r.choice(PARAM_FLOATS + [0.001, 0.01, 0.1, 1e-7, 1e-20, 2 ** 63, 9.3e18, -9.3e18])
    return r.choice([np.float32("nan"), np.float64(1e300), 2 ** 70, True, None, "1.0", np.int64(5), 1j])


def build_features(rng, r, m, case, switches):
    f = m["features"]
    coords = make_cloud(rng, r, case)
    n = coords.shape[0]
    voxel = feature_float(r, r.choice([0.05, 0.1, 0.5, 1.0]))
    inv_s = feature_float(r, 1.0 / voxel if isinstance(voxel, float) and voxel not in (0.0,) and np.isfinite(voxel)
                          else 10.0)
    radius = feature_float(r, r.choice([0.05, 0.1, 0.2]))
    if n > 300:
        # A large radius over many points is quadratic by request; keep big runs quick.
        if isinstance(radius, float) and radius > 0.2:
            radius = 0.2
    which = r.choice(["key", "hash", "neighbors", "pcd", "pcd", "neighbors", "objects"])
    if which == "key":
        args = [feature_float(r, r.choice(SPECIAL_FLOATS + [0.5, -0.5, 1e10])) for _ in range(3)] + [inv_s]
        case.call("features.voxel_key", f.voxel_key, tuple(args), None, check_voxel_key)
        return None
    if which == "objects":
        vh = f.VoxelHash()
        case.call("len(VoxelHash())", len, (vh,), None, lambda k: require(k == 0, "empty hash has length"))
        p = f.Progress()
        total = r.choice(PARAM_INTS + [1.5, None])
        case.call("features.Progress.reset", p.reset, (total,), None, None)
        case.call("features.Progress.done", p.done, (), None, check_type(int))
        return None
    source = array_form(rng, r, coords, case, "positive_coords")
    holder = {}

    def build_hash(a, s):
        holder["h"] = f.compute_voxel_hash(a, s)
        return holder["h"]

    hash_n = n
    fresh_hash = False
    if r.random() < 0.15:
        holder["h"] = f.VoxelHash() if r.random() < 0.5 else None
        case.note(f"voxel_hash = {'VoxelHash()' if holder['h'] is not None else 'None'}")
        if holder["h"] is not None:
            case.call("len", len, (holder["h"],), None, None)
    elif r.random() < 0.1 and not switches.skip_uninitialised:
        holder["h"], text = bare_instance(r, case, f.VoxelHash)
        case.note(f"voxel_hash = {text}")
        fresh_hash = holder["h"] is not None
        if fresh_hash and r.random() < 0.3:
            case.call("len", len, (holder["h"],), None, None, uninitialised=True)
    else:
        case.call("features.compute_voxel_hash", build_hash, (source, inv_s), None, against(check_hash, n))
    # Query coordinates: usually the same array, sometimes a different or shorter one.
    query_coords = coords
    y = r.random()
    if y < 0.15 and n:
        query_coords = coords[: r.randrange(n)].copy()
        case.note(f"queries use a shorter coordinate array of {query_coords.shape[0]} rows")
    elif y < 0.25:
        query_coords = make_cloud(rng, r, case)
        case.note("queries use a different coordinate array")
    qarr = array_form(rng, r, query_coords, case, "positive_coords") if r.random() < 0.3 else query_coords
    qn = query_coords.shape[0]
    exact = qarr is query_coords and hash_n <= qn
    if which == "neighbors":
        for _ in range(r.randint(1, 3)):
            if qn and r.random() < 0.6:
                q = query_coords[r.randrange(qn)].copy()
            else:
                q = np.array([r.choice(SPECIAL_FLOATS + [0.5, 0.0]) for _ in range(3)], np.float32)
            z = r.random()
            if z < 0.15:
                q = q.reshape(1, 3)
            elif z < 0.25:
                q = r.choice([q.reshape(3, 1), q[:2], np.append(q, 1.0), np.float32(1.0), q.astype(np.float64),
                              q.tolist(), None, np.zeros((0, 3), np.float32), q.astype(np.int8)])

            def neighbors(rad, qq, vs, qa, _h=holder):
                return f.get_neighbor_inds_radius(rad, qq, vs, _h.get("h"), qa)

            case.call("features.get_neighbor_inds_radius", neighbors, (radius, q, voxel, qarr), None,
                      against(check_neighbors, qn) if exact else None, uninitialised=fresh_hash)
        return None
    progress, pdesc = progress_value(r, m, "features", case, switches)
    case.note(f"progress = {pdesc}")

    def pcd(rad, vs, qa, prog, _h=holder):
        return f.compute_pcd_features(rad, vs, qa, _h.get("h"), prog)

    case.call("features.compute_pcd_features", pcd, (radius, voxel, qarr, progress), None,
              against(check_features, qn) if exact else None, uninitialised="[uninitialised]" in pdesc or fresh_hash)
    return progress


def build_progress(rng, r, m, case, switches):
    name = r.choice(MODULE_NAMES)
    cls = m[name].Progress
    fresh = False
    p = None
    if r.random() < 0.3 and not switches.skip_uninitialised:
        p, text = bare_instance(r, case, cls)
        fresh = p is not None
        if fresh:
            case.note(f"p = {text}")
    if p is None:
        p = cls()
        case.note(f"p = {name}.Progress()")
    methods = ["reset", "request_cancel", "cancelled", "done", "total"]
    methods += {"floodseg": ["chunk_statuses"], "patchweld": ["stage"],
                "flatvote": ["stage", "planes_found", "active_points_remaining", "current_best_support"]}.get(name, [])
    for _ in range(r.randint(1, 6)):
        meth = r.choice(methods)
        args = ()
        if meth == "reset":
            args = (r.choice(PARAM_INTS + [1.5, None, np.int64(-5), True, "3"]),)
        case.call(f"{name}.Progress.{meth}", lambda *a, _m=meth, _p=p: getattr(_p, _m)(*a), args, None, None,
                  uninitialised=fresh)


def build_concurrent(rng, r, m, case, switches):
    """Several threads share one SeededGrower, VoxelHash or Progress."""
    coords = make_cloud(rng, r, case, n=r.randint(0, 400))
    n = coords.shape[0]
    which = r.choice(["grow", "features", "shared_progress"])
    threads = r.randint(2, 6)
    case.note(f"{threads} threads, {which}")
    if which == "grow":
        g = m["floodseg"].SeededGrower(coords, params={"enable_seed_gating": r.random() < 0.5, "tau": 3})
        seeds = [r.randrange(max(n, 1)) for _ in range(threads)]

        def many(seed_list):
            return run_threads([lambda s=s: g.grow(s) for s in seed_list])

        def check(results):
            for s, res in zip(seeds, results):
                if isinstance(res, BaseException):
                    require(n == 0 and isinstance(res, RuntimeError), f"grow({s}) raised {res!r}")
                else:
                    check_grow(res, n, s)
                    require(np.array_equal(res[0], g.grow(s)[0]), f"grow({s}) differs when run alone")

        case.call("concurrent SeededGrower.grow", many, (seeds,), None, check)
    elif which == "features":
        f = m["features"]
        h = f.compute_voxel_hash(coords, 10.0)
        prog = f.Progress() if r.random() < 0.5 else None

        def many():
            jobs = [lambda: f.compute_pcd_features(0.1, 0.1, coords, h, prog) for _ in range(threads)]
            jobs += [lambda q=q: f.get_neighbor_inds_radius(0.15, q, 0.1, h, coords) for q in coords[:threads]]
            return run_threads(jobs)

        def check(results):
            first = None
            for res in results[:threads]:
                require(not isinstance(res, BaseException), f"raised {res!r}")
                check_features(res, n)
                if first is None:
                    first = res
                elif prog is None:
                    require(np.array_equal(first[0], res[0], equal_nan=True), "concurrent runs differ")

        case.call("concurrent features", many, (), None, check)
    else:
        name = r.choice(["floodseg", "flatvote", "patchweld", "features"])
        prog = m[name].Progress()
        small = coords[:120]
        k = small.shape[0]
        if name == "floodseg":
            job = lambda: m[name].segment_planar_regions(small, progress=prog, params={"tau": 5},
                                                         chunking={"target_points_per_chunk": 30})
            chk = against(check_segment, k)
        elif name == "flatvote":
            job = lambda: m[name].segment_planes(small, progress=prog, params={"min_points": 5})
            chk = against(check_planes, k)
        elif name == "patchweld":
            lab = (np.arange(k) // 10).astype(np.int32)
            job = lambda: m[name].merge_planar_regions(small, lab, {}, prog)
            chk = against(check_merge, k, lab)
        else:
            h = m[name].compute_voxel_hash(small, 10.0)
            job = lambda: m[name].compute_pcd_features(0.1, 0.1, small, h, prog)
            chk = against(check_features, k)

        def many():
            return run_threads([job] * threads + [prog.request_cancel, lambda: prog.reset(3)] * 2)

        def check(results):
            for res in results[:threads]:
                require(not isinstance(res, BaseException), f"raised {res!r}")
                chk(res)

        case.call(f"concurrent runs sharing one {name}.Progress", many, (), None, check)


def run_threads(jobs):
    results = [None] * len(jobs)

    def work(i):
        try:
            results[i] = jobs[i]()
        except BaseException as exc:  # noqa: BLE001 - handed back to the check
            results[i] = exc

    ts = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results


BUILDERS = [
    ("concurrent", build_concurrent, 1),
    ("floodseg", build_segment, 3),
    ("floodseg", build_grower, 3),
    ("floodseg", build_estimate, 2),
    ("flatvote", build_flatvote, 3),
    ("patchweld", build_patchweld, 3),
    ("features", build_features, 4),
    ("progress", build_progress, 1),
]


def build_case(seed, index, modules, only=None, switches=Switches()):
    r = random.Random(seed * 1_000_003 + index)
    rng = np.random.default_rng([seed, index])
    pool = [b for b in BUILDERS if only is None or b[0] in only]
    weights = [w for _, _, w in pool]
    group, builder, _ = r.choices(pool, weights)[0]
    case = Case(f"{seed}:{index} {builder.__name__}")
    progress = builder(rng, r, modules, case, switches)
    # Sometimes run the call on a second thread while this one pokes the Progress.
    if progress is not None and type(progress).__name__ == "Progress" and r.random() < 0.35:
        actions = [r.choice(["poll", "cancel", "reset", "statuses"]) for _ in range(r.randint(1, 6))]
        case.note(f"threaded; main thread meanwhile: {actions}")
        case.steps = [threaded_step(step, progress, actions) for step in case.steps]
    return case


def threaded_step(step, progress, actions):
    label, fn, args, kwargs, check = step

    def run(*a, **kw):
        box = {}

        def target():
            try:
                box["result"] = fn(*a, **kw)
            except BaseException as exc:  # noqa: BLE001 - handed back to the caller
                box["error"] = exc

        t = threading.Thread(target=target)
        t.start()
        i = 0
        while t.is_alive():
            act = actions[i % len(actions)]
            i += 1
            try:
                if act == "cancel":
                    progress.request_cancel()
                elif act == "reset":
                    progress.reset(i)
                elif act == "statuses" and hasattr(progress, "chunk_statuses"):
                    progress.chunk_statuses()
                else:
                    progress.done(), progress.total(), progress.cancelled()
                    if hasattr(progress, "stage"):
                        progress.stage()
            except (TypeError, RuntimeError):
                pass
            time.sleep(0.0005)
        t.join()
        if "error" in box:
            raise box["error"]
        return box["result"]

    return label, run, args, kwargs, check


# Child side: runs a range of cases and reports over a pipe.

def child_main(args):
    import importlib

    warnings.simplefilter("ignore")
    modules = {name: importlib.import_module(name) for name in MODULE_NAMES}
    out = os.fdopen(args.report_fd, "w", buffering=1)
    only = only_of(args)
    outcomes = {}
    for index in range(args.start, args.stop):
        out.write(f"S {index}\n")
        try:
            case = build_case(args.seed, index, modules, only, switches_of(args))
        except Exception as exc:  # noqa: BLE001 - a generator fault, not a finding
            out.write(f"G {index} {type(exc).__name__}: {exc}\n")
            continue
        error = run_case(case, outcomes)
        if error:
            text = (error + "\n" + case.describe()).replace("\n", "\\n")
            out.write(f"F {index} {text}\n")
        out.write(f"E {index}\n")
    for (label, kind, msg), count in sorted(outcomes.items()):
        out.write(f"O {count} {label}\t{kind}\t{msg!r}\n")
    out.close()


# Parent side.

def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def sanitizer_summary(text):
    keep = []
    for line in text.splitlines():
        if ("ERROR: AddressSanitizer" in line or "runtime error:" in line or "SUMMARY:" in line
                or "Fatal Python error" in line or "terminate called" in line or line.startswith("    #")):
            keep.append(line)
        if len(keep) > 14:
            break
    return "\n".join(keep) if keep else text[-1500:]


def child_env():
    """This environment, with refused huge allocations surfacing as MemoryError under the sanitizer."""
    env = dict(os.environ)
    opts = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "allocator_may_return_null=1"
    return env


def case_flags(args):
    """The options that decide which case an index builds, for a child to rebuild the same one."""
    flags = ["--only", *args.only] if args.only else []
    if args.no_uninitialised:
        flags.append("--no-uninitialised")
    if args.keep_known:
        flags.append("--keep-known")
    return flags


def run_batch(args, start, stop, findings, outcomes):
    """Runs cases [start, stop) in children; returns the number of cases started."""
    index = start
    while index < stop:
        read_fd, write_fd = os.pipe()
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--seed", str(args.seed), "--start", str(index),
               "--stop", str(stop), "--report-fd", str(write_fd)] + case_flags(args)
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, pass_fds=(write_fd,), env=child_env(),
                                start_new_session=True)
        os.close(write_fd)
        reader = os.fdopen(read_fd)
        current, started_at, buf = None, time.monotonic(), ""
        killed = None
        while True:
            ready, _, _ = select.select([reader], [], [], 0.2)
            if ready:
                chunk = os.read(read_fd, 1 << 16).decode(errors="replace")
                if not chunk:
                    break
                buf += chunk
                while "\n" in buf:
                    line, buf = buf.split("\n", 1)
                    tag, _, rest = line.partition(" ")
                    if tag == "S":
                        current, started_at = int(rest), time.monotonic()
                    elif tag == "E":
                        current = None
                        index = int(rest) + 1
                    elif tag == "F":
                        i, _, text = rest.partition(" ")
                        findings.append(("wrong result", int(i), text.replace("\\n", "\n")))
                    elif tag == "G":
                        print(f"generator error in case {rest}", file=sys.stderr)
                    elif tag == "O":
                        count, _, key = rest.partition(" ")
                        outcomes[key] = outcomes.get(key, 0) + int(count)
            if current is not None and time.monotonic() - started_at > args.timeout:
                killed = "timeout"
            elif rss_bytes(proc.pid) > MAX_RSS_BYTES:
                killed = "memory"
            if killed:
                os.killpg(proc.pid, 9)
                break
        reader.close()
        rc = proc.wait()
        err.seek(0)
        stderr = err.read().decode(errors="replace")
        err.close()
        if current is None and rc == 0 and not killed:
            break
        crashed = current if current is not None else index
        if killed == "timeout":
            kind = f"hang (> {args.timeout:g} s)"
        elif killed == "memory":
            kind = f"memory above {MAX_RSS_BYTES >> 30} GiB"
        else:
            kind = f"crash (exit status {rc})"
        detail = sanitizer_summary(stderr) if not killed else ""
        if crashed > start and not confirm_alone(args, crashed):
            kind += f", not reproduced alone: an earlier case of {start}..{crashed - 1} may have corrupted the process"
        findings.append((kind, crashed, detail))
        index = crashed + 1
    return stop - start


def signature(kind, detail):
    """Groups findings that very probably share a cause."""
    import re

    key = ""
    for line in detail.splitlines():
        if "SUMMARY:" in line or "runtime error:" in line:
            key = line
            break
    if not key:
        key = detail.splitlines()[0] if detail else ""
    if "never initialised" in key:
        key = re.sub(r"^(\w+)\.(\w+)\.\w+: .*", r"\1.\2 methods accept an object made by __new__ alone", key)
        key = re.sub(r"^([\w.]+): returned .*", r"\1 accepts an argument made by __new__ alone", key)
    key = re.sub(r"0x[0-9a-f]+|\d+", "#", key)
    return f"{kind.split(' (')[0]}: {key[:160]}"


def confirm_alone(args, index):
    """Whether case `index` fails again in a fresh child of its own."""
    cmd = [sys.executable, os.path.abspath(__file__), "--replay", f"{args.seed}:{index}"] + case_flags(args)
    try:
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=child_env(),
                              timeout=args.timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        return True
    return proc.returncode not in (0, REPLAY_FINDING)


def print_finding(args, kind, index, detail, modules):
    seed = args.seed
    print(f"\n=== {kind}: case {seed}:{index}")
    print(f"    replay: python tests/fuzz_entry_points.py --replay {seed}:{index}")
    if kind.startswith(("crash", "hang", "memory")):
        try:
            print(build_case(seed, index, modules, only_of(args), switches_of(args)).describe())
        except Exception as exc:  # noqa: BLE001
            print(f"(could not rebuild the case: {exc})")
    if detail:
        print(detail)


def only_of(args):
    return set(args.only) if args.only else None


def switches_of(args):
    return Switches(skip_uninitialised=args.no_uninitialised, keep_known=args.keep_known)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--iterations", type=int, default=500, help="number of cases")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds one case may take")
    ap.add_argument("--batch", type=int, default=100, help="cases per child interpreter")
    ap.add_argument("--only", nargs="*", choices=["floodseg", "flatvote", "patchweld", "features", "progress",
                                                    "concurrent"])
    ap.add_argument("--replay", help="SEED:INDEX, run one case in this process")
    ap.add_argument("--show", help="SEED:INDEX, describe one case")
    ap.add_argument("--examples", type=int, default=2, help="findings printed per group")
    ap.add_argument("--no-uninitialised", action="store_true",
                    help="never pass objects made by __new__ alone (their garbage can corrupt the heap of a "
                         "build without the sanitizer and so blame later cases)")
    ap.add_argument("--keep-known", action="store_true",
                    help="also pass failrate_window values from 1e4 to 2^36, which hang on small clouds")
    ap.add_argument("--outcomes", action="store_true", help="list the distinct outcomes per entry point")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--stop", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--report-fd", type=int, default=-1, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        child_main(args)
        return 0

    import importlib

    warnings.simplefilter("ignore")
    modules = {name: importlib.import_module(name) for name in MODULE_NAMES}
    if args.show or args.replay:
        seed, _, index = (args.show or args.replay).partition(":")
        case = build_case(int(seed), int(index), modules, only_of(args), switches_of(args))
        print(case.describe(), flush=True)
        if args.replay:
            error = run_case(case, {})
            print("FINDING: " + error if error else "ok", flush=True)
            return REPLAY_FINDING if error else 0
        return 0

    findings, outcomes = [], {}
    t0 = time.monotonic()
    done = 0
    for start in range(0, args.iterations, args.batch):
        stop = min(args.iterations, start + args.batch)
        done += run_batch(args, start, stop, findings, outcomes)
        print(f"seed {args.seed}: {done}/{args.iterations} cases, {len(findings)} finding(s), "
              f"{time.monotonic() - t0:.0f} s", flush=True)
    groups = {}
    for kind, index, detail in findings:
        groups.setdefault(signature(kind, detail), []).append((kind, index, detail))
    for sig, items in groups.items():
        print(f"\n##### {len(items)} finding(s) like: {sig}")
        for kind, index, detail in items[:args.examples]:
            print_finding(args, kind, index, detail, modules)
        if len(items) > args.examples:
            print(f"    ... and cases {', '.join(str(i) for _, i, _ in items[args.examples:])}")
    if args.outcomes:
        print("\ndistinct outcomes:")
        for key, count in sorted(outcomes.items()):
            print(f"  {count:6d}  {key}")
    print(f"\nseed {args.seed}: {done} cases in {time.monotonic() - t0:.1f} s, {len(findings)} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
