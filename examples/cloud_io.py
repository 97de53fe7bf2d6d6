"""Synthetic scenes and a numpy-only reader for PCD and LAS point files."""

import struct

import numpy as np


def synthetic_room(spacing=0.05, noise=0.003, size=(5.0, 4.0, 3.0), clutter=500, seed=0):
    """The six faces of a box-shaped room with a little noise and some clutter.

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


def _lzf_decompress(data, size):
    out = bytearray(size)
    i = o = 0
    n = len(data)
    while i < n:
        c = data[i]
        i += 1
        if c < 32:
            run = c + 1
            out[o:o + run] = data[i:i + run]
            i += run
            o += run
        else:
            length = c >> 5
            if length == 7:
                length += data[i]
                i += 1
            length += 2
            ref = o - (((c & 31) << 8) | data[i]) - 1
            i += 1
            for k in range(length):
                out[o + k] = out[ref + k]
            o += length
    return bytes(out)


def read_pcd(path):
    with open(path, "rb") as f:
        header = {}
        while True:
            line = f.readline().decode("ascii", "replace").strip()
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(" ")
            header[key.upper()] = value.split()
            if key.upper() == "DATA":
                break
        body = f.read()
    fields = header["FIELDS"]
    sizes = [int(s) for s in header["SIZE"]]
    types = header["TYPE"]
    counts = [int(c) for c in header.get("COUNT", ["1"] * len(fields))]
    n = int(header["POINTS"][0])
    kind = header["DATA"][0]
    dtypes = [np.dtype(("f" if t == "F" else ("i" if t == "I" else "u")) + str(s)) for t, s in zip(types, sizes)]
    cols = {}
    if kind == "ascii":
        table = np.loadtxt(body.decode().splitlines(), ndmin=2)
        pos = 0
        for name, c in zip(fields, counts):
            cols[name] = table[:, pos]
            pos += c
    elif kind == "binary":
        dt = np.dtype([(f"{name}_{k}", d) for name, d, c in zip(fields, dtypes, counts) for k in range(c)])
        rec = np.frombuffer(body, dtype=dt, count=n)
        for name in fields:
            cols[name] = rec[f"{name}_0"]
    elif kind == "binary_compressed":
        csize, usize = struct.unpack("<II", body[:8])
        raw = _lzf_decompress(body[8:8 + csize], usize)
        pos = 0
        for name, d, c in zip(fields, dtypes, counts):
            block = np.frombuffer(raw, dtype=d, count=n * c, offset=pos)
            cols[name] = block[::c]
            pos += n * c * d.itemsize
    else:
        raise ValueError(f"unsupported PCD data kind {kind}")
    pts = np.c_[cols["x"], cols["y"], cols["z"]].astype(np.float32)
    return pts[np.isfinite(pts).all(axis=1)]


def read_las(path):
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 96)[0]
    record_len = struct.unpack_from("<H", data, 105)[0]
    count = struct.unpack_from("<I", data, 107)[0]
    if data[24] == 1 and data[25] >= 4 and count == 0:
        count = struct.unpack_from("<Q", data, 247)[0]
    scale = np.array(struct.unpack_from("<3d", data, 131))
    shift = np.array(struct.unpack_from("<3d", data, 155))
    rec = np.frombuffer(data, dtype=np.uint8, count=count * record_len, offset=offset).reshape(count, record_len)
    xyz = rec[:, :12].copy().view("<i4").reshape(count, 3) * scale + shift
    xyz -= xyz.min(axis=0)  # keep float32 precision on georeferenced data
    return xyz.astype(np.float32)


def read_points(path):
    lower = str(path).lower()
    if lower.endswith(".pcd"):
        return read_pcd(path)
    if lower.endswith(".las"):
        return read_las(path)
    raise ValueError("expected a .pcd or .las file")
