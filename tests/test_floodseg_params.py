"""The params dictionary of SeededGrower: getters, read order and clamps,
observed through construction errors and grow() results."""

import collections

import numpy as np
import pytest

import clouds
import floodseg

CAST = "Unable to cast Python instance of type "
UP = np.array([0.0, 0.0, 1.0], np.float32)
TINY = np.zeros((3, 3), np.float32)

FLOAT_KEYS = ["epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average",
              "search_radius_approx", "alpha_deg", "confidence", "max_dist_from_cent",
              "seed_planarity_min", "seed_scattering_max", "failrate_threshold"]
SIZE_KEYS = ["tau", "first_refit", "seed_min_neighbors", "failrate_window"]
BOOL_KEYS = ["oriented_normals", "verbose", "perform_cca", "enable_seed_gating"]


def grid(nx=20, ny=10, step=0.02):
    return clouds.grid(nx, ny, step)


def grow_count(coords, seed, normals=None, **params):
    if normals is None:
        normals = np.tile(UP, (len(coords), 1))
    g = floodseg.SeededGrower(coords, normals, normal_mode="use_provided", params=params)
    return g.grow(seed)[1]["num_points"]


def cast_error(params):
    with pytest.raises(RuntimeError) as info:
        floodseg.SeededGrower(TINY, params=params)
    assert str(info.value).startswith(CAST)
    return str(info.value)


# Each key is read with the getter of its type: floats reject None, sizes
# reject Python floats, bools reject str; and each accepts what its type takes.
@pytest.mark.parametrize("key", FLOAT_KEYS)
def test_float_keys(key):
    assert "NoneType" in cast_error({key: None})
    assert "str" in cast_error({key: "0.1"})
    assert "int" in cast_error({key: 10**400})
    for ok in (0.5, 2, np.float64(0.25), np.float32(0.5), np.int16(1), True, 10**300):
        floodseg.SeededGrower(TINY, params={key: ok})


@pytest.mark.parametrize("key", SIZE_KEYS)
def test_size_keys(key):
    assert "float" in cast_error({key: 3.0})
    assert "numpy.float64" in cast_error({key: np.float64(3.0)})
    assert "int" in cast_error({key: -1})
    assert "int" in cast_error({key: 2**64})
    assert "str" in cast_error({key: "3"})
    for ok in (0, 5, True, 2**64 - 1, np.int64(7), np.uint64(2**64 - 1), np.float32(3.7)):
        floodseg.SeededGrower(TINY, params={key: ok})


@pytest.mark.parametrize("key", BOOL_KEYS)
def test_bool_keys(key):
    assert "str" in cast_error({key: "no"})
    assert "list" in cast_error({key: []})
    assert "dict" in cast_error({key: {}})
    for ok in (True, False, None, 0, 2, 0.0, np.float32(1), np.bool_(False), np.int8(0)):
        floodseg.SeededGrower(TINY, params={key: ok})


# The keys are read in a fixed order whatever the dictionary order: the
# first bad value in that order decides the message.
@pytest.mark.parametrize(
    "params, named",
    [
        ({"tau": 3.0, "epsilon": None}, "NoneType"),
        ({"epsilon": None, "tau": 3.0}, "NoneType"),
        ({"first_refit": "x", "tau": 3.0}, "float"),
        ({"alpha_deg": None, "first_refit": 2.5}, "float"),
        ({"failrate_threshold": "x", "failrate_window": 2.5}, "float"),
        ({"seed_min_neighbors": "x", "enable_seed_gating": []}, "list"),
        ({"confidence": "x", "max_dist_from_cent": None}, "str"),
    ],
)
def test_read_order_decides_the_error(params, named):
    assert f"'{named}'" in cast_error(params)


def test_unknown_keys_are_ignored_and_the_dict_is_only_read():
    params = {"Epsilon": "x", "tau ": 3.0, "alpha": None, "confidence": 5, "verbose": 1, "failrate_window": 0,
              "failrate_threshold": float("nan"), "enable_seed_gating": False}
    before = dict(params)
    assert grow_count(grid(), 0, **params) == 200
    assert params == before


def test_dict_subclasses_are_accepted():
    params = collections.OrderedDict(enable_seed_gating=False, tau=3)
    assert grow_count(grid(), 0, **params) == 200

    class Params(dict):
        pass

    g = floodseg.SeededGrower(grid(), params=Params(enable_seed_gating=False))
    assert g.grow(0)[1]["num_points"] == 200


# Python code run while a key is looked up or its value converted may change
# the dictionary: a key that compares equal to "tau" only once reads as
# missing, and a value that deletes itself during its conversion still gives
# the cast error naming its type.
def test_dictionary_changed_while_it_is_read():
    class Fickle:
        calls = 0

        def __hash__(self):
            return hash("tau")

        def __eq__(self, other):
            Fickle.calls += 1
            return Fickle.calls == 1

    coords = np.vstack([grid(), [[5.0, 5.0, 5.0], [5.01, 5.0, 5.0], [5.0, 5.01, 5.0]]]).astype(np.float32)
    g = floodseg.SeededGrower(coords, params={Fickle(): 3, "enable_seed_gating": False})
    assert Fickle.calls >= 2  # the lookup that found it and the one that did not
    assert g.grow(200)[1]["num_points"] == 0  # the default tau 80, not 3

    params = {}

    class Vanishing:
        def __float__(self):
            params.pop("epsilon", None)
            raise TypeError("no float")

    params["epsilon"] = Vanishing()
    assert "Vanishing" in cast_error(params)


# Two points close together and three more far away, gating off: a region of
# 2 needs tau <= 2, which the clamp to 3 never allows; a region of 3 passes.
@pytest.mark.parametrize("tau, two, three", [(0, 0, 3), (1, 0, 3), (2, 0, 3), (True, 0, 3), (False, 0, 3),
                                             (3, 0, 3), (4, 0, 0), (2**64 - 1, 0, 0)])
def test_tau_is_at_least_three(tau, two, three):
    coords = np.array([[0, 0, 0], [0.01, 0, 0], [5, 0, 0], [5.01, 0, 0], [5, 0.01, 0]], np.float32)
    assert grow_count(coords, 0, tau=tau, enable_seed_gating=False) == two
    assert grow_count(coords, 2, tau=tau, enable_seed_gating=False) == three


# epsilon below 1e-6 (or NaN) reads as 1e-6: a search radius of 1e-3 reaches
# a grid of spacing 5e-4 but not one of spacing 2e-3.
@pytest.mark.parametrize("epsilon", [0, 0.0, -5, float("nan"), float("-inf"), 1e-9, 1e-6])
def test_epsilon_floor(epsilon):
    params = dict(epsilon=epsilon, enable_seed_gating=False, perform_cca=False, tau=3)
    assert grow_count(grid(10, 10, 5e-4), 44, **params) == 100
    assert grow_count(grid(10, 10, 2e-3), 44, **params) == 0


# epsilon_multiplier below 0.001 (or NaN) reads as 0.001: a tolerance of
# 3e-5 that takes the rows 2e-5 apart but not those 4e-4 apart, where only
# the seed's own half joins.
@pytest.mark.parametrize("multiplier", [0, -1, float("nan"), 0.0002, 0.001])
def test_epsilon_multiplier_floor(multiplier):
    params = dict(epsilon_multiplier=multiplier, enable_seed_gating=False)
    coords = grid()
    coords[:, 2] = np.where(np.arange(200) % 2 == 0, 1e-5, -1e-5)
    assert grow_count(coords, 0, **params) == 200
    coords[:, 2] = np.where(np.arange(200) % 2 == 0, 2e-4, -2e-4)
    assert grow_count(coords, 0, **params) == 100


# max_dist_from_cent below 0.001 (or NaN) reads as 0.001. Without refits the
# plane point stays at the seed, so exactly the grid points closer than
# max_dist_from_cent to it agree well enough (unit normals).
@pytest.mark.parametrize("value, radius", [(0, 1e-3), (-1, 1e-3), (float("nan"), 1e-3), (1e-3, 1e-3),
                                           (2e-3, 2e-3)])
def test_max_dist_from_cent_floor(value, radius):
    coords = grid(21, 21, 3e-4)
    seed = 220
    params = dict(max_dist_from_cent=value, epsilon=1e-6, first_refit=10**9, enable_seed_gating=False,
                  perform_cca=False, tau=3)
    expected = int(np.sum(np.linalg.norm(coords - coords[seed], axis=1) < radius))
    assert grow_count(coords, seed, **params) == expected


# A line of points 0.15 apart: the end seed has one neighbour (K = 2), an
# inner seed two (K = 3). seed_min_neighbors below 3 reads as 3.
@pytest.mark.parametrize("minimum, end, inner", [(0, 0, 10), (1, 0, 10), (2, 0, 10), (True, 0, 10),
                                                 (3, 0, 10), (4, 0, 0)])
def test_seed_min_neighbors_floor(minimum, end, inner):
    coords = np.zeros((10, 3), np.float32)
    coords[:, 0] = np.arange(10) * 0.15
    params = dict(seed_min_neighbors=minimum, seed_planarity_min=0.0, seed_scattering_max=1.0,
                  first_refit=10**9, perform_cca=False, tau=3)
    assert grow_count(coords, 0, **params) == end
    assert grow_count(coords, 5, **params) == inner


# Two-sided clamps keep NaN, and a NaN bound fails every seed; out-of-range
# bounds move to 0 or 1. The flat grid has zero scattering exactly.
@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, 200),
        ({"seed_planarity_min": float("nan")}, 0),
        ({"seed_planarity_min": -1}, 200),
        ({"seed_planarity_min": 0.9999}, 0),
        ({"seed_scattering_max": float("nan")}, 0),
        ({"seed_scattering_max": -1}, 200),
        ({"seed_scattering_max": 2}, 200),
    ],
)
def test_seed_gate_bounds(params, expected):
    assert grow_count(grid(), 105, **params) == expected


# alpha_deg is in degrees (a negative angle acts through its cosine like the
# positive one); NaN agrees with nothing. The seed's normal is +z, the others
# lean by `tilt` degrees.
@pytest.mark.parametrize(
    "alpha_deg, tilt, expected",
    [(None, 20, 200), (None, 30, 0), (35, 30, 200), (-35, 30, 200), (25, 26, 0), (0.5, 20, 0),
     (float("nan"), 0, 0)],
)
def test_alpha_in_degrees(alpha_deg, tilt, expected):
    a = np.deg2rad(tilt)
    normals = np.tile(np.array([np.sin(a), 0.0, np.cos(a)], np.float32), (200, 1))
    normals[0] = UP
    params = {"enable_seed_gating": False}
    if alpha_deg is not None:
        params["alpha_deg"] = alpha_deg
    assert grow_count(grid(), 0, normals, **params) == expected


# Without the key the angle is 27 degrees, as with the key set to 27: normals
# leaning 0.01 degrees less join, 0.01 degrees more do not. The huge
# max_dist_from_cent keeps the bound at cos(alpha) for every point.
@pytest.mark.parametrize("alpha_deg", [None, 27.0])
@pytest.mark.parametrize("tilt, expected", [(26.99, 200), (27.01, 0)])
def test_alpha_default_is_27_degrees(alpha_deg, tilt, expected):
    a = np.deg2rad(tilt)
    normals = np.tile(np.array([np.sin(a), 0.0, np.cos(a)], np.float32), (200, 1))
    normals[0] = UP
    params = {"enable_seed_gating": False, "max_dist_from_cent": 1e30}
    if alpha_deg is not None:
        params["alpha_deg"] = alpha_deg
    assert grow_count(grid(), 0, normals, **params) == expected


# The truth value of numbers and None through perform_cca and
# enable_seed_gating.
@pytest.mark.parametrize("value, truth", [(True, True), (1, True), (np.float64(0.5), True), (np.int8(-1), True),
                                          (False, False), (None, False), (0.0, False), (np.float32(0), False),
                                          (np.bool_(False), False)])
def test_bool_truth_values(value, truth):
    two = clouds.two_grids()
    assert grow_count(two, 0, perform_cca=value, enable_seed_gating=False) == (200 if truth else 400)
    # Coincident points fail the gate and, without it, all join.
    same = floodseg.SeededGrower(np.ones((100, 3), np.float32), params={"enable_seed_gating": value})
    assert same.grow(0)[1]["num_points"] == (0 if truth else 100)
