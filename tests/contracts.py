"""What every Python entry point promises for any input: either a result of
the documented types, dtypes, shapes and dictionary keys, whose parts agree
with each other, or one of the accepted exception types. The robustness tests
and the randomised driver check calls against these same contracts."""

import numpy as np

# Argument conversion failures (TypeError); validation and parameter cast
# errors (RuntimeError); refused memory (MemoryError); and numpy's own errors
# while it converts provided normals, which the modules let through unchanged:
# ValueError for ragged or non-numeric rows, OverflowError for Python ints
# beyond the float range.
ACCEPTED_ERRORS = (TypeError, RuntimeError, ValueError, MemoryError, OverflowError)

FLOODSEG_INFO = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge", "num_unassigned",
                 "elapsed_seconds", "cancelled"]
FLATVOTE_INFO = ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]
PLANE_INFO = ["centroid", "normal", "d", "size"]
PATCHWELD_INFO = ["num_points", "num_input_regions", "num_planar_regions", "num_adjacency_pairs",
                  "num_merge_candidates", "num_output_regions", "elapsed_seconds", "cancelled"]
GROW_INFO = ["seed_index", "num_points", "accepted"]
ESTIMATE_INFO = ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
EMPTY_ESTIMATE_INFO = {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0}


class ContractViolation(AssertionError):
    """A result of the wrong type, shape or content."""


def require(cond, text):
    if not cond:
        raise ContractViolation(text)


def check_array(a, dtype, shape, what):
    require(type(a) is np.ndarray, f"{what} is {type(a).__name__}, not ndarray")
    require(a.dtype == np.dtype(dtype), f"{what} dtype {a.dtype}, expected {np.dtype(dtype)}")
    require(a.shape == shape, f"{what} shape {a.shape}, expected {shape}")
    require(a.flags.c_contiguous, f"{what} not C-contiguous")


def check_info(info, keys, what):
    require(type(info) is dict, f"{what} is {type(info).__name__}, not dict")
    require(list(info.keys()) == list(keys), f"{what} keys {list(info.keys())}, expected {list(keys)}")


def unpack(result, count):
    require(type(result) is tuple and len(result) == count,
            f"result is {type(result).__name__}, not a tuple of {count}")
    return result


def check_labels(labels, n):
    check_array(labels, np.int32, (n,), "labels")
    if n:
        require(int(labels.min()) >= -1, f"label below -1: {int(labels.min())}")


def check_segment(result, n):
    labels, info = unpack(result, 2)
    check_labels(labels, n)
    check_info(info, FLOODSEG_INFO, "info")
    require(info["num_points"] == n, f"num_points {info['num_points']} != {n}")
    require(info["num_unassigned"] == int((labels < 0).sum()), "num_unassigned disagrees with labels")
    require(info["num_chunks"] >= 1, "num_chunks < 1")
    require(type(info["cancelled"]) is bool, "cancelled not bool")
    require(type(info["elapsed_seconds"]) is float and info["elapsed_seconds"] >= 0, "elapsed_seconds")


def check_grow(result, n, seed_index):
    idx, info = unpack(result, 2)
    require(type(idx) is np.ndarray and idx.dtype == np.int32 and idx.ndim == 1,
            f"indices {type(idx).__name__} {getattr(idx, 'dtype', None)} {getattr(idx, 'shape', None)}")
    check_info(info, GROW_INFO, "info")
    require(info["num_points"] == idx.shape[0], "num_points disagrees with indices")
    require(info["accepted"] is (idx.shape[0] > 0), "accepted disagrees with indices")
    require(info["seed_index"] == int(seed_index), "seed_index echoed wrongly")
    if idx.size:
        require(bool(np.all(np.diff(idx) > 0)), "indices not strictly ascending")
        require(0 <= int(idx[0]) and int(idx[-1]) < n, "indices out of range")
        require(int(seed_index) in set(idx.tolist()), "seed not among the region's indices")


def check_estimate(result, n):
    eps, tau, alpha, info = unpack(result, 4)
    require(type(eps) is float and type(alpha) is float and type(tau) is int, "result element types")
    require(np.float32(eps) == eps, f"epsilon {eps} is not a float32 value")
    if n == 0:
        require(info == EMPTY_ESTIMATE_INFO, f"empty-cloud info {info}")
        return
    check_info(info, ESTIMATE_INFO, "info")
    require(1 <= info["sample_size_used"] <= n, "sample_size_used out of range")
    require(tau >= 3, f"tau {tau} < 3")
    require(eps >= float(np.float32(1e-4)), f"epsilon {eps} below its floor")


def check_planes(result, n):
    labels, info = unpack(result, 2)
    check_labels(labels, n)
    check_info(info, FLATVOTE_INFO, "info")
    planes = info["planes"]
    require(type(planes) is list and len(planes) == info["num_planes"], "planes list length")
    total = 0
    for k, p in enumerate(planes):
        check_info(p, PLANE_INFO, f"plane {k}")
        require(type(p["centroid"]) is tuple and len(p["centroid"]) == 3, "centroid not a 3-tuple")
        require(type(p["normal"]) is tuple and len(p["normal"]) == 3, "normal not a 3-tuple")
        require(type(p["d"]) is float, "d not a float")
        require(p["size"] == int((labels == k).sum()), f"plane {k} size disagrees with labels")
        total += p["size"]
    require(info["num_unassigned"] == n - total, "num_unassigned != N - sum of sizes")
    if n:
        require(int(labels.max()) < len(planes), "label beyond the plane list")


def check_merge(result, n, labels_in=None):
    """`labels_in`, when known, is what a cancelled run must hand back unchanged."""
    labels, stats = unpack(result, 2)
    check_array(labels, np.int32, (n,), "labels")
    check_info(stats, PATCHWELD_INFO, "stats")
    require(stats["num_points"] == n, "num_points")
    if stats["cancelled"]:
        require(labels_in is None or np.array_equal(labels, labels_in), "cancelled run changed the labels")
    else:
        if n:
            require(int(labels.min()) >= -1, "label below -1")
        require(stats["num_output_regions"] == len(np.unique(labels[labels >= 0])), "num_output_regions disagrees")


def check_voxel_key(key):
    require(type(key) is int and 0 <= key < 2 ** 64, f"voxel_key gave {key!r}")


def check_hash(vh, n):
    require(type(vh).__name__ == "VoxelHash", f"got {type(vh).__name__}")
    k = len(vh)
    require(0 <= k <= n and (k > 0) == (n > 0), f"len {k} for {n} points")


def check_neighbors(rows, n):
    require(type(rows) is np.ndarray and rows.dtype == np.uint32 and rows.ndim == 1,
            f"got {type(rows).__name__} {getattr(rows, 'dtype', None)} {getattr(rows, 'shape', None)}")
    if rows.size:
        require(int(rows.max()) < n, "row beyond the coordinate array")
        require(len(np.unique(rows)) == rows.size, "duplicate rows")


def check_features(result, n):
    eigenvalues, normals = unpack(result, 2)
    check_array(eigenvalues, np.float32, (n, 3), "eigenvalues")
    check_array(normals, np.float32, (n, 3), "normals")


# An odd input that the tests and the driver both pass: dictionaries must
# survive a value whose conversion rewrites them.

class MutatingValue:
    """A number whose conversion changes the dictionary that holds it: "clear"
    empties it, "grow" adds `grow_by` keys, anything else replaces every value."""

    def __init__(self, d, how, value, grow_by=200):
        self.d, self.how, self.value, self.grow_by = d, how, value, grow_by

    def _mutate(self):
        if self.how == "clear":
            self.d.clear()
        elif self.how == "grow":
            for i in range(self.grow_by):
                self.d[f"k{i}"] = i
        else:
            for k in list(self.d):
                self.d[k] = object()
        return self.value

    def __float__(self):
        return float(self._mutate())

    def __index__(self):
        return int(self._mutate())

    def __int__(self):
        return int(self._mutate())

    def __bool__(self):
        return bool(self._mutate())

    def __repr__(self):
        return f"MutatingValue({self.how}, {self.value!r})"
