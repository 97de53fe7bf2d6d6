"""Synthetic point clouds for the example and the benchmarks.

Every generator is deterministic: the same arguments (and, where one is taken, a generator
in the same state) give the same arrays, so timings of different builds see the same input.
"""

import numpy as np

# box_surface: points per square metre of face, and the edge of the tiles that give its
# rows a scan-like order. This density gives about 26 neighbours within 0.05.
BOX_DENSITY = 3_300.0
BOX_TILE = 0.25

# rooms_and_facades: the room, the spacing of rooms along x, the points per room and the
# noise across every surface.
ROOM = np.array([5.0, 4.0, 3.0])
ROOM_PITCH = 6.0
POINTS_PER_ROOM = 150_000
ROOM_NOISE = 0.003


def gridded_room(spacing=0.05, noise=0.003, size=(5.0, 4.0, 3.0), clutter=500, seed=0):
    """The six faces of a box-shaped room sampled on a grid, with a little noise and some clutter.

    Returns (points as float32 (N,3), face id per point; clutter is -1).
    """
    rng = np.random.default_rng(seed)
    sx, sy, sz = size
    faces = []

    def grid(u_len, v_len):
        u = np.arange(0.0, u_len, spacing)
        v = np.arange(0.0, v_len, spacing)
        uu, vv = np.meshgrid(u, v, indexing="ij")
        return uu.ravel(), vv.ravel()

    u, v = grid(sx, sy)
    faces.append(np.c_[u, v, np.zeros_like(u)])          # floor
    faces.append(np.c_[u, v, np.full_like(u, sz)])       # ceiling
    u, v = grid(sx, sz)
    faces.append(np.c_[u, np.zeros_like(u), v])          # wall y = 0
    faces.append(np.c_[u, np.full_like(u, sy), v])       # wall y = sy
    u, v = grid(sy, sz)
    faces.append(np.c_[np.zeros_like(u), u, v])          # wall x = 0
    faces.append(np.c_[np.full_like(u, sx), u, v])       # wall x = sx
    ids = np.concatenate([np.full(len(f), i) for i, f in enumerate(faces)])
    pts = np.concatenate(faces)
    pts += rng.normal(scale=noise, size=pts.shape)
    if clutter:
        blob = rng.uniform([1.0, 1.0, 0.2], [4.0, 3.0, 2.5], size=(clutter, 3))
        pts = np.concatenate([pts, blob])
        ids = np.concatenate([ids, np.full(clutter, -1)])
    return pts.astype(np.float32), ids


def floor_walls_boxes(n, seed=0):
    """n points drawn at random on a 10 x 8 floor, two 3 m walls and twenty boxes, with 1 mm noise."""
    rng = np.random.default_rng(seed)
    parts = []
    counts = rng.multinomial(n, [0.4, 0.2, 0.2, 0.2])
    # floor (10 x 8), two walls (3 m high), boxes scattered on the floor
    u, v = rng.random((2, counts[0]))
    parts.append(np.c_[u * 10, v * 8, np.zeros(counts[0])])
    u, v = rng.random((2, counts[1]))
    parts.append(np.c_[u * 10, np.zeros(counts[1]), v * 3])
    u, v = rng.random((2, counts[2]))
    parts.append(np.c_[np.zeros(counts[2]), u * 8, v * 3])
    face = rng.integers(0, 3, counts[3])
    u, v = rng.random((2, counts[3]))
    corner = rng.integers(0, 20, counts[3])
    ox, oy = 1 + (corner % 5) * 1.8, 1 + (corner // 5) * 1.7
    box = np.where(face[:, None] == 0, np.c_[u, v, np.full_like(u, 0.8)],
                   np.where(face[:, None] == 1, np.c_[u, np.zeros_like(u), v * 0.8],
                            np.c_[np.zeros_like(u), u, v * 0.8]))
    parts.append(box + np.c_[ox, oy, np.zeros_like(ox)])
    pts = np.vstack(parts) + rng.normal(0, 0.001, (n, 3))
    return pts.astype(np.float32)


def box_surface(n, seed=0, shuffle=False, density=BOX_DENSITY):
    """n points uniformly on the faces of a cube whose side keeps the density constant.

    The points come in tile order, as rows of a scan do; shuffle=True leaves them in random order.
    """
    side = np.sqrt(n / (6.0 * density))
    rng = np.random.default_rng(seed)
    uv = rng.uniform(0.0, side, size=(n, 2))
    face = rng.integers(0, 6, size=n)
    pts = np.empty((n, 3))
    axis = face % 3
    offset = np.where(face < 3, 0.0, side)
    for a in range(3):
        rows = axis == a
        others = [b for b in range(3) if b != a]
        pts[rows, a] = offset[rows]
        pts[rows, others[0]] = uv[rows, 0]
        pts[rows, others[1]] = uv[rows, 1]
    # A little noise across the faces, as from a scanner.
    pts += rng.normal(scale=0.002, size=pts.shape)
    if not shuffle:
        tiles = np.floor(pts / BOX_TILE).astype(np.int64)
        pts = pts[np.lexsort((uv[:, 0], tiles[:, 2], tiles[:, 1], tiles[:, 0], face))]
    return pts.astype(np.float32)


def scattered_patches(n_points, n_planes, rng, density=1000.0, noise=0.002, clutter=0.02):
    """Rectangular patches of random orientation holding `density` points per
    square metre, spread over a box that grows with the cloud, plus clutter.

    Returns float32 coordinates, unit normals for every point (the patch's
    normal, or a random direction for clutter) and the patch sizes.
    """
    n_clutter = int(n_points * clutter)
    weights = rng.uniform(0.5, 1.5, n_planes)
    counts = np.floor(weights / weights.sum() * (n_points - n_clutter)).astype(int)
    counts[0] += n_points - n_clutter - counts.sum()
    box = 1.5 * np.sqrt(counts.sum() / density)
    coords, normals = [], []
    for count in counts:
        normal = rng.normal(size=3)
        normal /= np.linalg.norm(normal)
        u = np.cross(normal, [1.0, 0.0, 0.0] if abs(normal[0]) < 0.9 else [0.0, 1.0, 0.0])
        u /= np.linalg.norm(u)
        v = np.cross(normal, u)
        aspect = rng.uniform(1.0, 2.0)
        side = np.sqrt(count / density / aspect)
        extent = np.array([side * aspect, side])
        origin = rng.uniform(-0.5, 0.5, 3) * box
        ab = rng.uniform(0.0, 1.0, (count, 2)) * extent
        pts = origin + ab[:, :1] * u + ab[:, 1:] * v + rng.normal(0.0, noise, (count, 1)) * normal
        coords.append(pts)
        normals.append(np.repeat(normal[None, :], count, axis=0))
    coords.append(rng.uniform(-0.6, 0.6, (n_clutter, 3)) * box)
    junk = rng.normal(size=(n_clutter, 3))
    normals.append(junk / np.linalg.norm(junk, axis=1, keepdims=True))
    order = rng.permutation(n_points)
    return (np.vstack(coords)[order].astype(np.float32), np.vstack(normals)[order].astype(np.float32), counts)


def tilted_plane_grid(n, rng):
    """n points on a gently tilted plane, in grid rows about 0.02 apart, with a little noise."""
    side = int(np.ceil(np.sqrt(n)))
    k = np.arange(n)
    x = (k % side) * 0.02
    y = (k // side) * 0.02
    z = 0.05 * x + 0.002 * rng.standard_normal(n)
    return np.stack([x, y, z], axis=1).astype(np.float32)


def patched_room(n, spacing=0.012, patch=0.2, noise=0.001, unlabelled=0.03, seed=0):
    """An over-segmented room: the six faces of a box room, drawn at random at a constant
    density (the room grows with n), cut into square patches labelled in random order.

    A fraction `unlabelled` of the points is labelled -1, and the points are shuffled.
    Returns (float32 coordinates, int32 labels, number of patches).
    """
    rng = np.random.default_rng(seed)
    base = np.array([5.0, 4.0, 2.8])
    base_area = 2 * (base[0] * base[1] + base[0] * base[2] + base[1] * base[2])
    dims = base * np.sqrt(n * spacing * spacing / base_area)
    w, d, h = dims
    faces = [  # (fixed axis, fixed value, extents of the two free axes)
        (2, 0.0, (w, d)), (2, h, (w, d)),
        (1, 0.0, (w, h)), (1, d, (w, h)),
        (0, 0.0, (d, h)), (0, w, (d, h)),
    ]
    areas = np.array([e[0] * e[1] for _, _, e in faces])
    counts = np.floor(n * areas / areas.sum()).astype(int)
    counts[0] += n - counts.sum()
    coords, labels, next_label = [], [], 0
    for (axis, value, (eu, ev)), m in zip(faces, counts):
        uv = rng.random((m, 2)) * (eu, ev)
        pu, pv = int(np.ceil(eu / patch)), int(np.ceil(ev / patch))
        cell = np.minimum((uv[:, 0] / patch).astype(int), pu - 1) * pv + np.minimum((uv[:, 1] / patch).astype(int), pv - 1)
        free = [a for a in range(3) if a != axis]
        pts = np.empty((m, 3))
        pts[:, free[0]], pts[:, free[1]] = uv[:, 0], uv[:, 1]
        pts[:, axis] = value + rng.normal(0.0, noise, m)
        coords.append(pts)
        labels.append(next_label + cell)
        next_label += pu * pv
    coords = np.vstack(coords).astype(np.float32)
    labels = rng.permutation(next_label)[np.concatenate(labels)].astype(np.int32)
    labels[rng.random(n) < unlabelled] = -1
    order = rng.permutation(n)
    return coords[order], labels[order], next_label


def box_faces(lo, hi):
    """(origin, u axis, v axis) of the six faces of an axis-aligned box."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    d = hi - lo
    ex, ey, ez = np.diag(d)
    return [
        (lo, ex, ey), (lo + ez, ex, ey),
        (lo, ey, ez), (lo + ex, ey, ez),
        (lo, ex, ez), (lo + ey, ex, ez),
    ]


def _room_unit_surfaces(k):
    """The surfaces of room k: its six faces, two boxes on its floor and the facade in front."""
    x0 = k * ROOM_PITCH
    surfaces = box_faces([x0, 0, 0], [x0 + ROOM[0], ROOM[1], ROOM[2]])
    for bx, by, size in ((1.0, 1.0, 0.6), (3.2, 2.5, 0.9)):
        surfaces += box_faces([x0 + bx, by, 0], [x0 + bx + size, by + size, size])[1:]
    # Facade in front of the room, 1 m away, 6 m wide and 6 m high.
    surfaces.append((np.array([x0 - 0.5, -1.0, 0.0]), np.array([6.0, 0, 0]), np.array([0, 0, 6.0])))
    return surfaces


def _in_window(u, v):
    """Three windows per facade row, two rows: holes in the facade."""
    cu = (u * 6.0) % 2.0
    cv = (v * 6.0) % 3.0
    return (cu > 0.5) & (cu < 1.5) & (cv > 1.0) & (cv < 2.2)


def rooms_and_facades(n, seed=0):
    """A row of rooms (six faces, two boxes of clutter on the floor, a few stray points inside)
    with a windowed facade wall in front of every room, at a fixed density: about n points."""
    rng = np.random.default_rng(seed)
    units = max(1, round(n / POINTS_PER_ROOM))
    per_unit = len(_room_unit_surfaces(0))
    surfaces = [s for k in range(units) for s in _room_unit_surfaces(k)]
    facade = np.array([i % per_unit == per_unit - 1 for i in range(len(surfaces))])
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in surfaces])
    n_stray = n // 200
    counts = rng.multinomial(n - n_stray, areas / areas.sum())
    parts = []
    for (o, u, v), c, is_facade in zip(surfaces, counts, facade):
        a, b = rng.random((2, int(c * (1.4 if is_facade else 1.0)) + 1))
        if is_facade:
            keep = ~_in_window(a, b)
            a, b = a[keep][:c], b[keep][:c]
        normal = np.cross(u, v)
        normal /= np.linalg.norm(normal)
        pts = o + a[:, None] * u + b[:, None] * v + rng.normal(0, ROOM_NOISE, (len(a), 1)) * normal
        parts.append(pts)
    got = sum(len(p) for p in parts)
    stray = rng.random((n - got, 3)) * np.array([units * ROOM_PITCH, ROOM[1], ROOM[2]])
    parts.append(stray)
    return np.concatenate(parts).astype(np.float32)
