"""Open3D's time for the same work, where Open3D is importable (no module needs it)."""

import contextlib
import os
import time

import numpy as np


_THREADS = 1


@contextlib.contextmanager
def _pinned():
    """Keeps the calling thread, and every thread Open3D starts from it, on the first
    `threads` CPUs of the process: OMP_NUM_THREADS alone does not hold all of Open3D's
    parallel loops to one thread."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(saved)[:_THREADS])
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def load_open3d(threads):
    """(open3d on `threads` threads with its messages off, None), or (None, why it failed to import)."""
    global _THREADS
    _THREADS = max(1, threads)
    # Must be set before open3d starts its thread pool.
    os.environ["OMP_NUM_THREADS"] = str(threads)
    try:
        with _pinned():
            import open3d as o3d
    except (ImportError, OSError) as exc:
        return None, str(exc).splitlines()[0] if str(exc) else type(exc).__name__
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    return o3d, None


def _cloud(o3d, pts):
    return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.asarray(pts, dtype=np.float64)))


def covariances_seconds(o3d, pts, radius):
    """Seconds of estimate_covariances with a radius search (its tree build included)."""
    cloud = _cloud(o3d, pts)
    with _pinned():
        t0 = time.perf_counter()
        cloud.estimate_covariances(o3d.geometry.KDTreeSearchParamRadius(radius))
        return time.perf_counter() - t0


def plane_loop(o3d, pts, distance, min_points, max_iterations=1000, miss=0.01, seed=7):
    """(seconds, planes found) of a sequential segment_plane loop that removes each plane's inliers.

    It stops once fewer than min_points points remain or a plane has fewer inliers than that,
    and draws up to max_iterations samples per plane, fewer once the chance of having missed
    the best plane is below `miss`.
    """
    cloud = _cloud(o3d, pts)
    o3d.utility.random.seed(seed)
    planes = 0
    with _pinned():
        t0 = time.perf_counter()
        while len(cloud.points) >= min_points:
            _, inliers = cloud.segment_plane(distance_threshold=distance, ransac_n=3,
                                             num_iterations=max_iterations, probability=1.0 - miss)
            if len(inliers) < min_points:
                break
            planes += 1
            cloud = cloud.select_by_index(inliers, invert=True)
        return time.perf_counter() - t0, planes
