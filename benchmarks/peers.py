"""What a user without the module would run: the same computations written
with vectorised NumPy, SciPy and scikit-learn, one function per module
function. Each returns the module's result in the module's form (arrays,
dicts with the same keys) so that the two can be compared value for value.
"""
import numpy as np
from scipy import stats
from sklearn.linear_model import lasso_path

WHOLE = 2147483647  # the whole-history window of accumulate_stanza


# ------------------------------------------------------------ accumulation

def undirected_pairs(n_codes):
    """(smaller, larger) code of each undirected column: A&B, A&C, B&C, A&D, ..."""
    larger, smaller = np.tril_indices(n_codes, -1)
    return smaller, larger


def accumulate_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    """Window sums from one cumulative sum, pair products by fancy indexing."""
    n_lines, n_codes = codes.shape
    prefix = np.zeros((n_lines + 1, n_codes))
    np.cumsum(codes, axis=0, out=prefix[1:])
    lines = np.arange(n_lines)
    if window_back == WHOLE:
        start = np.zeros(n_lines, dtype=np.intp)
    else:
        start = np.maximum(lines + 1 - max(window_back, 1), 0)
    before = prefix[lines] - prefix[start]  # window rows before the focal line

    if ordered:
        # [line, response c, ground r] = G_r x_c (+ x_r x_c / 2 for r != c)
        out = before[:, None, :] * codes[:, :, None]
        within = 0.5 * (codes[:, None, :] * codes[:, :, None])
        diagonal = np.arange(n_codes)
        within[:, diagonal, diagonal] = 0.0
        out += within
        out = out.reshape(n_lines, n_codes * n_codes)
    else:
        if window_forward == WHOLE:
            end = np.full(n_lines, n_lines)
        else:
            end = np.minimum(lines + 1 + window_forward, n_lines)
        window = prefix[end] - prefix[start]
        a, b = undirected_pairs(n_codes)
        out = window[:, a] * window[:, b] - before[:, a] * before[:, b]
        if window_forward > 0:
            after = prefix[end] - prefix[lines + 1]
            out -= after[:, a] * after[:, b]
    if binary:
        out[out > 0] = 1.0
    return out


def write_once(n_rows, n_columns):
    """The floor under any accumulation: a fresh array of the result's size, filled."""
    return np.full((n_rows, n_columns), 1.0)


# ------------------------------------------------------------ network model

def incidence(from_, to, n_codes, share=1.0, self_weight=2.0):
    """Connection-to-code incidence matrix: line weights @ it = node weights."""
    from_, to = np.asarray(from_), np.asarray(to)
    matrix = np.zeros((len(from_), n_codes))
    columns = np.arange(len(from_))
    self_loop = from_ == to
    np.add.at(matrix, (columns[~self_loop], from_[~self_loop]), share)
    np.add.at(matrix, (columns[~self_loop], to[~self_loop]), share)
    np.add.at(matrix, (columns[self_loop], from_[self_loop]), self_weight)
    return matrix


def fit_nodes(weights, points, num_dims):
    totals = np.abs(weights).sum(axis=1)
    weights /= np.maximum(totals, 1e-4)[:, None]
    gram = weights.T @ weights
    nodes = np.linalg.solve(gram, weights.T @ points[:, :num_dims])
    return {"nodes": nodes, "centroids": weights @ nodes, "weights": weights, "points": points}


def node_positions(adj_mats, t, num_dims):
    n_columns = adj_mats.shape[1]
    n_codes = int(round((1 + np.sqrt(1 + 8 * n_columns)) / 2))
    a, b = undirected_pairs(n_codes)
    return fit_nodes(adj_mats @ incidence(a, b, n_codes, share=0.5), t, num_dims)


def node_positions_by_key(line_weights, points, num_dims, from_, to, n_codes, self_weight=2.0):
    return fit_nodes(line_weights @ incidence(from_, to, n_codes, 1.0, self_weight), points, num_dims)


# ------------------------------------------------------------ rotations

def svd_labels(n_dims, first=0):
    return [f"SVD{i + 1}" for i in range(first, n_dims)]


def kova_svd(points):
    n_units, n_dims = points.shape
    _, singular, vt = np.linalg.svd(points, full_matrices=False)
    eigenvalues = np.zeros(n_dims)
    eigenvalues[: len(singular)] = singular**2 / (n_units - 1 if n_units >= 2 else 1)
    return {"rotation": vt.T, "eigenvalues": eigenvalues, "column_names": svd_labels(n_dims)}


def _fold_lasso(Xs, Yc, target, covariates, rows, lambdas, tol):
    """Lasso of every response column on the standardised predictors of `rows`,
    the unpenalised target columns profiled out first (Frisch-Waugh), along the
    whole path. Returns the coefficients, predictors x path x responses."""
    X, Y = Xs[rows], Yc[rows]
    xt, xc = X[:, target], X[:, covariates]
    # Projections off the target columns.
    solve_t = np.linalg.lstsq(xt, np.hstack([xc, Y]), rcond=None)[0]
    xc_resid = xc - xt @ solve_t[:, : len(covariates)]
    y_resid = Y - xt @ solve_t[:, len(covariates):]
    coefs = np.zeros((Xs.shape[1], len(lambdas), Y.shape[1]))
    for c in range(Y.shape[1]):
        _, beta_c, _ = lasso_path(xc_resid, y_resid[:, c], alphas=lambdas, tol=tol, max_iter=10000)
        # beta_c: covariates x path; the target coefficients follow from them.
        beta_t = solve_t[:, len(covariates) + c][:, None] - solve_t[:, : len(covariates)] @ beta_c
        coefs[covariates, :, c] = beta_c
        coefs[target, :, c] = beta_t
    return coefs


def lasso_cv_explained(X, Y, target, n_lambda=50, k_folds=5, lasso_eps=0.01, tol=1e-10):
    n, p = X.shape
    k = max(2, min(k_folds, n // 2))
    target = np.asarray(target)
    covariates = np.setdiff1d(np.arange(p), target)
    mu, sd = X.mean(axis=0), X.std(axis=0, ddof=1)
    sd[sd < 1e-12] = 1.0
    Xs = (X - mu) / sd
    Yc = Y - Y.mean(axis=0)
    lambda_max = np.abs(Xs[:, covariates].T @ Yc).max() / n
    lambdas = np.exp(np.linspace(np.log(lambda_max), np.log(lasso_eps * lambda_max), n_lambda))

    folds = np.arange(n) % k
    cv = np.zeros(n_lambda)
    for f in range(k):
        test = folds == f
        coefs = _fold_lasso(Xs, Yc, target, covariates, ~test, lambdas, tol)
        pred = np.einsum("tj,jlc->tlc", Xs[test], coefs)
        residual = Yc[test][:, None, :] - pred
        cv += (residual**2).sum(axis=(0, 2)) / (test.sum() * Y.shape[1])
    cv /= k
    best = int(np.argmin(cv))

    coefs = _fold_lasso(Xs, Yc, target, covariates, np.ones(n, bool), lambdas[: best + 1], tol)[:, -1, :]
    coefs /= sd[:, None]
    return X[:, target] @ coefs[target]


def complete_rotation(data, named_axes, labels):
    """Named axes verbatim, the rest from the SVD of the deflated data (the
    case where the deflated data keeps full rank outside the named axes)."""
    n_dims = data.shape[1]
    n_named = named_axes.shape[1]
    deflated = data - data @ named_axes @ named_axes.T
    inner = kova_svd(deflated)
    rotation = np.hstack([named_axes, inner["rotation"][:, : n_dims - n_named]])
    eigenvalues = np.concatenate([np.zeros(n_named), inner["eigenvalues"][: n_dims - n_named]])
    return {"rotation": rotation, "eigenvalues": eigenvalues,
            "column_names": list(labels) + svd_labels(n_dims, n_named)}


def generalized_means_rotation(V, x_model, x_target, x1_cols, n_lambda=50, k_folds=5, lasso_eps=0.01):
    """Continuous x target with covariates, no y target, all units."""
    explained = lasso_cv_explained(x_model, V, x1_cols, n_lambda, k_folds, lasso_eps)
    centred = x_target - x_target.mean()
    x = explained.T @ centred / (centred @ centred)
    x /= np.linalg.norm(x)
    deflated = V - np.outer(V @ x, x)
    y = kova_svd(deflated)["rotation"][:, 0]
    y = y - (y @ x) * x
    y /= np.linalg.norm(y)
    data = V - np.outer(V @ x, x) - np.outer(V @ y, y)
    return complete_rotation(data, np.column_stack([x, y]), ["GMR1", "SVD2"])


# ------------------------------------------------------------ statistics

def kova_correlation(points, centroids, conf_level=0.95):
    """Pearson r of all pair differences per dimension, Fisher-z interval."""
    n = points.shape[0]
    i, j = np.triu_indices(n, 1)
    dp = points[i] - points[j]
    dc = centroids[i] - centroids[j]
    dp -= dp.mean(axis=0)
    dc -= dc.mean(axis=0)
    r = np.einsum("ij,ij->j", dp, dc) / np.sqrt(np.einsum("ij,ij->j", dp, dp) * np.einsum("ij,ij->j", dc, dc))
    half_width = stats.norm.ppf((conf_level + 1.0) / 2.0) / np.sqrt(len(i) - 3.0)
    z = np.arctanh(r)
    return np.column_stack([r, np.tanh(z - half_width), np.tanh(z + half_width)])


def ccd_window(conversations, max_window=20, min_overlap=10):
    n = max(max_window, 0)
    result = {
        "window_size": 1, "peak_lag": 0, "lag": np.arange(n + 1, dtype=float),
        "frob": np.full(n + 1, np.nan), "frob_sq_unbiased": np.full(n + 1, np.nan),
        "frob_unbiased_signed": np.full(n + 1, np.nan), "total_weight": np.zeros(n + 1),
    }
    widths = [c.shape[1] for c in conversations if c.shape[1] != 0]
    if not widths:
        return result
    d = widths[0]
    for lag in range(n + 1):
        cross = np.zeros((d, d))
        pairs = variance = 0.0
        for X in conversations:
            m = X.shape[0] - lag
            if m < min_overlap:
                continue
            later = X[lag:] - X[lag:].mean(axis=0)
            earlier = X[:m] - X[:m].mean(axis=0)
            cross += earlier.T @ later
            variance += np.vdot(earlier, earlier) / (m - 1) * (np.vdot(later, later) / (m - 1)) * m
            pairs += m
        if pairs > 0:
            q = np.vdot(cross, cross) / pairs**2
            u = q - variance / pairs**2
            result["frob"][lag] = np.sqrt(q)
            result["frob_sq_unbiased"][lag] = u
            result["frob_unbiased_signed"][lag] = np.sign(u) * np.sqrt(abs(u))
            result["total_weight"][lag] = pairs
    if n >= 1:
        signed = result["frob_unbiased_signed"]
        candidates = np.where(np.isfinite(signed[1:]) & (signed[1:] > 0), signed[1:], -np.inf)
        if np.isfinite(candidates.max()):
            peak = 1 + int(np.argmax(candidates))
            best = signed[peak]
            fallen = np.nonzero(signed[peak:] / best <= 0.5)[0]
            if len(fallen):
                window = peak + int(fallen[0])
            else:
                window = peak + int(np.nonzero(np.isfinite(signed[peak:]))[0][-1])
            result["window_size"], result["peak_lag"] = window, peak
    return result
