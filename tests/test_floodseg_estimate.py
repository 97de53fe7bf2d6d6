import math

import numpy as np
import pytest

import floodseg
from reference import draw, mt19937

F32 = np.float32
FLT_MAX = np.finfo(np.float32).max
MULTIPLIERS = [1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0]


def degrees_of(tau, tau0):
    x = F32(1.0) - F32(0.125) * F32(tau) / F32(tau0)
    return math.degrees(math.acos(min(1.0, max(-1.0, float(x)))))


# ---------------------------------------------------------------------------
# Brute-force reference: the same sampling and estimation in numpy, drawing
# from the reference Mersenne Twister.


def reference_sample(n, m, seed):
    order = list(range(n))
    gen = mt19937(seed)
    for k in range(n - 1):
        j = draw(gen, n - k)
        if j:
            order[k], order[k + j] = order[k + j], order[k]
    return order[:m]


def median32(values):
    v = np.sort(np.asarray(values, dtype=F32))
    n = len(v)
    if n == 0:
        return F32(0.0)
    if n % 2:
        return v[n // 2]
    return F32((v[n // 2 - 1] + v[n // 2]) * F32(0.5))


def sq_dists(pts, p):
    with np.errstate(over="ignore", invalid="ignore"):
        d = p[None, :] - pts
        return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def reference_estimate(coords, sample_size, seed):
    pts = np.ascontiguousarray(coords, dtype=F32)
    n = len(pts)
    m = max(1, min(n, sample_size))
    sample = reference_sample(n, m, seed)

    spacing = []
    for i in sample:
        sq = sq_dists(pts, pts[i])
        sq = np.sort(sq[sq < FLT_MAX])
        if len(sq) >= 8:
            spacing.append(np.sqrt(sq[7]))
    base = median32(spacing)
    if not base > 0:
        base = F32(0.05)
    radii = [max(F32(1e-4), F32(c) * base) for c in MULTIPLIERS]

    chosen = []
    for i in sample:
        p = pts[i]
        sq = sq_dists(pts, p)
        choice = radii[-1]
        for r in radii:
            near = np.flatnonzero(sq < r)
            if len(near) < 6:
                continue
            a = (pts[near] - p).astype(np.float64)
            lam = np.linalg.eigvalsh(a.T @ a)
            floor = max(lam[0], 1e-12)
            # The fixture must keep float32 rounding away from the threshold.
            assert abs(lam[1] - 3.0 * floor) > 1e-4 * lam[2], "fixture too close to ratio 3"
            if lam[1] / floor >= 3.0:
                choice = r
                break
        chosen.append(choice)
    epsilon = max(F32(1e-4), median32(chosen))

    counts = [np.count_nonzero(sq_dists(pts, pts[i]) < epsilon) for i in sample]
    tau0 = max(F32(3.0), median32(counts))
    tau = int(math.floor(float(tau0) + 0.5))
    return float(epsilon), tau, degrees_of(tau, tau0), m, float(tau0), float(base)


@pytest.fixture(scope="module")
def uneven_cloud():
    # A sparse and a denser noisy plane and a round blob, with few points per
    # candidate radius: sample points settle at different candidates, and the
    # result depends on which points the seed puts into a small sample.
    rng = np.random.default_rng(7)
    sparse = np.c_[rng.random((150, 2)) * 20, rng.normal(0, 0.02, 150)]
    dense = np.c_[rng.random((150, 2)) * 8 + [30, 0], rng.normal(0, 0.02, 150)][:, [0, 2, 1]]
    blob = rng.normal(0, 1.5, (100, 3)) + [0, 40, 0]
    return np.vstack([sparse, dense, blob])


def check_against_reference(coords, sample_size, seed):
    eps, tau, alpha, info = floodseg.estimate_parameters(coords, sample_size=sample_size, seed=seed)
    r_eps, r_tau, r_alpha, r_m, r_tau0, r_base = reference_estimate(coords, sample_size, seed)
    assert (info["sample_size_used"], info["base_spacing"], eps, info["tau0"], tau) == (
        r_m, r_base, r_eps, r_tau0, r_tau)
    assert alpha == pytest.approx(r_alpha, rel=1e-6)
    return eps, tau, info["base_spacing"]


# ---------------------------------------------------------------------------


def test_empty_cloud_result():
    eps, tau, alpha, info = floodseg.estimate_parameters(np.zeros((0, 3), np.float32), seed=9)
    assert (eps, tau, alpha) == (0.029999999329447746, 80, 29.0)
    assert list(info.items()) == [("sample_size_used", 0), ("tau0", 0), ("base_spacing", 0.0),
                                  ("estimate_seconds", 0.0)]
    assert type(info["tau0"]) is int


def test_result_types_and_info_order(uneven_cloud):
    eps, tau, alpha, info = floodseg.estimate_parameters(uneven_cloud, sample_size=30, seed=3)
    assert type(eps) is float and type(tau) is int and type(alpha) is float
    assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
    assert type(info["tau0"]) is float and info["seed"] == 3
    assert info["estimate_seconds"] >= 0.0
    for v in (eps, alpha, info["tau0"], info["base_spacing"]):
        assert float(F32(v)) == v


@pytest.mark.parametrize("shape", [(3,), (4, 2), (4, 4), (2, 3, 1), ()])
def test_bad_shape(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        floodseg.estimate_parameters(np.zeros(shape, np.float32))


@pytest.mark.parametrize("kwargs", [
    {"sample_size": 2.0}, {"sample_size": -1}, {"sample_size": 2**64},
    {"seed": 2**32}, {"seed": -1}, {"seed": 1.0},
])
def test_argument_conversion_errors(kwargs):
    with pytest.raises(TypeError):
        floodseg.estimate_parameters(np.zeros((10, 3), np.float32), **kwargs)


def test_sample_size_is_keyword_only():
    with pytest.raises(TypeError):
        floodseg.estimate_parameters(np.zeros((10, 3), np.float32), 5)


@pytest.mark.parametrize("sample_size, expected", [(0, 1), (1, 1), (17, 17), (400, 400),
                                                   (401, 400), (2**64 - 1, 400)])
def test_sample_size_used(uneven_cloud, sample_size, expected):
    _, _, _, info = floodseg.estimate_parameters(uneven_cloud, sample_size=sample_size)
    assert info["sample_size_used"] == expected


@pytest.mark.parametrize("n", [6, 7, 8, 20])
def test_identical_points(n):
    eps, tau, alpha, info = floodseg.estimate_parameters(np.full((n, 3), 1.25, np.float32))
    assert (eps, tau, info["tau0"], info["base_spacing"]) == (0.5, n, float(n), float(F32(0.05)))
    assert alpha == pytest.approx(28.955, abs=1e-3)
    assert alpha == pytest.approx(degrees_of(n, n), rel=1e-6)


def test_small_planar_cloud_picks_smallest_candidate():
    # Seven coplanar points within 0.2 of each other: fewer than 8 points give
    # base spacing 0.05, and every neighbourhood at the first candidate
    # (radius value 0.05) holds all seven and is flat.
    ring = [(0.1 * math.cos(a), 0.1 * math.sin(a), 0.0) for a in np.arange(6) * math.pi / 3]
    cloud = np.array([(0.0, 0.0, 0.0)] + ring, np.float32)
    eps, tau, _, info = floodseg.estimate_parameters(cloud)
    assert (eps, tau, info["base_spacing"]) == (float(F32(0.05)), 7, float(F32(0.05)))


@pytest.mark.parametrize("xs, tau0, tau", [
    ([0.0, 0.5, 0.5, 1.0], 3.5, 4),             # neighbour counts 3, 3, 4, 4
    ([0.0, 0.5, 0.5, 0.5, 1.0, 2.0], 4.5, 5),   # counts 1, 4, 4, 5, 5, 5
    ([0.0, 2.0], 3.0, 3),                        # counts 1, 1: floor of tau0
])
def test_tau_rounds_half_away_from_zero(xs, tau0, tau):
    # Collinear points on an axis have a scatter of rank one, so every choice
    # is the largest candidate, 0.5 (distances below 0.7071 count).
    cloud = np.array([[x, 0.0, 0.0] for x in xs], np.float32)
    eps, got_tau, alpha, info = floodseg.estimate_parameters(cloud)
    assert (eps, info["tau0"], got_tau) == (0.5, tau0, tau)
    assert alpha == pytest.approx(degrees_of(tau, tau0), rel=1e-6)


# Seed 37 swaps the last row into place 0 at the first step of the shuffle,
# which a draw range one short would never do.
@pytest.mark.parametrize("sample_size, seed", [(25, 0), (25, 1), (25, 12345), (25, 2**32 - 1),
                                               (8, 99), (400, 5), (25, 37)])
def test_matches_reference(uneven_cloud, sample_size, seed):
    check_against_reference(uneven_cloud, sample_size, seed)


def test_seed_changes_sample(uneven_cloud):
    results = {floodseg.estimate_parameters(uneven_cloud, sample_size=25, seed=s)[3]["base_spacing"]
               for s in range(6)}
    assert len(results) > 1


def test_repeatable(uneven_cloud):
    first = floodseg.estimate_parameters(uneven_cloud, sample_size=50, seed=42)
    for _ in range(3):
        again = floodseg.estimate_parameters(uneven_cloud, sample_size=50, seed=42)
        assert again[:3] == first[:3]
        assert (again[3]["tau0"], again[3]["base_spacing"]) == (first[3]["tau0"], first[3]["base_spacing"])


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("n", [5, 30])
def test_all_non_finite_cloud(value, n):
    # No point has a neighbour, not even itself: spacing falls back to 0.05,
    # every choice is the largest candidate and tau0 is its floor.
    eps, tau, alpha, info = floodseg.estimate_parameters(np.full((n, 3), value, np.float32))
    assert (eps, tau, info["tau0"], info["base_spacing"]) == (0.5, 3, 3.0, float(F32(0.05)))
    assert alpha == pytest.approx(degrees_of(3, 3.0), rel=1e-6)


@pytest.mark.parametrize("bad_row", [
    [np.nan, 0.0, 0.0], [0.0, np.inf, 0.0], [-np.inf, np.nan, np.inf], [1e30, -1e30, 3e38],
])
def test_non_finite_rows_are_never_neighbours(uneven_cloud, bad_row):
    # Such rows may be sampled (they count no neighbours) but never appear in
    # another point's neighbourhood; huge finite rows overflow every distance.
    cloud = uneven_cloud.astype(np.float32)
    cloud[::7] = bad_row
    for seed in (0, 4):
        eps, tau, _ = check_against_reference(cloud, 60, seed)
        assert math.isfinite(eps) and tau >= 3
