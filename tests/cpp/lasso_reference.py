"""Reference Lasso solutions from scikit-learn for the C++ solver tests.

Running this script writes lasso_reference.hpp beside it: a standardised
predictor matrix, centred responses, a penalty and scikit-learn's coefficients
for the objective (1/(2n))||y - X b||^2 + lambda ||b||_1, once with every
predictor penalised and once with predictor 0 unpenalised (solved by
projecting predictor 0 out of the others and of y, then recovering its
coefficient). tests/test_gmr.py recomputes the numbers to check the header.
"""
from pathlib import Path

import numpy as np
from sklearn.linear_model import Lasso

HEADER = Path(__file__).with_name("lasso_reference.hpp")
N_ROWS, N_PREDICTORS, N_RESPONSES = 60, 6, 3


def reference_data():
    rng = np.random.default_rng(20240611)
    raw = rng.normal(size=(N_ROWS, N_PREDICTORS))
    raw[:, 3] = 0.7 * raw[:, 0] + 0.3 * raw[:, 3]  # correlated predictors
    raw[:, 5] = (raw[:, 5] > 0.8).astype(float)    # an indicator
    x = (raw - raw.mean(axis=0)) / raw.std(axis=0, ddof=1)
    truth = rng.normal(size=(N_PREDICTORS, N_RESPONSES)) * (rng.random((N_PREDICTORS, N_RESPONSES)) < 0.6)
    y = x @ truth + 0.5 * rng.normal(size=(N_ROWS, N_RESPONSES))
    y -= y.mean(axis=0)
    lambda_max = np.abs(x.T @ y).max() / N_ROWS
    return x, y, 0.15 * lambda_max


def _lasso(x, y, penalty):
    model = Lasso(alpha=penalty, fit_intercept=False, tol=1e-14, max_iter=1_000_000)
    return model.fit(x, y).coef_


def reference_coefficients(x, y, penalty):
    """(all penalised, predictor 0 unpenalised), each n_predictors x n_responses."""
    all_penalised = np.column_stack([_lasso(x, y[:, c], penalty) for c in range(y.shape[1])])
    first = x[:, :1]
    project_out = np.eye(len(x)) - first @ first.T / (first.T @ first)
    rest = np.column_stack([_lasso(project_out @ x[:, 1:], project_out @ y[:, c], penalty)
                            for c in range(y.shape[1])])
    first_coef = first.T @ (y - x[:, 1:] @ rest) / (first.T @ first)
    return all_penalised, np.vstack([first_coef, rest])


def _array(name, values):
    items = ", ".join(repr(float(v)) for v in np.ravel(values))
    return f"constexpr double {name}[] = {{{items}}};\n"


def header_text():
    x, y, penalty = reference_data()
    all_penalised, first_unpenalised = reference_coefficients(x, y, penalty)
    return (
        "// Written by lasso_reference.py from scikit-learn's Lasso; regenerate, do not edit.\n"
        "#pragma once\n\nnamespace lasso_reference {\n\n"
        f"constexpr int n_rows = {N_ROWS};\nconstexpr int n_predictors = {N_PREDICTORS};\n"
        f"constexpr int n_responses = {N_RESPONSES};\n"
        f"constexpr double lambda = {float(penalty)!r};\n"
        "// Row-major arrays.\n"
        + _array("x", x) + _array("y", y)
        + _array("all_penalised", all_penalised) + _array("first_unpenalised", first_unpenalised)
        + "\n}  // namespace lasso_reference\n"
    )


if __name__ == "__main__":
    HEADER.write_text(header_text())
