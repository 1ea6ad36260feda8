"""Network model: node weights, node positions, centroids and the unit-circle move."""

import re

import numpy as np
import pytest

import _derovid as kv

NAN_SUFFIX = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"
SINGULAR_WARNING = "solve(): system is singular; attempting approx solution"


# ---------------------------------------------------------------- references


def undirected_pairs(n):
    return [(a, b) for b in range(1, n) for a in range(b)]


def normalise(acc):
    return acc / np.maximum(np.abs(acc).sum(axis=1, keepdims=True), 0.0001)


def undirected_weights(lw, n):
    acc = np.zeros((lw.shape[0], n))
    for k, (a, b) in enumerate(undirected_pairs(n)):
        acc[:, a] += 0.5 * lw[:, k]
        acc[:, b] += 0.5 * lw[:, k]
    return normalise(acc)


def directed_weights(lw, n, self_weight=2.0):
    # Unit u's ground-by-response matrix: M[u, i, j] = column j*n + i.
    m = lw.reshape(lw.shape[0], n, n).transpose(0, 2, 1)
    diag = np.einsum("uii->ui", m)
    acc = m.sum(axis=2) + m.sum(axis=1) + (self_weight - 2.0) * diag
    return normalise(acc)


def key_weights(lw, from_, to, n_codes, self_weight=2.0):
    acc = np.zeros((lw.shape[0], n_codes))
    for k, (a, b) in enumerate(zip(from_, to)):
        if a == b:
            acc[:, a] += self_weight * lw[:, k]
        else:
            acc[:, a] += lw[:, k]
            acc[:, b] += lw[:, k]
    return normalise(acc)


def undirected_key(n):
    return [list(v) for v in kv.undirected_connection_key(n)]


def directed_key(n):
    return [list(v) for v in kv.directed_connection_key(n)]


def counts(rng, n_units, n_columns):
    return rng.integers(0, 4, size=(n_units, n_columns)).astype(float)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def assert_no_unit_between_zero_and_floor(lw):
    totals = lw.sum(axis=1)
    assert not np.any((totals > 0) & (totals < 0.0001))


# ---------------------------------------------------------------- node weights


def test_undirected_worked_example():
    lw = np.array([[1.0, 2.0, 3.0]])
    fit = kv.node_positions(lw, np.zeros((1, 1)), 0)
    np.testing.assert_allclose(fit["weights"], [[1.5 / 6, 2 / 6, 2.5 / 6]], rtol=1e-15)


@pytest.mark.parametrize("self_weight, expected", [(2.0, [0.35, 0.65]), (1.0, [0.4, 0.6])])
def test_directed_worked_example(self_weight, expected):
    lw = np.array([[1.0, 3.0, 2.0, 4.0]])
    fit = kv.directed_node_positions(lw, np.zeros((1, 1)), 0, self_weight)
    np.testing.assert_allclose(fit["weights"], [expected], rtol=1e-15)
    by_key = kv.node_weights_by_key(lw, *directed_key(2), 2, self_weight)
    np.testing.assert_allclose(by_key, [expected], rtol=1e-15)


def test_norm_floor_zero_rows_and_negative_values():
    lw = np.array([
        [0.0, 0.0, 0.0],  # all zero: stays zero
        [0.00005, 0.0, 0.0],  # total below the floor: scaled by 1/0.0001, sums to 0.5
        [2.0, -1.0, 1.0],  # negatives enter the sums, the norm uses absolute values
    ])
    w = kv.node_positions(lw, np.zeros((3, 0)), 0)["weights"]
    np.testing.assert_array_equal(w[0], 0.0)
    np.testing.assert_allclose(w[1], [0.25, 0.25, 0.0], rtol=1e-12)
    np.testing.assert_allclose(w, undirected_weights(lw, 3), rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("n", [2, 3, 6])
def test_layout_builders_match_brute_force(rng, n):
    lw = counts(rng, 12, n * (n - 1) // 2)
    lw[3] = 0.0
    w = kv.node_positions(lw, np.zeros((12, 0)), 0)["weights"]
    np.testing.assert_allclose(w, undirected_weights(lw, n), rtol=1e-14, atol=1e-15)
    dlw = counts(rng, 12, n * n)
    for self_weight in (0.0, 1.0, 2.0, 3.5):
        w = kv.directed_node_positions(dlw, np.zeros((12, 0)), 0, self_weight)["weights"]
        np.testing.assert_allclose(w, directed_weights(dlw, n, self_weight), rtol=1e-14, atol=1e-15)


def test_by_key_repeated_pairs_self_connections_and_unused_codes(rng):
    from_ = [2, 0, 2, 4, 0, 0]
    to = [0, 4, 0, 4, 0, 2]  # (2, 0) twice, two self-connections, code 1 and 3 unused
    lw = counts(rng, 7, 6)
    lw[0] = 0.0
    for self_weight in (0.0, 2.0, 0.5):
        w = kv.node_weights_by_key(lw, from_, to, 5, self_weight)
        np.testing.assert_allclose(w, key_weights(lw, from_, to, 5, self_weight), rtol=1e-14, atol=1e-15)
        np.testing.assert_array_equal(w[:, [1, 3]], 0.0)


def test_by_key_empty_key_and_empty_units():
    np.testing.assert_array_equal(kv.node_weights_by_key(np.zeros((4, 0)), [], [], 3), np.zeros((4, 3)))
    assert kv.node_weights_by_key(np.zeros((0, 3)), *undirected_key(3), 3).shape == (0, 3)


@pytest.mark.parametrize("self_weight", [0.0, 1.0, 2.0, 2.75])
def test_by_key_with_directed_key_equals_directed_builder(rng, self_weight):
    lw = counts(rng, 9, 16)
    by_key = kv.node_weights_by_key(lw, *directed_key(4), 4, self_weight)
    direct = kv.directed_node_positions(lw, np.zeros((9, 0)), 0, self_weight)["weights"]
    np.testing.assert_array_equal(by_key, direct)


def test_by_key_with_undirected_key_doubles_tiny_rows():
    lw = np.array([[1.0, 2.0, 3.0], [0.00003, 0.0, 0.00002], [0.0, 0.0, 0.0]])
    by_key = kv.node_weights_by_key(lw, *undirected_key(3), 3)
    plain = kv.node_positions(lw, np.zeros((3, 0)), 0)["weights"]
    np.testing.assert_allclose(by_key[[0, 2]], plain[[0, 2]], rtol=1e-15)
    np.testing.assert_allclose(by_key[1], 2 * plain[1], rtol=1e-12)


# ---------------------------------------------------------------- node positions


def fit_case(rng, n_units=40, n_codes=5, n_dims=4):
    lw = counts(rng, n_units, n_codes * (n_codes - 1) // 2)
    lw[5] = 0.0
    t = rng.normal(size=(n_units, n_dims))
    return lw, t


@pytest.mark.parametrize("num_dims", [1, 2, 4])
def test_node_positions_is_the_least_squares_fit(rng, num_dims):
    lw, t = fit_case(rng)
    fit = kv.node_positions(lw, t, num_dims)
    assert list(fit) == ["nodes", "centroids", "weights", "points"]
    w = undirected_weights(lw, 5)
    expected, *_ = np.linalg.lstsq(w, t[:, :num_dims], rcond=None)
    np.testing.assert_allclose(fit["weights"], w, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(fit["centroids"], w @ fit["nodes"], rtol=1e-12, atol=1e-13)
    # Centroids are the projection of the points onto W's column space.
    residual = t[:, :num_dims] - fit["centroids"]
    np.testing.assert_allclose(w.T @ residual, 0.0, atol=1e-10)
    np.testing.assert_array_equal(fit["points"], t)
    np.testing.assert_array_equal(fit["centroids"][5], 0.0)


def test_node_positions_dimension_bounds(rng):
    lw, t = fit_case(rng)
    full = kv.node_positions(lw, t, 4)
    assert full["nodes"].shape == (5, 4)
    for too_many in (5, 2**31 - 1):
        with pytest.raises(IndexError, match=re.escape("Mat::col(): index out of bounds")):
            kv.node_positions(lw, t, too_many)
    empty = kv.node_positions(lw, t[:3], 0)  # no column of t enters: row counts not compared
    assert empty["nodes"].shape == (5, 0) and empty["centroids"].shape == (40, 0)
    assert empty["weights"].shape == (40, 5) and empty["points"].shape == (3, 4)


def test_singular_normal_equations_take_the_approximate_solution(rng, capfd):
    lw = counts(rng, 6, 1) + 1.0  # two codes: every weight row is (0.5, 0.5)
    t = rng.normal(size=(6, 2))
    fit = kv.node_positions(lw, t, 2)
    assert SINGULAR_WARNING in capfd.readouterr().err
    expected = np.linalg.pinv(fit["weights"]) @ t
    np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-12)


def test_directed_positions_fit_and_self_weight(rng):
    lw = counts(rng, 30, 9)
    t = rng.normal(size=(30, 3))
    fits = {sw: kv.directed_node_positions(lw, t, 2, sw) for sw in (1.0, 2.0)}
    for sw, fit in fits.items():
        w = directed_weights(lw, 3, sw)
        expected, *_ = np.linalg.lstsq(w, t[:, :2], rcond=None)
        np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-10)
        np.testing.assert_array_equal(fit["points"], t)
    assert not np.allclose(fits[1.0]["nodes"], fits[2.0]["nodes"])
    lw[:, [0, 4, 8]] = 0.0  # without self-connections the self weight is irrelevant
    a, b = (kv.directed_node_positions(lw, t, 2, sw) for sw in (1.0, 2.0))
    np.testing.assert_array_equal(a["weights"], b["weights"])
    np.testing.assert_allclose(a["nodes"], b["nodes"], rtol=1e-13)


def test_combine_pairs_fits_summed_pairs(rng):
    lw = counts(rng, 12, 9)
    p = rng.normal(size=(12, 2))
    fit = kv.directed_node_positions_combine_pairs(lw, p, 2)
    w = directed_weights(lw, 3)
    expected, *_ = np.linalg.lstsq(w[0::2] + w[1::2], p[0::2] + p[1::2], rcond=None)
    np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(fit["weights"], w, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(fit["centroids"], w @ fit["nodes"], rtol=1e-12, atol=1e-13)
    assert fit["centroids"].shape == (12, 2)
    np.testing.assert_array_equal(fit["points"], p)
    assert kv.directed_node_positions_combine_pairs(lw, np.zeros((12, 0)), 0)["nodes"].shape == (3, 0)


@pytest.mark.parametrize("self_weight", [0.0, 1.0, 2.0])
def test_positions_by_key_with_directed_key_equal_directed_solver(rng, self_weight):
    lw = counts(rng, 25, 16)
    p = rng.normal(size=(25, 3))
    by_key = kv.node_positions_by_key(lw, p, 2, *directed_key(4), 4, self_weight)
    direct = kv.directed_node_positions(lw, p, 2, self_weight)
    for name in ("nodes", "centroids", "weights", "points"):
        np.testing.assert_allclose(by_key[name], direct[name], rtol=1e-13, atol=1e-15)


def test_positions_by_key_with_undirected_key_equal_undirected_solver(rng):
    lw, t = fit_case(rng)
    lw[7] = [0.00005, 0, 0, 0, 0, 0, 0, 0, 0.0002, 0]  # small, but not below the floor
    assert_no_unit_between_zero_and_floor(lw)
    by_key = kv.node_positions_by_key(lw, t, 3, *undirected_key(5), 5)
    plain = kv.node_positions(lw, t, 3)
    for name in ("nodes", "centroids", "weights", "points"):
        np.testing.assert_allclose(by_key[name], plain[name], rtol=1e-11, atol=1e-12)
    lw[7] = [0.00005, 0, 0, 0, 0, 0, 0, 0, 0, 0]  # a unit strictly inside (0, 0.0001): the fits differ
    by_key = kv.node_positions_by_key(lw, t, 3, *undirected_key(5), 5)
    plain = kv.node_positions(lw, t, 3)
    assert not np.allclose(by_key["nodes"], plain["nodes"])


def test_positions_by_key_diagonal_layout_and_extra_codes(rng, capfd):
    from_, to = (list(v) for v in kv.undirected_connection_key(4, True))
    lw = counts(rng, 30, 10)
    p = rng.normal(size=(30, 2))
    fit = kv.node_positions_by_key(lw, p, 2, from_, to, 4, 1.5)
    w = key_weights(lw, from_, to, 4, 1.5)
    expected, *_ = np.linalg.lstsq(w, p, rcond=None)
    np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-10)
    wide = kv.node_positions_by_key(lw, p, 2, from_, to, 6, 1.5)  # codes 4, 5 unused: singular G
    assert SINGULAR_WARNING in capfd.readouterr().err
    assert wide["nodes"].shape == (6, 2)
    np.testing.assert_array_equal(wide["weights"][:, 4:], 0.0)
    np.testing.assert_allclose(wide["centroids"], fit["centroids"], rtol=1e-8, atol=1e-10)


# ---------------------------------------------------------------- centroids


def test_centroids_by_key(rng):
    from_ = [0, 1, 2, 2, 3]
    to = [1, 1, 0, 3, 3]
    lw = counts(rng, 8, 5)
    lw[2] = 0.0
    nodes = rng.normal(size=(4, 3))
    got = kv.node_centroids_by_key(lw, nodes, from_, to, 0.5)
    np.testing.assert_allclose(got, key_weights(lw, from_, to, 4, 0.5) @ nodes, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(got[2], 0.0)


def test_centroids_after_a_move_use_the_layout_weights(rng):
    nodes = rng.normal(size=(4, 3))
    lw = counts(rng, 10, 6)
    lw[1] = [0.00005, 0, 0, 0.00005, 0, 0]  # total exactly at the floor
    moved = kv.move_nodes_to_unit_circle(lw, nodes, 0, 2, "radial")
    np.testing.assert_allclose(moved["centroids"], undirected_weights(lw, 4) @ moved["nodes"], rtol=1e-12)
    by_key = kv.move_nodes_to_unit_circle_by_key(lw, nodes, 0, 2, "radial", *undirected_key(4))
    np.testing.assert_array_equal(by_key["nodes"], moved["nodes"])
    np.testing.assert_allclose(by_key["centroids"], moved["centroids"], rtol=1e-12)

    dlw = counts(rng, 10, 16)
    moved = kv.move_nodes_to_unit_circle(dlw, nodes, directed=True, self_weight=1.0)
    np.testing.assert_allclose(moved["centroids"], directed_weights(dlw, 4, 1.0) @ moved["nodes"], rtol=1e-12)
    by_key = kv.move_nodes_to_unit_circle_by_key(dlw, nodes, 0, 1, "equal", *directed_key(4), 1.0)
    np.testing.assert_allclose(by_key["centroids"], moved["centroids"], rtol=1e-14)


def test_directed_centroids_of_no_nodes():
    moved = kv.move_nodes_to_unit_circle(np.zeros((3, 0)), np.zeros((0, 2)), directed=True)
    assert moved["nodes"].shape == (0, 2)
    np.testing.assert_array_equal(moved["centroids"], np.zeros((3, 2)))


# ---------------------------------------------------------------- unit circle

FOUR_NODES = np.array([[1.0, 0.0, 7.0], [0.0, 2.0, 8.0], [-1.0, 0.0, 9.0], [0.0, -1.0, 10.0]])


def test_equal_mode_worked_example():
    lw = np.ones((2, 6))
    out = kv.move_nodes_to_unit_circle(lw, FOUR_NODES)
    assert list(out) == ["nodes", "centroids"]
    np.testing.assert_array_equal(out["nodes"][1, :2], [0.0, 2.0])  # the anchor stays exactly
    np.testing.assert_allclose(out["nodes"][:, :2], [[2, 0], [0, 2], [-2, 0], [0, -2]], rtol=0, atol=1e-15)
    np.testing.assert_array_equal(out["nodes"][:, 2], FOUR_NODES[:, 2])


def test_radial_mode_worked_example():
    out = kv.move_nodes_to_unit_circle_by_key(np.ones((2, 6)), FOUR_NODES, 0, 1, "radial", *undirected_key(4))
    np.testing.assert_array_equal(out["nodes"][:, :2], [[2, 0], [0, 2], [-2, 0], [0, -2]])
    np.testing.assert_array_equal(out["nodes"][:, 2], FOUR_NODES[:, 2])


def test_radial_mode_keeps_directions_and_origin_nodes():
    nodes = np.array([[0.3, 5.0, -0.4], [1.0, 6.0, 2.0], [0.0, 7.0, 0.0], [-0.5, 8.0, -0.5]])
    out = kv.move_nodes_to_unit_circle(np.ones((1, 6)), nodes, 2, 0, "radial")["nodes"]
    plane = out[:, [2, 0]]
    radius = np.hypot(2.0, 1.0)
    np.testing.assert_allclose(np.hypot(plane[[0, 1, 3], 0], plane[[0, 1, 3], 1]), radius, rtol=1e-15)
    np.testing.assert_array_equal(out[1], nodes[1])  # already on the circle
    np.testing.assert_array_equal(out[2], nodes[2])  # at the origin of the plane
    np.testing.assert_array_equal(out[:, 1], nodes[:, 1])
    before = np.arctan2(nodes[[0, 3], 0], nodes[[0, 3], 2])
    np.testing.assert_allclose(np.arctan2(plane[[0, 3], 1], plane[[0, 3], 0]), before, rtol=1e-14)


def test_equal_mode_orders_by_raw_x_not_by_angle():
    # Upper half-plane by x descending: node 0 (x 1.0) before node 1 (x 0.5),
    # although node 1 has the smaller polar angle; node 3 is the anchor.
    nodes = np.array([[1.0, 0.5], [0.5, 0.01], [0.0, 0.0], [-3.0, -1.0], [2.0, -0.5]])
    out = kv.move_nodes_to_unit_circle(np.ones((1, 10)), nodes)["nodes"]
    radius = np.hypot(3.0, 1.0)
    anchor = np.arctan2(-1.0, -3.0)
    # S = (0, 1, 3, 4) (upper by x desc, then lower by x asc: 3 (x -3), 4 (x 2)); anchor at position 2.
    for j, k in enumerate([3, 4, 0, 1]):
        angle = anchor + j * np.pi / 2
        np.testing.assert_allclose(out[k], [radius * np.cos(angle), radius * np.sin(angle)], atol=1e-14)
    np.testing.assert_array_equal(out[3], nodes[3])
    np.testing.assert_array_equal(out[2], nodes[2])


def test_equal_mode_anchor_is_lowest_index_of_maximal_length():
    nodes = np.array([[0.5, 0.5], [0.0, -2.0], [2.0, 0.0]])
    out = kv.move_nodes_to_unit_circle(np.ones((1, 3)), nodes)["nodes"]
    # Nodes 1 and 2 both have the maximal length 2; node 1 anchors. S = (2, 0, 1), anchor at position 2.
    np.testing.assert_array_equal(out[1], [0.0, -2.0])
    for j, k in enumerate([1, 2, 0]):
        angle = -np.pi / 2 + j * 2 * np.pi / 3
        np.testing.assert_allclose(out[k], [2 * np.cos(angle), 2 * np.sin(angle)], atol=1e-15)


@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_degenerate_planes_leave_nodes_alone(mode):
    origin = np.array([[0.0, 0.0, 1.0], [0.0, -0.0, 2.0]])
    single = np.array([[0.0, 0.0, 1.0], [0.3, -0.2, 2.0]])
    for nodes in (origin, single):
        out = kv.move_nodes_to_unit_circle(np.ones((2, 1)), nodes, mode=mode)["nodes"]
        np.testing.assert_array_equal(out, nodes)


# ---------------------------------------------------------------- failures

NAN = np.nan
LW3 = np.ones((4, 3))
DLW = np.ones((4, 9))
P2 = np.ones((4, 2))
K3 = undirected_key(3)
NODES3 = np.arange(6.0).reshape(3, 2)


def with_value(array, value, at=(0, 0)):
    out = array.copy()
    out[at] = value
    return out


FAILURES = [
    # node_positions
    (kv.node_positions, (with_value(LW3, NAN), with_value(P2, NAN), 1), ValueError, "adj_mats" + NAN_SUFFIX),
    (kv.node_positions, (LW3, with_value(P2, np.inf), 1), ValueError, "t" + NAN_SUFFIX),
    (kv.node_positions, (np.ones((4, 5)), P2, -1), ValueError, "node_positions: num_dims must be >= 0"),
    (kv.node_positions, (np.ones((4, 5)), P2, 1), ValueError,
     "node_weights: line_weights has 5 columns, which is not choose(n_codes, 2) for any n_codes"),
    (kv.node_positions, (LW3, np.ones((3, 2)), 1), RuntimeError,
     "matrix multiplication: incompatible matrix dimensions: 3x4 and 3x1"),
    (kv.node_positions, (LW3, P2, 3), IndexError, "Mat::col(): index out of bounds"),
    # directed_node_positions (and the paired fit)
    (kv.directed_node_positions, (with_value(DLW, -np.inf), with_value(P2, NAN), 1), ValueError,
     "line_weights" + NAN_SUFFIX),
    (kv.directed_node_positions_combine_pairs, (DLW, with_value(P2, NAN), 1), ValueError, "points" + NAN_SUFFIX),
    (kv.directed_node_positions, (DLW, P2, 1, -1.0), ValueError,
     "directed_node_weights: self_weight must be finite and >= 0"),
    (kv.directed_node_positions_combine_pairs, (DLW, P2, 2, NAN), ValueError,
     "directed_node_weights: self_weight must be finite and >= 0"),
    (kv.directed_node_positions, (np.ones((4, 8)), P2, 1, np.inf), ValueError,
     "directed_node_weights: self_weight must be finite and >= 0"),
    (kv.directed_node_positions, (np.ones((4, 8)), P2, 1), ValueError,
     "directed_node_weights: line_weights has 8 columns, which is not n_codes\u00b2 for any n_codes"),
    (kv.directed_node_positions_combine_pairs, (np.ones((4, 8)), P2, -2), ValueError,
     "directed_node_positions_combine_pairs: num_dims must be >= 0"),
    (kv.directed_node_positions, (DLW, np.ones((5, 2)), 1), RuntimeError,
     "matrix multiplication: incompatible matrix dimensions: 3x4 and 5x1"),
    (kv.directed_node_positions, (DLW, P2, 3), IndexError, "Mat::col(): index out of bounds"),
    (kv.directed_node_positions_combine_pairs, (np.ones((3, 9)), np.ones((3, 2)), 2), IndexError,
     "Mat::row(): index out of bounds"),
    (kv.directed_node_positions_combine_pairs, (DLW, np.ones((3, 2)), 2), IndexError,
     "Mat::row(): index out of bounds"),
    (kv.directed_node_positions_combine_pairs, (DLW, P2, 1), RuntimeError,
     "copy into submatrix: incompatible matrix dimensions: 1x1 and 1x2"),
    (kv.directed_node_positions_combine_pairs, (DLW, P2, 0), RuntimeError,
     "copy into submatrix: incompatible matrix dimensions: 1x0 and 1x2"),
    # node_weights_by_key
    (kv.node_weights_by_key, (LW3, [0, 1], [1], 3), ValueError, "from and to must have the same length"),
    (kv.node_weights_by_key, (LW3, [0, -1, 5], [1, 2], 3), ValueError, "from and to must have the same length"),
    (kv.node_weights_by_key, (LW3, [0, -1, 0], [1, 2, 2], 3), ValueError, "key indices must be >= 0"),
    (kv.node_weights_by_key, (LW3, [0, 1], [1, 2], 3, -1.0), ValueError,
     "node_weights_by_key: the key has 2 columns; line_weights has 3"),
    (kv.node_weights_by_key, (np.ones((4, 0)), [], [], 0), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
    (kv.node_weights_by_key, (LW3, [0, 0, 1], [1, 3, 2], 3, -1.0), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
    (kv.node_weights_by_key, (LW3, [0, 0, 3], [1, 2, 2], 3), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
    (kv.node_weights_by_key, (LW3, *K3, 3, -1.0), ValueError,
     "node_weights_by_key: self_weight must be finite and >= 0"),
    (kv.node_weights_by_key, (LW3, *K3, 3, NAN), ValueError,
     "node_weights_by_key: self_weight must be finite and >= 0"),
    # node_positions_by_key
    (kv.node_positions_by_key, (with_value(LW3, NAN), P2, 1, [0], [1, 2], 3), ValueError,
     "line_weights" + NAN_SUFFIX),
    (kv.node_positions_by_key, (LW3, with_value(P2, np.inf), 1, [0], [1, 2], 3), ValueError,
     "points" + NAN_SUFFIX),
    (kv.node_positions_by_key, (LW3, P2, -1, [0], [1, 2], 3), ValueError, "from and to must have the same length"),
    (kv.node_positions_by_key, (LW3, P2, 1, [0, 0, -1], [1, 2, 2], 3), ValueError, "key indices must be >= 0"),
    (kv.node_positions_by_key, (LW3, P2, -1, [0], [1], 3), ValueError,
     "node_positions_by_key: num_dims must be >= 0"),
    (kv.node_positions_by_key, (LW3, P2, 1, [0], [1], 3), ValueError,
     "node_weights_by_key: the key has 1 columns; line_weights has 3"),
    (kv.node_positions_by_key, (LW3, P2, 1, *K3, 2), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
    (kv.node_positions_by_key, (LW3, P2, 1, *K3, 3, -0.5), ValueError,
     "node_weights_by_key: self_weight must be finite and >= 0"),
    (kv.node_positions_by_key, (LW3, np.ones((5, 2)), 1, *K3, 3), RuntimeError,
     "matrix multiplication: incompatible matrix dimensions: 3x4 and 5x1"),
    (kv.node_positions_by_key, (LW3, P2, 3, *K3, 3), IndexError, "Mat::col(): index out of bounds"),
    # node_centroids_by_key
    (kv.node_centroids_by_key, (with_value(LW3, NAN), NODES3, [0, -1], [1]), ValueError,
     "from and to must have the same length"),
    (kv.node_centroids_by_key, (with_value(LW3, NAN), NODES3, [0, -1], [1, 2]), ValueError,
     "key indices must be >= 0"),
    (kv.node_centroids_by_key, (LW3, with_value(NODES3, NAN), [0], [1]), ValueError,
     "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (kv.node_centroids_by_key, (LW3, NODES3, [0], [1]), ValueError,
     "node_weights_by_key: the key has 1 columns; line_weights has 3"),
    (kv.node_centroids_by_key, (LW3, np.zeros((0, 2)), *K3), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
    (kv.node_centroids_by_key, (LW3, NODES3, *K3, NAN), ValueError,
     "node_weights_by_key: self_weight must be finite and >= 0"),
    # move_nodes_to_unit_circle
    (kv.move_nodes_to_unit_circle, (LW3, NODES3, -1, 1, "bad"), ValueError,
     "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (kv.move_nodes_to_unit_circle, (LW3, NODES3, 0, 1, "Radial"), ValueError,
     'unit_circle_mode: mode must be "equal" or "radial", got "Radial"'),
    (kv.move_nodes_to_unit_circle, (LW3, NODES3, 0, 1, "equal "), ValueError,
     'unit_circle_mode: mode must be "equal" or "radial", got "equal "'),
    (kv.move_nodes_to_unit_circle, (LW3, NODES3, 5, 5), ValueError,
     "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
    (kv.move_nodes_to_unit_circle, (LW3, NODES3, 1, 1), ValueError,
     "unit_circle_nodes: the two dimensions must differ"),
    (kv.move_nodes_to_unit_circle, (np.ones((4, 5)), with_value(NODES3, np.inf)), ValueError,
     "unit_circle_nodes: nodes must not contain NaN or Inf"),
    (kv.move_nodes_to_unit_circle, (np.ones((4, 0)), np.ones((1, 2))), ValueError,
     "node_centroids: undirected networks need at least 2 codes"),
    (kv.move_nodes_to_unit_circle, (with_value(np.ones((4, 5)), NAN), np.ones((4, 2))), ValueError,
     "node_centroids: line_weights has 5 columns; 4 nodes need 6 (choose(n_codes, 2), undirected)"),
    (kv.move_nodes_to_unit_circle, (np.ones((4, 6)), NODES3, 0, 1, "equal", True), ValueError,
     "node_centroids: line_weights has 6 columns; 3 nodes need 9 (n_codes\u00b2, directed)"),
    (kv.move_nodes_to_unit_circle, (with_value(LW3, np.inf), NODES3), ValueError,
     "node_centroids: input matrices must not contain NaN or Inf"),
    (kv.move_nodes_to_unit_circle, (DLW, NODES3, 0, 1, "radial", True, -1.0), ValueError,
     "directed_node_weights: self_weight must be finite and >= 0"),
    # move_nodes_to_unit_circle_by_key
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 0, -2, "bad", [0], [1, 2]), ValueError,
     "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 0, 1, "bad", [0], [1, 2]), ValueError,
     "from and to must have the same length"),
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 0, 1, "bad", [0, 0, -1], [1, 2, 2]), ValueError,
     "key indices must be >= 0"),
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 0, 9, "", *K3), ValueError,
     'unit_circle_mode: mode must be "equal" or "radial", got ""'),
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 0, 9, "equal", *K3), ValueError,
     "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
    (kv.move_nodes_to_unit_circle_by_key, (with_value(LW3, NAN), NODES3, 0, 1, "equal", *K3), ValueError,
     "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (kv.move_nodes_to_unit_circle_by_key, (LW3, NODES3, 1, 0, "radial", [0, 0, 1], [1, 2, 3]), ValueError,
     "node_weights_by_key: key index out of range for n_codes"),
]


@pytest.mark.parametrize("function, args, error, message", FAILURES,
                         ids=[f"{row[0].__name__}-{i}" for i, row in enumerate(FAILURES)])
def test_failures(function, args, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        function(*args)


def test_checks_that_must_not_fire(rng):
    # -0.0 is a valid self weight; an undirected move never validates it.
    lw = counts(rng, 4, 9)
    negative_zero = kv.directed_node_positions(lw, P2, 1, -0.0)
    np.testing.assert_array_equal(negative_zero["weights"], kv.directed_node_positions(lw, P2, 1, 0.0)["weights"])
    ignored = kv.move_nodes_to_unit_circle(LW3, NODES3, self_weight=NAN)
    np.testing.assert_array_equal(ignored["centroids"], kv.move_nodes_to_unit_circle(LW3, NODES3)["centroids"])


NOT_FINITE = [np.nan, -np.nan, np.inf, -np.inf, np.frombuffer(bytes.fromhex("0100000000f0ff7f"), "<f8")[0]]
EXTREME_FINITE = [np.finfo(float).max, -np.finfo(float).max, np.finfo(float).tiny, 5e-324, -0.0]


def with_flat_value(array, value, position):
    out = array.copy()
    out.reshape(-1)[position] = value
    return out


@pytest.mark.parametrize("position", [0, 37, -1])
def test_every_non_finite_value_is_found_wherever_it_is(rng, position):
    # The scans test exponent bits: every NaN (any payload or sign) and both
    # infinities are caught at the first, a middle and the last element, of
    # both arguments (the line weights first); extreme finite values pass.
    lw = counts(rng, 20, 6)
    t = rng.normal(size=(20, 3))
    for value in NOT_FINITE:
        for name, args in [("adj_mats", (with_flat_value(lw, value, position), with_flat_value(t, value, position))),
                           ("t", (lw, with_flat_value(t, value, position)))]:
            with pytest.raises(ValueError, match="^" + re.escape(name + NAN_SUFFIX) + "$"):
                kv.node_positions(*args, 2)
        with pytest.raises(ValueError, match="^" + re.escape("points" + NAN_SUFFIX) + "$"):
            kv.node_positions_by_key(lw, with_flat_value(t, value, position), 2, [0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3], 4)
    for value in EXTREME_FINITE:
        extreme = with_flat_value(t, value, position)
        fit = kv.node_positions(lw, extreme, 2)
        np.testing.assert_array_equal(fit["points"], extreme)


@pytest.mark.parametrize("call, name", [
    # Errors the fit finds only later (column count, key) come after the finiteness error.
    (lambda: kv.node_positions(with_value(np.ones((4, 5)), np.inf), P2, 1), "adj_mats"),
    (lambda: kv.directed_node_positions(with_value(np.ones((4, 8)), NAN), P2, 1), "line_weights"),
    (lambda: kv.node_positions_by_key(with_value(LW3, -np.inf), P2, 1, [0, 0, -1], [1, 2, 2], 3), "line_weights"),
    (lambda: kv.node_positions_by_key(LW3, with_value(P2, NAN), 1, [0, 0, -1], [1, 2, 2], 3), "points"),
    # Self-connections weighted 0: the value still reaches its code's weight as NaN.
    (lambda: kv.directed_node_positions(with_value(DLW, np.inf, (1, 4)), P2, 1, 0.0), "line_weights"),
    (lambda: kv.node_positions_by_key(with_value(LW3, -np.inf, (2, 1)), P2, 1, [0, 1, 2], [0, 1, 2], 3, 0.0),
     "line_weights"),
])
def test_non_finite_line_weights_are_reported_first_whatever_their_weight(call, name):
    with pytest.raises(ValueError, match="^" + re.escape(name + NAN_SUFFIX) + "$"):
        call()


def test_finite_line_weights_whose_node_weights_overflow_are_not_called_non_finite():
    # Each code's weight, 1.5 x 1.7e308, overflows: the fit goes on with the
    # weights it computes (NaN after the division by an infinite norm).
    fit = kv.node_positions(np.full((4, 6), 1.7e308), np.ones((4, 2)), 1)
    assert np.isnan(fit["weights"]).all()
    np.testing.assert_array_equal(fit["points"], np.ones((4, 2)))


def test_leading_dimensions_of_many_are_fitted_from_their_own_columns(rng):
    # Three of eleven point columns are fitted over enough units that BLAS
    # takes its blocked paths; each column must come from its own place in
    # the rows of the points.
    lw = counts(rng, 3000, 21)
    t = rng.normal(size=(3000, 11))
    fit = kv.node_positions(lw, t, 3)
    w = undirected_weights(lw, 7)
    expected, *_ = np.linalg.lstsq(w, t[:, :3], rcond=None)
    np.testing.assert_allclose(fit["nodes"], expected, rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(fit["centroids"], w @ expected, rtol=1e-9, atol=1e-10)
    np.testing.assert_array_equal(fit["points"], t)
    assert not np.shares_memory(fit["points"], t)


# ---------------------------------------------------------------- module surface

ARR2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
SEQ = "collections.abc.Sequence[int]"
RESULT2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"

SIGNATURES = {
    "node_positions": ([("adj_mats", ARR2), ("t", ARR2), ("num_dims", "int")], "dict", ()),
    "directed_node_positions": (
        [("line_weights", ARR2), ("points", ARR2), ("num_dims", "int"), ("self_weight", "float")], "dict", (2.0,)),
    "directed_node_positions_combine_pairs": (
        [("line_weights", ARR2), ("points", ARR2), ("num_dims", "int"), ("self_weight", "float")], "dict", (2.0,)),
    "move_nodes_to_unit_circle": (
        [("line_weights", ARR2), ("nodes", ARR2), ("dim_x", "int"), ("dim_y", "int"), ("mode", "str"),
         ("directed", "bool"), ("self_weight", "float")], "dict", (0, 1, "equal", False, 2.0)),
    "node_weights_by_key": (
        [("line_weights", ARR2), ("from_", SEQ), ("to", SEQ), ("n_codes", "int"), ("self_weight", "float")],
        RESULT2, (2.0,)),
    "node_positions_by_key": (
        [("line_weights", ARR2), ("points", ARR2), ("num_dims", "int"), ("from_", SEQ), ("to", SEQ),
         ("n_codes", "int"), ("self_weight", "float")], "dict", (2.0,)),
    "node_centroids_by_key": (
        [("line_weights", ARR2), ("nodes", ARR2), ("from_", SEQ), ("to", SEQ), ("self_weight", "float")],
        RESULT2, (2.0,)),
    "move_nodes_to_unit_circle_by_key": (
        [("line_weights", ARR2), ("nodes", ARR2), ("dim_x", "int"), ("dim_y", "int"), ("mode", "str"),
         ("from_", SEQ), ("to", SEQ), ("self_weight", "float")], "dict", (2.0,)),
}

DOCSTRINGS = {
    "node_positions": "Multiobjective least-squares node positions for undirected KOVA.",
    "directed_node_positions": (
        "Least-squares node positions for directed (ordered) KOVA.\n\n"
        "self_weight: weight of a self-connection (ground i -> response i) in its\n"
        "code's node weight -- 2 (default) = the node's row + column sum; 1 = once."),
    "directed_node_positions_combine_pairs":
        "Directed node positions with paired ground+response rows combined before solving.",
    "move_nodes_to_unit_circle": "\n\n".join([
        "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
        "with the centroids recomputed for the moved nodes.",
        "The circle's radius is the longest node's length in that plane. mode\n"
        "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
        "origin, the longest node fixed; 'radial' moves each node out along its\n"
        "own ray. Nodes of length zero in the plane, and the other dimensions,\n"
        "are unchanged. Centroids are the fit's node weights (from the line\n"
        "weights, as node_positions / directed_node_positions weight them) times\n"
        "the moved nodes.",
        "Parameters\n----------\n"
        "line_weights : ndarray (n_units \u00d7 n_connections) \u2014 the model's line weights;\n"
        "               choose(n_codes, 2) columns, or n_codes\u00b2 when directed\n"
        "nodes        : ndarray (n_codes \u00d7 n_dims) \u2014 the model's node positions\n"
        "dim_x, dim_y : 0-based columns of nodes spanning the plane\n"
        "mode         : 'equal' (default) or 'radial'\n"
        "directed     : ordered (directed) networks",
        "Returns MovedNodes (nodes, centroids).",
    ]),
    "node_weights_by_key": (
        "Layout-agnostic node weights: each column counts toward each code it connects\n"
        "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised."),
    "node_positions_by_key": (
        "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
        "node_positions (undirected key) and directed_node_positions (ordered key)."),
    "node_centroids_by_key": "node_weights_by_key(...) @ nodes.",
    "move_nodes_to_unit_circle_by_key": "move_nodes_to_unit_circle with centroids from node_centroids_by_key.",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_defaults_and_docstring(name):
    params, result, defaults = SIGNATURES[name]
    first_default = len(params) - len(defaults)
    rendered = []
    for i, (param, kind) in enumerate(params):
        rendered.append(f"{param}: {kind}" + (f" = \\{i - first_default}" if i >= first_default else ""))
    (signature, doc, got_defaults), = getattr(kv, name).__nb_signature__
    assert signature == f"def {name}({', '.join(rendered)}) -> {result}"
    assert doc == DOCSTRINGS[name]
    assert (got_defaults or ()) == defaults
    assert [type(v) for v in got_defaults or ()] == [type(v) for v in defaults]


def test_registration_order():
    names = [n for n in vars(kv) if not n.startswith("__")]
    table = ["node_positions", "directed_node_positions", "directed_node_positions_combine_pairs",
             "move_nodes_to_unit_circle", "undirected_connection_key", "directed_connection_key",
             "node_weights_by_key", "node_positions_by_key", "node_centroids_by_key",
             "move_nodes_to_unit_circle_by_key", "kova_svd"]
    assert [n for n in names if n in table] == table


def test_keywords_and_required_parameters():
    lw = np.ones((2, 6))
    fit = kv.node_positions(adj_mats=lw, t=np.ones((2, 1)), num_dims=1)
    assert fit["nodes"].shape == (4, 1)
    by_keyword = kv.node_weights_by_key(line_weights=lw, from_=(0, 0, 1, 0, 1, 2), to=np.array([1, 2, 2, 3, 3, 3]),
                                        n_codes=4)
    np.testing.assert_array_equal(by_keyword, kv.node_weights_by_key(lw, *undirected_key(4), 4))
    with pytest.raises(TypeError):
        kv.move_nodes_to_unit_circle_by_key(lw, np.ones((4, 2)), from_=[0] * 6, to=[1] * 6)


# ---------------------------------------------------------------- read-only arguments


def read_only(array):
    array = np.array(array, dtype=float)
    array.setflags(write=False)
    return array


def read_only_case(name, rng):
    lw = counts(rng, 6, 6)
    dlw = counts(rng, 6, 16)
    p = rng.normal(size=(6, 2))
    nodes = rng.normal(size=(4, 3))
    key = undirected_key(4)
    return {
        "node_positions": (lw, p, 2),
        "directed_node_positions": (dlw, p, 2),
        "directed_node_positions_combine_pairs": (dlw, p, 2),
        "node_weights_by_key": (lw, *key, 4),
        "node_positions_by_key": (lw, p, 2, *key, 4),
        "node_centroids_by_key": (lw, nodes, *key),
        "move_nodes_to_unit_circle": (dlw, nodes, 2, 1, "equal", True),
        "move_nodes_to_unit_circle_by_key": (lw, nodes, 0, 1, "radial", *key),
    }[name]


@pytest.mark.parametrize("name", SIGNATURES)
def test_read_only_arrays_are_accepted_and_untouched(rng, name):
    args = read_only_case(name, rng)
    originals = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    frozen = [read_only(a) if isinstance(a, np.ndarray) else a for a in args]
    assert sum(isinstance(a, np.ndarray) for a in frozen) == (1 if name == "node_weights_by_key" else 2)
    got = getattr(kv, name)(*frozen)
    expected = getattr(kv, name)(*originals)
    if isinstance(got, dict):
        assert list(got) == list(expected)
        got, expected = list(got.values()), list(expected.values())
    else:
        got, expected = [got], [expected]
    for result, reference in zip(got, expected):
        np.testing.assert_array_equal(result, reference)
    for array, original in zip(frozen, originals):
        if isinstance(array, np.ndarray):
            np.testing.assert_array_equal(array, original)


def every_other_column(array):
    return np.repeat(array, 2, axis=1)[:, ::2]


@pytest.mark.parametrize("name", ["node_positions", "directed_node_positions", "node_weights_by_key",
                                  "node_positions_by_key"])
def test_fits_read_arguments_in_place_and_return_copies(rng, name):
    # These fits read their arguments where they lie: any layout or dtype
    # gives the result of its float64 C-ordered equivalent, in new arrays.
    def values(result):
        return list(result.values()) if isinstance(result, dict) else [result]

    args = read_only_case(name, rng)
    arrays = [i for i, a in enumerate(args) if isinstance(a, np.ndarray)]
    for layout in (np.asfortranarray, every_other_column, lambda a: a.astype(np.float32)):
        changed = [layout(a) if i in arrays else a for i, a in enumerate(args)]
        plain = [np.ascontiguousarray(a, dtype=float) if i in arrays else a for i, a in enumerate(changed)]
        for result, reference in zip(values(getattr(kv, name)(*changed)), values(getattr(kv, name)(*plain))):
            np.testing.assert_array_equal(result, reference)
    results = values(getattr(kv, name)(*args))
    for result in results:
        for i in arrays:
            assert not np.shares_memory(result, args[i])
