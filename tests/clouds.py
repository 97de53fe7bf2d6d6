"""Point clouds shared by the test modules: exact grids, noisy box and room
surfaces, and constant normals. Every generator is deterministic, so a test
sees the same array on every run."""

import numpy as np


def grid(nx, ny, step, x0=0.0, y0=0.0, z=0.0, indexing="ij", dtype=np.float32):
    """An nx by ny grid of spacing `step` on the plane z = `z`, starting at (x0, y0).

    With indexing="ij" the rows run along y first (x is the slow index), with
    "xy" along x first. `dtype=None` keeps the float64 coordinates."""
    xs, ys = np.meshgrid(x0 + np.arange(nx) * step, y0 + np.arange(ny) * step, indexing=indexing)
    pts = np.stack([xs.ravel(), ys.ravel(), np.full(xs.size, z)], axis=1)
    return pts if dtype is None else pts.astype(dtype)


def two_grids(nx=20, ny=10, step=0.02, gap=0.1):
    """Two copies of one grid side by side along x, the second starting `gap`
    beyond the first one's last column."""
    a = grid(nx, ny, step)
    b = grid(nx, ny, step, x0=float(a[:, 0].max()) + gap)
    return np.vstack([a, b])


def normals_along(n, v=(0.0, 0.0, 1.0)):
    """n float32 rows of the vector `v`."""
    return np.tile(np.float32(v), (n, 1))


def room(n_per_face=4000, size=(2.0, 1.6, 1.2), noise=0.003, seed=0):
    """Six faces of a box, each with n_per_face points and a few mm of noise.
    Rows are grouped by face."""
    rng = np.random.default_rng(seed)
    dims = np.array(size)
    faces = []
    for axis, at_max in [(2, 0), (2, 1), (0, 0), (0, 1), (1, 0), (1, 1)]:
        pts = rng.random((n_per_face, 3)) * dims
        pts[:, axis] = dims[axis] * at_max + rng.normal(0.0, noise, n_per_face)
        faces.append(pts)
    return np.concatenate(faces).astype(np.float32)


def box_scene(n_per_face=1500, seed=0, noise=0.003):
    """Five faces of a 3 m box, of different sizes, with noise."""
    rng = np.random.default_rng(seed)
    faces = []
    for axis, level, k in [(2, 0.0, 1.0), (0, 0.0, 0.8), (1, 0.0, 0.6), (0, 3.0, 0.45), (1, 3.0, 0.3)]:
        m = int(n_per_face * k)
        pts = rng.uniform(0.2, 2.8, (m, 3))
        pts[:, axis] = level + rng.normal(0, noise, m)
        faces.append(pts)
    return np.vstack(faces).astype(np.float32)


def cube_surface(n=600, seed=5):
    """A noisy unit cube surface shifted by 0.5, in no particular order."""
    rng = np.random.default_rng(seed)
    pts = rng.random((n, 3))
    axis = rng.integers(0, 3, n)
    pts[np.arange(n), axis] = rng.integers(0, 2, n) + rng.normal(0.0, 0.002, n)
    return (pts + 0.5).astype(np.float32)


def two_noisy_patches(seed=5):
    """Two noisy perpendicular 2 m patches, 800 points on z = 0 and 600 on y = 2.5."""
    rng = np.random.default_rng(seed)
    a = np.column_stack([rng.uniform(0, 2, 800), rng.uniform(0, 2, 800), rng.normal(0, 0.004, 800)])
    b = np.column_stack([rng.uniform(0, 2, 600), 2.5 + rng.normal(0, 0.004, 600), rng.uniform(0, 2, 600)])
    return np.vstack([a, b]).astype(np.float32)
