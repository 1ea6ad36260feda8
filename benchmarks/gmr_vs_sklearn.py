"""Time generalized_means_rotation next to scikit-learn's LassoCV doing the same fits.

The rotation's cost is its cross-validated Lasso: 45 response dimensions, one
unpenalised target column and 20 penalised covariates, a 50-value lambda path,
5 folds by row position modulo 5. scikit-learn has no penalty factors, so the
target column is projected out of the covariates and the responses first (the
same minimisers for the penalised coefficients), and one LassoCV per response
dimension runs on the same standardised data with the same path and folds.

    .venv/bin/python benchmarks/gmr_vs_sklearn.py [--repeats N]
"""
import argparse
import time

import numpy as np
from sklearn.linear_model import LassoCV

import _derovid

N_UNITS, N_DIMS, N_COVARIATES = 2000, 45, 20
N_LAMBDA, K_FOLDS, LASSO_EPS = 50, 5, 0.01


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    target = rng.normal(size=N_UNITS)
    indicators = (rng.random((N_UNITS, N_COVARIATES // 2)) < 0.15).astype(float)
    continuous = rng.normal(size=(N_UNITS, N_COVARIATES - N_COVARIATES // 2))
    continuous[:, 0] += 0.6 * target
    model = np.column_stack([target, indicators, continuous])
    loadings = rng.normal(size=(model.shape[1], N_DIMS)) * (rng.random((model.shape[1], N_DIMS)) < 0.3)
    points = model @ loadings + rng.normal(size=(N_UNITS, N_DIMS))
    return points - points.mean(axis=0), model, target


def time_rotation(points, model, target):
    start = time.perf_counter()
    _derovid.generalized_means_rotation(points, model, target, [0], False, 2, [], False, np.zeros((0, 0)),
                                        np.zeros(0), [], False, 2, N_LAMBDA, K_FOLDS, LASSO_EPS)
    return time.perf_counter() - start


def time_lasso_cv(points, model, tol):
    start = time.perf_counter()
    sd = model.std(axis=0, ddof=1)
    xs = (model - model.mean(axis=0)) / sd
    yc = points - points.mean(axis=0)
    lambda_max = np.abs(xs[:, 1:].T @ yc).max() / N_UNITS
    path = np.exp(np.linspace(np.log(lambda_max), np.log(LASSO_EPS * lambda_max), N_LAMBDA))
    t = xs[:, :1]
    covariates = xs[:, 1:] - t @ (t.T @ xs[:, 1:]) / (t.T @ t)
    responses = yc - t @ (t.T @ yc) / (t.T @ t)
    rows = np.arange(N_UNITS)
    folds = [(rows[rows % K_FOLDS != f], rows[rows % K_FOLDS == f]) for f in range(K_FOLDS)]
    for c in range(N_DIMS):
        LassoCV(alphas=path, cv=folds, fit_intercept=False, tol=tol, max_iter=1000).fit(covariates, responses[:, c])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    repeats = parser.parse_args().repeats
    points, model, target = make_data()
    timings = {
        "generalized_means_rotation": [time_rotation(points, model, target) for _ in range(repeats)],
        "LassoCV x 45, tol 1e-4 (its default)": [time_lasso_cv(points, model, 1e-4) for _ in range(repeats)],
        "LassoCV x 45, tol 1e-7": [time_lasso_cv(points, model, 1e-7) for _ in range(repeats)],
    }
    print(f"{N_UNITS} units x {N_DIMS} dims, 1 target + {N_COVARIATES} covariates, "
          f"{N_LAMBDA} lambdas, {K_FOLDS} folds; best and median of {repeats} runs")
    for name, values in timings.items():
        print(f"  {name:40s} {min(values) * 1e3:9.1f} ms  {np.median(values) * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
