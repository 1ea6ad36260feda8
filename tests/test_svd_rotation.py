"""The plain SVD rotation and deflation."""
import re

import numpy as np
import pytest

import _derovid

NON_FINITE = "points contains NaN or Inf — filter or impute rows with non-finite values before calling"


def assert_orthonormal(rotation):
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[1]), atol=1e-12)


@pytest.fixture(scope="module")
def centred_points():
    rng = np.random.default_rng(11)
    points = rng.normal(size=(40, 5)) * [3.0, 2.0, 1.0, 0.5, 0.1]
    return points - points.mean(axis=0)


def test_record_keys_and_types(centred_points):
    result = _derovid.kova_svd(centred_points)
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["rotation"].shape == (5, 5) and result["rotation"].dtype == np.float64
    assert result["eigenvalues"].shape == (5,)
    assert result["column_names"] == ["SVD1", "SVD2", "SVD3", "SVD4", "SVD5"]


def test_axes_and_eigenvalues_are_the_principal_components(centred_points):
    result = _derovid.kova_svd(centred_points)
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]
    assert_orthonormal(rotation)
    # Eigenvalues are the sample variances of the rotated coordinates.
    scores = centred_points @ rotation
    np.testing.assert_allclose(scores.var(axis=0, ddof=1), eigenvalues, rtol=1e-12)
    np.testing.assert_allclose(eigenvalues, np.linalg.eigvalsh(np.cov(centred_points.T))[::-1], rtol=1e-10)
    assert np.all(np.diff(eigenvalues) <= 0)
    # Each axis matches NumPy's up to sign.
    _, _, vt = np.linalg.svd(centred_points)
    np.testing.assert_allclose(np.abs(rotation), np.abs(vt.T), atol=1e-10)


def test_no_centring_is_applied():
    rng = np.random.default_rng(2)
    cloud = rng.normal(size=(30, 3)) * 0.1 + [10.0, 0.0, 0.0]
    first_axis = _derovid.kova_svd(cloud)["rotation"][:, 0]
    assert abs(first_axis[0]) > 0.99


@pytest.mark.parametrize("n_units, n_dims", [(1, 4), (3, 6), (0, 3), (5, 1), (0, 0), (4, 0)])
def test_small_and_wide_point_sets(n_units, n_dims):
    rng = np.random.default_rng(n_units * 10 + n_dims)
    points = rng.normal(size=(n_units, n_dims))
    result = _derovid.kova_svd(points)
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]
    assert rotation.shape == (n_dims, n_dims)
    assert_orthonormal(rotation)
    divisor = n_units - 1 if n_units >= 2 else 1
    singular = np.linalg.svd(points, compute_uv=False) if n_units and n_dims else np.zeros(0)
    expected = np.zeros(n_dims)
    expected[:len(singular)] = singular ** 2 / divisor
    np.testing.assert_allclose(eigenvalues, expected, rtol=1e-12, atol=1e-300)
    assert np.all(eigenvalues[min(n_units, n_dims):] == 0.0)
    if n_units == 0:
        np.testing.assert_array_equal(rotation, np.eye(n_dims))


def test_single_dimension():
    points = np.array([[1.0], [-2.0], [3.0]])
    result = _derovid.kova_svd(points)
    assert abs(result["rotation"][0, 0]) == 1.0
    assert result["column_names"] == ["SVD1"]
    assert result["eigenvalues"][0] == pytest.approx(14.0 / 2)


def test_labels_have_no_leading_zeros():
    names = _derovid.kova_svd(np.random.default_rng(0).normal(size=(20, 12)))["column_names"]
    assert names == [f"SVD{i}" for i in range(1, 13)]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_are_rejected(bad):
    points = np.ones((4, 3))
    points[2, 1] = bad
    with pytest.raises(ValueError, match=re.escape(NON_FINITE)):
        _derovid.kova_svd(points)


def test_read_only_points(centred_points):
    frozen = centred_points.copy()
    frozen.setflags(write=False)
    np.testing.assert_array_equal(_derovid.kova_svd(frozen)["rotation"],
                                  _derovid.kova_svd(centred_points)["rotation"])


# ------------------------------------------------------------ deflate

def test_deflate_projects_onto_the_hyperplane(centred_points):
    axis = np.array([1.0, 2.0, -1.0, 0.5, 0.0])
    axis /= np.linalg.norm(axis)
    deflated = _derovid.deflate(centred_points, axis)
    assert deflated.shape == centred_points.shape
    np.testing.assert_allclose(deflated @ axis, 0.0, atol=1e-12)
    np.testing.assert_allclose(_derovid.deflate(deflated, axis), deflated, atol=1e-12)
    np.testing.assert_allclose(deflated, centred_points - np.outer(centred_points @ axis, axis), atol=1e-12)


def test_deflate_does_not_normalise_the_axis():
    data = np.array([[1.0, 2.0], [3.0, -1.0]])
    axis = np.array([2.0, 0.0])
    np.testing.assert_allclose(_derovid.deflate(data, axis), data - np.outer(data @ axis, axis))


def test_deflate_with_wrong_axis_length():
    with pytest.raises(RuntimeError, match=re.escape(
            "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1")):
        _derovid.deflate(np.ones((2, 3)), np.ones(2))


def test_deflate_accepts_read_only_arrays():
    data = np.arange(6.0).reshape(2, 3)
    axis = np.array([0.0, 1.0, 0.0])
    expected = _derovid.deflate(data, axis)
    data.setflags(write=False)
    axis.setflags(write=False)
    np.testing.assert_array_equal(_derovid.deflate(data, axis), expected)


@pytest.mark.parametrize("n_units", [5, 40])
def test_values_near_the_overflow_limit(n_units):
    rng = np.random.default_rng(n_units)
    points = rng.random((n_units, 3))
    points[0, 0] = 1e308
    rotation = _derovid.kova_svd(points)["rotation"]
    assert rotation.shape == (3, 3)
    assert_orthonormal(rotation)
    np.testing.assert_allclose(np.abs(rotation[:, 0]), [1.0, 0.0, 0.0], atol=1e-12)
