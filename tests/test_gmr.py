"""Generalized means rotation: the cross-validated Lasso against an independent
NumPy/scikit-learn implementation, the directions in closed form, screening,
the second axis, and every failure with its message."""
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest
from sklearn.linear_model import Lasso

import _derovid

EMPTY_MODEL, EMPTY_TARGET = np.zeros((0, 0)), np.zeros(0)
I32_MAX = 2147483647


def gmr(V, x_model, x_target, x1_cols, x_categorical=False, x_n_groups=2, x_subset=(), has_y=False,
        y_model=EMPTY_MODEL, y_target=EMPTY_TARGET, y1_cols=(), y_categorical=False, y_n_groups=2, **lasso):
    return _derovid.generalized_means_rotation(V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups,
                                               list(x_subset), has_y, y_model, y_target, list(y1_cols),
                                               y_categorical, y_n_groups, **lasso)


def unit(v):
    return v / np.linalg.norm(v)


def assert_same_axis(a, b, tol=1e-6):
    """Equal up to sign (eigenvector and SVD signs are not fixed)."""
    assert abs(abs(np.dot(unit(a), unit(b))) - 1.0) < tol


def assert_identical(first, second):
    for key in ("rotation", "eigenvalues"):
        np.testing.assert_array_equal(first[key], second[key])
    assert first["column_names"] == second["column_names"]


# ---------------------------------------------------------------------------
# Independent implementation of the cross-validated Lasso: every fold refitted
# by scikit-learn on its training rows (standardised once on all rows), the
# unpenalised target columns projected out exactly, lambda at the minimum of
# the precise cross-validation error.

def _fit(xs, yc, targets, penalty):
    """Coefficients (p x d) of (1/(2n))||yc - xs b||^2 + penalty * |b_covariates|_1."""
    p = xs.shape[1]
    covariates = [j for j in range(p) if j not in targets]
    u = xs[:, targets]
    project_out = np.eye(len(xs)) - u @ np.linalg.pinv(u)
    model = Lasso(alpha=penalty, fit_intercept=False, tol=1e-12, max_iter=1_000_000)
    penalised = model.fit(project_out @ xs[:, covariates], project_out @ yc).coef_.reshape(yc.shape[1], -1).T
    coefficients = np.zeros((p, yc.shape[1]))
    coefficients[covariates] = penalised
    coefficients[targets] = np.linalg.pinv(u) @ (yc - xs[:, covariates] @ penalised)
    return coefficients


def reference_explained(x, y, targets, n_lambda=50, folds=5, eps=0.01):
    n, d = y.shape
    sd = x.std(axis=0, ddof=1)
    xs = (x - x.mean(axis=0)) / sd
    yc = y - y.mean(axis=0)
    covariates = [j for j in range(x.shape[1]) if j not in targets]
    lambda_max = np.abs(xs[:, covariates].T @ yc).max() / n
    path = np.exp(np.linspace(np.log(lambda_max), np.log(eps * lambda_max), n_lambda))
    if n_lambda == 1:
        path = np.array([eps * lambda_max])
    errors = np.zeros(n_lambda)
    for f in range(folds):
        test = np.arange(f, n, folds)
        train = np.setdiff1d(np.arange(n), test)
        for i, penalty in enumerate(path):
            residual = yc[test] - xs[test] @ _fit(xs[train], yc[train], targets, penalty)
            errors[i] += (residual ** 2).sum() / (len(test) * d) / folds
    coefficients = _fit(xs, yc, targets, path[np.argmin(errors)]) / sd[:, None]
    return x[:, targets] @ coefficients[targets]


def continuous_direction(explained, target):
    centred = target - target.mean()
    return unit(explained.T @ centred)


def categorical_direction(explained, codes, n_groups):
    overall = explained.mean(axis=0)
    scatter = np.zeros((explained.shape[1],) * 2)
    for g in range(n_groups):
        if np.any(codes == g):
            offset = explained[codes == g].mean(axis=0) - overall
            scatter += (codes == g).sum() * np.outer(offset, offset)
    return np.linalg.eigh(scatter)[1][:, -1]


def make_data(n, n_dims=4, n_covariates=3, seed=0):
    """Points that move with a target and with a covariate correlated with it."""
    rng = np.random.default_rng(seed)
    target = rng.normal(size=n)
    covariates = rng.normal(size=(n, n_covariates))
    covariates[:, 0] += 0.8 * target
    loadings = rng.normal(size=(1 + n_covariates, n_dims))
    loadings[1] *= 1.5
    loadings[2:] *= 0.3
    V = np.column_stack([target, covariates]) @ loadings + 0.5 * rng.normal(size=(n, n_dims))
    return V - V.mean(axis=0), np.column_stack([target, covariates]), target


# ---------------------------------------------------------------------------

class TestContinuousDirection:
    def test_without_covariates_it_is_the_slope_vector(self):
        V, model, target = make_data(30)
        result = gmr(V, model[:, :1], target, [0])
        np.testing.assert_allclose(result["rotation"][:, 0], continuous_direction(V, target), atol=1e-12)
        assert result["column_names"] == ["GMR1", "SVD2", "SVD3", "SVD4"]
        assert result["eigenvalues"][0] == 0.0 and result["eigenvalues"][1] == 0.0

    def test_subset_rows_in_their_multiplicity(self):
        V, model, target = make_data(30)
        subset = [3, 3, 3, 0, 7, 12, 12, 20, 29, 15, 8]
        result = gmr(V, model[:, :1], target, [0], x_subset=subset)
        np.testing.assert_allclose(result["rotation"][:, 0], continuous_direction(V[subset], target[subset]),
                                   atol=1e-12)

    @pytest.mark.parametrize("n_lambda, eps", [(50, 0.01), (12, 0.05), (1, 0.01), (5, 1.0)])
    def test_with_covariates_matches_the_independent_lasso(self, n_lambda, eps):
        V, model, target = make_data(60)
        result = gmr(V, model, target, [0], n_lambda=n_lambda, lasso_eps=eps)
        expected = continuous_direction(reference_explained(model, V, [0], n_lambda, 5, eps), target)
        np.testing.assert_allclose(result["rotation"][:, 0], expected, atol=1e-6)
        if eps < 1.0:  # the adjustment matters: it is not the plain slope vector
            assert abs(np.dot(expected, continuous_direction(V, target))) < 0.999

    def test_covariates_on_a_subset(self):
        V, model, target = make_data(60, seed=4)
        subset = list(range(0, 60, 2)) + [1, 1]
        result = gmr(V, model, target, [0], x_subset=subset, n_lambda=20)
        expected = continuous_direction(reference_explained(model[subset], V[subset], [0], 20, 5), target[subset])
        np.testing.assert_allclose(result["rotation"][:, 0], expected, atol=1e-6)

    @pytest.mark.parametrize("n, k_folds, folds", [(7, 5, 3), (40, 1, 2), (40, 0, 2), (40, -4, 2), (40, 5, 5),
                                                    (12, 50, 6)])
    def test_fold_count(self, n, k_folds, folds):
        V, model, target = make_data(n, seed=n)
        result = gmr(V, model, target, [0], n_lambda=15, k_folds=k_folds)
        assert_identical(result, gmr(V, model, target, [0], n_lambda=15, k_folds=folds))
        expected = continuous_direction(reference_explained(model, V, [0], 15, folds), target)
        np.testing.assert_allclose(result["rotation"][:, 0], expected, atol=1e-6)

    def test_defaults(self):
        V, model, target = make_data(40)
        assert_identical(gmr(V, model, target, [0]), gmr(V, model, target, [0], n_lambda=50, k_folds=5,
                                                         lasso_eps=0.01))
        result = _derovid.generalized_means_rotation(V=V, x_model=model, x_target=target, x1_cols=[0],
                                                     x_categorical=False, x_n_groups=2, x_subset=[], has_y=False,
                                                     y_model=EMPTY_MODEL, y_target=EMPTY_TARGET, y1_cols=[],
                                                     y_categorical=False, y_n_groups=2)
        assert_identical(result, gmr(V, model, target, [0]))

    def test_read_only_arrays(self):
        V, model, target = make_data(40)
        expected = gmr(V, model, target, [0])
        for array in (V, model, target):
            array.setflags(write=False)
        assert_identical(gmr(V, model, target, [0]), expected)


class TestScreening:
    """Dropped columns leave exactly the computation without them."""

    @pytest.fixture
    def data(self):
        return make_data(40, seed=8)

    def test_covariate_equal_to_the_target_column(self, data):
        V, model, target = data
        model[5, 0] = 0.0
        copy = model[:, 0].copy()
        copy[5] = -0.0  # equals +0.0
        with_copy = np.column_stack([model[:, :2], copy, model[:, 2:]])
        assert_identical(gmr(V, with_copy, target, [0]), gmr(V, model, target, [0]))

    def test_duplicate_and_constant_covariates(self, data):
        V, model, target = data
        padded = np.column_stack([np.full(40, 3.0), model, model[:, 2], np.zeros(40)])
        assert_identical(gmr(V, padded, target, [1]), gmr(V, model, target, [0]))

    def test_identical_target_columns_keep_the_lower(self, data):
        V, model, target = data
        doubled = np.column_stack([model[:, 0], model])
        assert_identical(gmr(V, doubled, target, [0, 1]), gmr(V, model, target, [0]))

    def test_a_column_holding_nan_stays_in(self, data):
        V, model, target = data
        model[3, 2] = np.nan
        with pytest.raises(ValueError, match=re.escape("kova_svd: input matrix must not contain NaN or Inf")):
            gmr(V, model, target, [0])

    def test_covariate_constant_over_the_subset(self, data):
        V, model, target = data
        subset = list(range(20))
        indicator = (np.arange(40) < 20).astype(float)
        only = np.column_stack([model[:, 0], indicator])
        with pytest.raises(RuntimeError, match=re.escape("gmr_direction: resulting direction has zero norm")):
            gmr(V, only, target, [0], x_subset=subset)
        assert_identical(gmr(V, np.column_stack([model, indicator]), target, [0], x_subset=subset),
                         gmr(V, model, target, [0], x_subset=subset))


class TestCategoricalDirection:
    def test_two_groups_without_covariates_is_the_mean_difference(self):
        V, _, _ = make_data(30)
        codes = np.arange(30) % 2
        x = gmr(V, codes[:, None].astype(float), codes.astype(float), [0], True, 2)["rotation"][:, 0]
        assert_same_axis(x, V[codes == 0].mean(axis=0) - V[codes == 1].mean(axis=0), tol=1e-12)

    def test_group_dummies_with_covariates_match_the_independent_lasso(self):
        rng = np.random.default_rng(3)
        n = 60
        codes = np.arange(n) % 3
        dummies = np.column_stack([codes == 1, codes == 2]).astype(float)
        covariates = rng.normal(size=(n, 2)) + 0.5 * dummies[:, :1]
        V = np.column_stack([dummies, covariates]) @ rng.normal(size=(4, 5)) + 0.4 * rng.normal(size=(n, 5))
        model = np.column_stack([dummies, covariates])
        expected = categorical_direction(reference_explained(model, V, [0, 1], 20), codes, 3)
        for n_groups in (3, I32_MAX):  # a huge group count visits only the codes present
            x = gmr(V, model, codes.astype(float), [0, 1], True, n_groups, n_lambda=20)["rotation"][:, 0]
            assert_same_axis(x, expected)

    def test_codes_from_values_and_groups_beyond_n_groups(self):
        """1.9 -> 1, -1 and NaN -> 0; code 2 with n_groups = 2 only shifts the overall mean."""
        rng = np.random.default_rng(5)
        n = 45
        codes = np.arange(n) % 3
        values = np.choose(codes, [np.where(np.arange(n) % 2 == 0, -1.0, np.nan), np.full(n, 1.9), np.full(n, 2.0)])
        dummies = np.column_stack([codes == 1, codes == 2]).astype(float)
        model = np.column_stack([dummies, rng.normal(size=(n, 2))])
        V = model @ rng.normal(size=(4, 3)) + 0.3 * rng.normal(size=(n, 3))
        expected = categorical_direction(reference_explained(model, V, [0, 1], 10), codes, 2)
        x = gmr(V, model, values, [0, 1], True, 2, n_lambda=10)["rotation"][:, 0]
        assert_same_axis(x, expected)


class TestSecondAxis:
    def test_second_gmr_axis_uses_every_unit(self):
        V, model, target = make_data(40, n_dims=5)
        y_target = np.random.default_rng(9).normal(size=40) + V[:, 2]
        subset = list(range(0, 40, 3))
        result = gmr(V, model[:, :1], target, [0], x_subset=subset, has_y=True, y_model=y_target[:, None],
                     y_target=y_target, y1_cols=[0])
        x = continuous_direction(V[subset], target[subset])
        deflated = V - np.outer(V @ x, x)
        np.testing.assert_allclose(result["rotation"][:, 0], x, atol=1e-12)
        np.testing.assert_allclose(result["rotation"][:, 1], continuous_direction(deflated, y_target), atol=1e-10)
        assert result["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]
        np.testing.assert_allclose(result["rotation"].T @ result["rotation"], np.eye(5), atol=1e-10)

    def test_svd_fallback_is_the_leading_axis_of_the_deflated_points(self):
        V, model, target = make_data(40, n_dims=5)
        result = gmr(V, model, target, [0], n_lambda=10)
        x = result["rotation"][:, 0]
        deflated = V - np.outer(V @ x, x)
        assert_same_axis(result["rotation"][:, 1], np.linalg.svd(deflated)[2][0], tol=1e-10)
        assert result["column_names"][:3] == ["GMR1", "SVD2", "SVD3"]
        assert result["eigenvalues"][0] == 0.0 and result["eigenvalues"][1] == 0.0

    def test_categorical_x_keeps_the_second_axis_off_the_group_difference(self):
        """Codes 0, 1, 2: x follows the slope on the codes, g the 0-1 difference;
        y is orthogonalised against x and then g, so it is not orthogonal to x."""
        V, _, _ = make_data(45, n_dims=4, seed=2)
        codes = np.arange(45) % 3
        V[codes == 2] += [2.0, 0.0, 1.0, 0.0]
        result = gmr(V, codes[:, None].astype(float), codes.astype(float), [0], True, 3)
        x = result["rotation"][:, 0]
        g = unit(V[codes == 0].mean(axis=0) - V[codes == 1].mean(axis=0))
        y = np.linalg.svd(V - np.outer(V @ x, x))[2][0]
        y = y - (y @ x) * x
        y = unit(y - (y @ g) * g)
        assert_same_axis(result["rotation"][:, 1], y, tol=1e-10)
        assert abs(result["rotation"][:, 1] @ g) < 1e-12
        assert abs(result["rotation"][:, 1] @ x) > 1e-3

    def test_without_codes_0_and_1_together_the_rotation_is_orthonormal(self):
        V, _, _ = make_data(45, n_dims=4, seed=2)
        codes = 1 + np.arange(45) % 2
        V[codes == 2] += [2.0, 0.0, 1.0, 0.0]
        rotation = gmr(V, codes[:, None].astype(float), codes.astype(float), [0], True, 3)["rotation"]
        np.testing.assert_allclose(rotation.T @ rotation, np.eye(4), atol=1e-12)


def _failures():
    V, model, target = make_data(30)
    covariates = dict(V=V, x_model=model, x_target=target, x1_cols=[0])
    plain = dict(V=V, x_model=model[:, :1], x_target=target, x1_cols=[0])
    empty = dict(V=np.zeros((0, 3)), x_model=np.zeros((0, 1)), x_target=np.zeros(0), x1_cols=[0])
    eps_message = "generalized_means_rotation: lasso_eps must be finite and > 0"
    groups_message = "gmr_direction: x_n_groups must be >= 2 for categorical target"
    zero_norm = "gmr_direction: resulting direction has zero norm"
    return [
        (dict(covariates, x_subset=[0, 30]), IndexError, "Mat::elem(): index out of bounds"),
        (dict(plain, x_subset=[-1]), IndexError, "Mat::elem(): index out of bounds"),
        (dict(covariates, x1_cols=[4]), IndexError, "Mat::operator(): index out of bounds"),
        (dict(covariates, x1_cols=[-1]), IndexError, "Mat::operator(): index out of bounds"),
        (empty, RuntimeError, "mean(): object has no elements"),
        (dict(empty, x_model=np.zeros((0, 2))), RuntimeError, "mean(): object has no elements"),
        (dict(covariates, x_categorical=True, x_n_groups=1), RuntimeError, groups_message),
        (dict(plain, x_categorical=True, x_n_groups=0), RuntimeError, groups_message),
        (dict(plain, x_categorical=True, x_n_groups=-5), RuntimeError, groups_message),
        (dict(plain, has_y=True, y_model=model[:, :1], y_target=target, y1_cols=[0], y_categorical=True,
              y_n_groups=1), RuntimeError, groups_message),
        (dict(plain, V=V[:, :0], x_categorical=True), IndexError, "Mat::col(): index out of bounds"),
        (dict(plain, x_target=np.ones(30)), RuntimeError, "gmr_direction: target has zero variance after centering"),
        (dict(covariates, x1_cols=[]), RuntimeError, zero_norm),
        (dict(plain, V=np.zeros((30, 3))), RuntimeError, zero_norm),
        (dict(covariates, n_lambda=0), IndexError, "Mat::operator(): index out of bounds"),
        (dict(covariates, n_lambda=-1), RuntimeError, "arma::memory::acquire(): requested size is too large"),
        (dict(covariates, lasso_eps=0.0), ValueError, eps_message),
        (dict(covariates, lasso_eps=-0.5), ValueError, eps_message),
        (dict(covariates, lasso_eps=float("nan")), ValueError, eps_message),
        (dict(covariates, lasso_eps=float("inf")), ValueError, eps_message),
        (dict(plain, x_target=np.r_[target, 1.0], x_categorical=True),
         IndexError, "Mat::elem(): index out of bounds"),
        (dict(plain, V=np.where(np.eye(30, 4) == 1, np.nan, V)), ValueError,
         "kova_svd: input matrix must not contain NaN or Inf"),
        (dict(plain, V=V[:, :1]), RuntimeError,
         "generalized_means_rotation: y_vector has zero norm after orthogonalization"),
        (dict(plain, V=V[:, :1], has_y=True, y_model=model[:, 1:2], y_target=model[:, 1], y1_cols=[0]),
         RuntimeError, zero_norm),
    ]


@pytest.mark.parametrize("arguments, error, message", _failures())
def test_failures(arguments, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        gmr(**arguments)


def test_lasso_eps_is_checked_only_when_the_lasso_runs():
    V, model, target = make_data(30)
    assert_identical(gmr(V, model[:, :1], target, [0], lasso_eps=float("nan")), gmr(V, model[:, :1], target, [0]))
    constant_covariate = np.column_stack([model[:, 0], np.ones(30)])
    with pytest.raises(RuntimeError, match=re.escape("gmr_direction: resulting direction has zero norm")):
        gmr(V, constant_covariate, target, [0], lasso_eps=-1.0)


def test_solver_reference_numbers_are_scikit_learns():
    """The numbers the C++ solver tests compare against come from scikit-learn."""
    path = Path(__file__).parent / "cpp" / "lasso_reference.py"
    spec = importlib.util.spec_from_file_location("lasso_reference", path)
    reference = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reference)
    header = reference.HEADER.read_text()

    def array(name):
        return np.array([float(v) for v in re.search(rf"{name}\[\] = {{(.*?)}};", header).group(1).split(",")])

    x, y, penalty = reference.reference_data()
    all_penalised, first_unpenalised = reference.reference_coefficients(x, y, penalty)
    np.testing.assert_array_equal(array("x"), x.ravel())
    np.testing.assert_array_equal(array("y"), y.ravel())
    assert float(re.search(r"lambda = (.*);", header).group(1)) == penalty
    np.testing.assert_allclose(array("all_penalised"), all_penalised.ravel(), atol=1e-10)
    np.testing.assert_allclose(array("first_unpenalised"), first_unpenalised.ravel(), atol=1e-10)
