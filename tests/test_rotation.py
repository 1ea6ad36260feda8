"""Named-axis rotations and the means rotation, through the module."""

import re

import numpy as np
import pytest

import _derovid as kv

NAMED_AXIS_ROTATIONS = [kv.orthogonal_svd, kv.complete_rotation]


def orthonormal(p, k, seed=0):
    return np.linalg.qr(np.random.default_rng(seed).normal(size=(p, k)))[0]


def read_only(array):
    array = np.array(array, dtype=float)
    array.flags.writeable = False
    return array


def assert_orthonormal(rotation):
    p = rotation.shape[1]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=1e-12)


def assert_same_axes_up_to_sign(actual, expected, atol=1e-10):
    signs = np.sign(np.sum(actual * expected, axis=0))
    np.testing.assert_allclose(actual, expected * signs, atol=atol)


def data_case(name, rng):
    if name == "full rank":
        return rng.normal(size=(12, 5))
    if name == "zero column":
        data = rng.normal(size=(12, 5))
        data[:, 3] = 0.0
        return data
    if name == "fewer units than dims":
        return rng.normal(size=(2, 5))
    if name == "all zero":
        return np.zeros((7, 5))
    raise ValueError(name)


DATA_CASES = ["full rank", "zero column", "fewer units than dims", "all zero"]


@pytest.mark.parametrize("rotate", NAMED_AXIS_ROTATIONS)
@pytest.mark.parametrize("case", DATA_CASES)
@pytest.mark.parametrize("k", [1, 2, 4])
def test_named_axis_rotation_is_orthonormal_and_diagonalises_the_rest(rotate, case, k):
    data = data_case(case, np.random.default_rng(k))
    p = data.shape[1]
    axes = orthonormal(p, k, seed=10 + k)
    labels = [f"N{i}" for i in range(k)]

    result = rotate(data, axes, labels)
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]

    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert rotation.shape == (p, p) and eigenvalues.shape == (p,)
    assert result["column_names"] == labels + [f"SVD{i + 1}" for i in range(k, p)]
    assert_orthonormal(rotation)
    # The named block spans the named axes (verbatim for complete_rotation).
    named = rotation[:, :k]
    np.testing.assert_allclose(axes @ (axes.T @ named), named, atol=1e-12)
    if rotate is kv.complete_rotation:
        np.testing.assert_array_equal(named, axes)
    np.testing.assert_array_equal(eigenvalues[:k], 0.0)

    # Trailing axes: the data's variances inside the complement, uncorrelated,
    # in descending order.
    n = data.shape[0]
    trailing = rotation[:, k:]
    scores = data @ trailing
    covariance = scores.T @ scores / max(n - 1, 1)
    np.testing.assert_allclose(covariance, np.diag(eigenvalues[k:]), atol=1e-10)
    assert np.all(np.diff(eigenvalues[k:]) <= 1e-12)
    deflated = data - data @ axes @ axes.T
    expected = np.linalg.svd(deflated, compute_uv=False) ** 2 / max(n - 1, 1)
    np.testing.assert_allclose(eigenvalues[k:][: expected.size], expected[: p - k], atol=1e-10)


def test_complete_rotation_null_space_axes_carry_negligible_eigenvalues():
    data = data_case("zero column", np.random.default_rng(3))
    # A named axis inside the data's row space leaves three data dimensions.
    axes = orthonormal(5, 1, seed=4)
    axes[3] = 0.0
    axes /= np.linalg.norm(axes)
    result = kv.complete_rotation(data, axes, ["N"])
    eigenvalues = result["eigenvalues"]
    assert np.all(eigenvalues[1:4] > 1e-3)
    assert eigenvalues[4] <= 1e-14 * eigenvalues.max()
    assert_orthonormal(result["rotation"])


def test_complete_rotation_takes_leading_axes_of_deflated_data_verbatim():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(20, 6))
    axes = orthonormal(6, 2, seed=6)
    rotation = kv.complete_rotation(data, axes, ["x", "y"])["rotation"]
    deflated = data - data @ axes @ axes.T
    right = np.linalg.svd(deflated)[2].T
    assert_same_axes_up_to_sign(rotation[:, 2:], right[:, :4])


def test_complete_rotation_with_a_doubled_axis_completes_orthogonally_on_deflated_data():
    rng = np.random.default_rng(7)
    axis = orthonormal(5, 1, seed=8)
    data = rng.normal(size=(15, 5))
    data -= data @ axis @ axis.T
    doubled = np.hstack([axis, axis])
    rotation = kv.complete_rotation(data, doubled, ["a", "b"])["rotation"]
    np.testing.assert_array_equal(rotation[:, :2], doubled)
    completion = rotation[:, 2:]
    np.testing.assert_allclose(completion.T @ completion, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(completion.T @ axis, 0.0, atol=1e-12)


@pytest.mark.parametrize("rotate", NAMED_AXIS_ROTATIONS)
def test_no_named_axes_is_the_svd_rotation(rotate):
    data = np.random.default_rng(9).normal(size=(8, 4))
    result = rotate(data, np.zeros((4, 0)), [])
    expected = kv.kova_svd(data)
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])
    np.testing.assert_array_equal(result["eigenvalues"], expected["eigenvalues"])
    assert result["column_names"] == ["SVD1", "SVD2", "SVD3", "SVD4"]


@pytest.mark.parametrize("rotate", NAMED_AXIS_ROTATIONS)
def test_as_many_named_axes_as_dims(rotate):
    data = np.random.default_rng(11).normal(size=(8, 3))
    axes = orthonormal(3, 3, seed=12)
    result = rotate(data, axes, ["a", "b", "c"])
    assert_same_axes_up_to_sign(result["rotation"], axes, atol=1e-12)
    np.testing.assert_array_equal(result["eigenvalues"], 0.0)
    assert result["column_names"] == ["a", "b", "c"]


def test_orthogonal_svd_normalises_a_single_named_axis():
    w = np.array([[3.0], [0.0], [4.0]])
    data = np.random.default_rng(13).normal(size=(6, 3))
    first = kv.orthogonal_svd(data, w, ["w"])["rotation"][:, :1]
    assert_same_axes_up_to_sign(first, w / 5.0, atol=1e-14)


@pytest.mark.parametrize(
    "rotate, name, axes_name",
    [(kv.orthogonal_svd, "orthogonal_svd", "weights"), (kv.complete_rotation, "complete_rotation", "named_axes")],
)
def test_named_axis_rotation_failures(rotate, name, axes_name):
    data = np.ones((5, 3))
    with_nan = data.copy()
    with_nan[0, 0] = np.nan
    # Row count is checked before the label count, both before any decomposition.
    with pytest.raises(RuntimeError, match=re.escape(f"{name}: data.n_cols must equal {axes_name}.n_rows")):
        rotate(with_nan, np.ones((2, 1)), [])
    with pytest.raises(
        RuntimeError, match=re.escape(f"{name}: named_labels.size() must equal {axes_name}.n_cols")
    ):
        rotate(with_nan, orthonormal(3, 1), ["a", "b"])
    with pytest.raises(IndexError, match=re.escape("Mat::cols(): indices out of bounds or incorrectly used")):
        rotate(np.ones((5, 2)), np.ones((2, 3)), ["a", "b", "c"])
    with pytest.raises(ValueError, match=re.escape("kova_svd: input matrix must not contain NaN or Inf")):
        rotate(with_nan, orthonormal(3, 1), ["a"])


@pytest.mark.parametrize("rotate", NAMED_AXIS_ROTATIONS)
def test_named_axis_rotations_accept_read_only_arrays(rotate):
    data = np.random.default_rng(14).normal(size=(6, 3))
    axes = orthonormal(3, 1, seed=15)
    expected = rotate(data, axes, ["a"])
    result = rotate(read_only(data), read_only(axes), ("a",))
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])


def test_named_axis_rotation_signatures():
    array = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
    for name, axes in [("orthogonal_svd", "weights"), ("complete_rotation", "named_axes")]:
        signature = getattr(kv, name).__nb_signature__[0][0]
        assert signature == (
            f"def {name}(data: {array}, {axes}: {array}, "
            "named_labels: collections.abc.Sequence[str]) -> dict"
        )


# ------------------------------------------------------------- means rotation


def two_groups(shift, n_per_group=10, p=4, seed=20):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(2 * n_per_group, p))
    points[:n_per_group] += shift
    first, second = list(range(n_per_group)), list(range(n_per_group, 2 * n_per_group))
    return points, first, second


def test_means_axis_of_groups_differing_along_one_dimension():
    points, first, second = two_groups(0.0)
    # Give both groups the same means, then separate them along dimension 0.
    points[: len(first)] -= points[: len(first)].mean(axis=0)
    points[len(first) :] -= points[len(first) :].mean(axis=0)
    points[: len(first), 0] += 3.0
    result = kv.means_rotation(points, [(first, second)])

    assert result["column_names"] == ["MR1", "SVD2", "SVD3", "SVD4"]
    assert_same_axes_up_to_sign(result["rotation"][:, :1], np.array([[1.0], [0.0], [0.0], [0.0]]), atol=1e-14)
    assert_orthonormal(result["rotation"])
    eigenvalues = result["eigenvalues"]
    assert eigenvalues[0] == 0.0 and np.all(np.diff(eigenvalues[1:]) <= 0.0)
    # The trailing axes are the principal axes of the centred data left over.
    centred = points - points.mean(axis=0)
    rest = centred[:, 1:]
    expected = np.linalg.svd(rest, compute_uv=False) ** 2 / (points.shape[0] - 1)
    np.testing.assert_allclose(eigenvalues[1:], expected, rtol=1e-12)


def test_means_rotation_second_axis_comes_from_deflated_data():
    rng = np.random.default_rng(21)
    points = rng.normal(size=(30, 5))
    pairs = [(list(range(0, 10)), list(range(10, 20))), ([20, 21, 22, 23], list(range(24, 30)))]
    rotation = kv.means_rotation(points, pairs)["rotation"]

    centred = points - points.mean(axis=0)
    first = centred[pairs[0][0]].mean(axis=0) - centred[pairs[0][1]].mean(axis=0)
    first /= np.linalg.norm(first)
    deflated = centred - np.outer(centred @ first, first)
    second = deflated[pairs[1][0]].mean(axis=0) - deflated[pairs[1][1]].mean(axis=0)
    second /= np.linalg.norm(second)
    raw_second = centred[pairs[1][0]].mean(axis=0) - centred[pairs[1][1]].mean(axis=0)
    assert abs(raw_second @ first) > 0.1 * np.linalg.norm(raw_second)  # the raw differences are not orthogonal
    assert_same_axes_up_to_sign(rotation[:, :2], np.column_stack([first, second]), atol=1e-12)
    assert_orthonormal(rotation)


def test_means_rotation_ignores_shifts_and_repeated_indices():
    points, first, second = two_groups(np.array([1.0, -2.0, 0.5, 0.0]))
    expected = kv.means_rotation(points, [(first, second)])
    shifted = kv.means_rotation(points + [100.0, -3.0, 7.0, 1e3], [(first + first, second)])
    assert_same_axes_up_to_sign(shifted["rotation"], expected["rotation"], atol=1e-10)
    np.testing.assert_allclose(shifted["eigenvalues"], expected["eigenvalues"], rtol=1e-10)


class ListSubclass(list):
    pass


@pytest.mark.parametrize(
    "group_pairs",
    [
        [(np.arange(10), np.arange(10, 20))],  # NumPy index arrays
        [[range(10), tuple(range(10, 20))]],  # a list element, a range and a tuple
        ListSubclass([(list(range(10)), [np.int64(i) for i in range(10, 20)])]),
    ],
)
def test_means_rotation_accepts_any_index_sequences(group_pairs):
    points, first, second = two_groups(1.5)
    expected = kv.means_rotation(points, [(first, second)])
    result = kv.means_rotation(read_only(points), group_pairs)
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])


def test_means_rotation_counts_true_as_index_one():
    points, _, _ = two_groups(1.5)
    result = kv.means_rotation(points, [([True, 2], [0, 3])])
    np.testing.assert_array_equal(result["rotation"], kv.means_rotation(points, [([1, 2], [0, 3])])["rotation"])


def test_means_rotation_survives_a_list_emptied_during_conversion():
    points, first, second = two_groups(1.5)
    group_pairs = []

    class Emptying:
        def __index__(self):
            group_pairs.clear()
            return 0

    group_pairs += [([Emptying()] + first[1:], second), ("not", "reached")]
    result = kv.means_rotation(points, group_pairs)
    expected = kv.means_rotation(points, [(first, second)])
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])


def test_means_rotation_group_shrunk_during_conversion_fails_cleanly():
    points, first, second = two_groups(1.5)
    group = list(first)

    class Shrinking:
        def __index__(self):
            group.clear()
            return 0

    group[0] = Shrinking()
    with pytest.raises(IndexError, match=re.escape("list index out of range")):
        kv.means_rotation(points, [(group, second)])


@pytest.mark.parametrize(
    "group_pairs, error, message",
    [
        ([], RuntimeError, "Unable to rotate without 2 groups."),
        ([([0], [1]), ([0], [1], [2]), ([0],)], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([([0], [1]), {}], RuntimeError, "bad cast"),
        ([(0, [1])], RuntimeError, "bad cast"),
        ([([0], [1.0])], RuntimeError, "bad cast"),
        ([([0], [-1])], RuntimeError, "bad cast"),
        ([(["0"], [1])], RuntimeError, "bad cast"),
        ([([0], [20])], IndexError, "Mat::elem(): index out of bounds"),
        ([([0], [])], RuntimeError, "Mat::init(): requested size is not compatible with row vector layout"),
        ([([0, 1], [1, 0])], ValueError, "kova_svd: input matrix must not contain NaN or Inf"),
        ([([i], [i + 1]) for i in range(5)], IndexError, "Mat::cols(): indices out of bounds or incorrectly used"),
    ],
)
def test_means_rotation_failures(group_pairs, error, message):
    points, _, _ = two_groups(1.5)
    with pytest.raises(error, match=re.escape(message)):
        kv.means_rotation(points, group_pairs)


def test_means_rotation_rejects_a_tuple_of_pairs():
    points, first, second = two_groups(1.5)
    with pytest.raises(TypeError):
        kv.means_rotation(points, ((first, second),))


@pytest.mark.parametrize("coincide", ["identical groups", "nan point"])
def test_means_rotation_filling_every_dimension_never_returns_nan_axes(coincide):
    points = np.random.default_rng(22).normal(size=(8, 2))
    pairs = [([0, 1], [2, 3]), ([4, 5], [5, 4])]
    if coincide == "nan point":
        pairs[1] = ([4, 5], [6, 7])
        points[3, 1] = np.nan
    message = "means_rotation: the mean difference of group_pairs[{}] is zero or not finite"
    with pytest.raises(RuntimeError, match=re.escape(message.format(1 if coincide == "identical groups" else 0))):
        kv.means_rotation(points, pairs)


def test_means_rotation_filling_every_dimension():
    points = np.random.default_rng(23).normal(size=(8, 2))
    result = kv.means_rotation(points, [([0, 1], [2, 3]), ([4, 5], [6, 7])])
    assert result["column_names"] == ["MR1", "MR2"]
    np.testing.assert_array_equal(result["eigenvalues"], 0.0)
    assert_orthonormal(result["rotation"])


def test_means_rotation_signature():
    signature = kv.means_rotation.__nb_signature__[0][0]
    assert signature == (
        "def means_rotation(points: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
        "group_pairs: list) -> dict"
    )
