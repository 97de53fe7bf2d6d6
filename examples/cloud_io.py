"""A numpy-only reader for PCD and LAS point files."""

import struct

import numpy as np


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


def read_pcd(path, keep_invalid=False):
    """The x, y, z of a PCD file as float32 (N, 3).

    Organized scans store invalid pixels as rows of NaN; they are left out unless
    `keep_invalid`, which returns every row as stored.
    """
    with open(path, "rb") as f:
        header = {}
        while True:
            raw = f.readline()
            if not raw:
                raise ValueError(f"{path}: the PCD header ends before its DATA line")
            line = raw.decode("ascii", "replace").strip()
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
        lines = [line for line in body.decode().splitlines() if line.strip()]
        # loadtxt of no lines gives a table of the wrong width (and a warning).
        table = np.loadtxt(lines, ndmin=2) if lines else np.empty((0, sum(counts)))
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
    return pts if keep_invalid else pts[np.isfinite(pts).all(axis=1)]


def read_las_records(path):
    """(xyz as float64 file coordinates, classification as uint8) of an uncompressed LAS file.

    The coordinates are returned as stored, georeferenced ones included: see to_local_origin.
    """
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 96)[0]
    point_format = data[104] & 0x3F
    record_len = struct.unpack_from("<H", data, 105)[0]
    count = struct.unpack_from("<I", data, 107)[0]
    if data[24] == 1 and data[25] >= 4 and count == 0:
        count = struct.unpack_from("<Q", data, 247)[0]
    scale = np.array(struct.unpack_from("<3d", data, 131))
    shift = np.array(struct.unpack_from("<3d", data, 155))
    rec = np.frombuffer(data, dtype=np.uint8, count=count * record_len, offset=offset).reshape(count, record_len)
    xyz = rec[:, :12].copy().view("<i4").reshape(count, 3) * scale + shift
    # Formats 6-10 keep the class in a byte of its own; formats 0-5 in the low 5 bits of byte 15.
    classes = rec[:, 16].copy() if point_format >= 6 else rec[:, 15] & 0x1F
    return xyz, classes


def to_local_origin(xyz):
    """(float32 points relative to the float64 origin, the origin).

    float32 keeps 24 bits of a coordinate, so points stored in a national grid (millions of
    units from the origin) lose their detail when converted as they are. Subtracting the
    corner first, in float64, keeps it; add the origin back (in float64) to return to the
    file's coordinates.
    """
    xyz = np.asarray(xyz, dtype=np.float64)
    origin = xyz.min(axis=0) if len(xyz) else np.zeros(3)
    return (xyz - origin).astype(np.float32), origin


def read_las(path):
    """The points of a LAS file as float32, moved to a local origin (the bounding box's corner)."""
    return to_local_origin(read_las_records(path)[0])[0]


def read_points(path, keep_invalid=False):
    """float32 (N, 3) points of a .pcd or .las file; see read_pcd for `keep_invalid`."""
    lower = str(path).lower()
    if lower.endswith(".pcd"):
        return read_pcd(path, keep_invalid)
    if lower.endswith(".las"):
        return read_las(path)
    raise ValueError("expected a .pcd or .las file")
