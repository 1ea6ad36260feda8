/*
 * Fits a cross-validated Lasso of each column of y on the screened, standardised columns of x and
 * returns the fitted contribution of the target columns. Screening, standardisation, the Gram
 * matrix and X^T Y are computed once on all rows. Each fold's training problem is that full
 * problem minus its held-out rows' share. cv_path_error walks the folds down the log-spaced lambda
 * path with warm starts, first loosely over the whole path, then precisely over the prefix near
 * the best loose error. The full problem is then solved down the path to the chosen lambda.
 */
#include "rotation/lasso_cv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/memory.hpp"

namespace derovid {

namespace {

// A lambda_max below this means no penalised column correlates with y, so the result is all zeros.
constexpr double kLambdaFloor = 1e-12;
constexpr double kScaleFloor = 1e-12;
constexpr double kLooseTol = 1e-3;
constexpr double kPreciseTol = 1e-7;
constexpr int kMaxSweeps = 1000;
// Path entries whose loose cross-validation error is within this factor of
// the best one are solved again precisely.
constexpr double kCutoffFactor = 1.05;

uint64_t fnv1a64(const unsigned char* bytes, size_t length) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Equal columns (with -0.0 and +0.0 alike) hash alike.
uint64_t column_hash(const arma::mat& x, arma::uword column) {
    uint64_t h = 1469598103934665603ull;
    const double* values = x.colptr(column);
    for (arma::uword i = 0; i < x.n_rows; ++i) {
        // -0.0 == 0.0 holds, so -0.0 is rewritten as +0.0 to give the same bytes; NaN keeps its
        // own bytes.
        double v = values[i] == 0.0 ? 0.0 : values[i];
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        h = (h ^ fnv1a64(bytes, sizeof bytes)) * 1099511628211ull;
    }
    return h;
}

// With 0 or 1 rows every column counts as constant, so screening keeps nothing; a column whose
// first entry is NaN never counts as constant.
bool is_constant(const arma::mat& x, arma::uword column) {
    const double* values = x.colptr(column);
    if (x.n_rows <= 1)
        return true;
    for (arma::uword i = 1; i < x.n_rows; ++i)
        if (!(values[i] == values[0]))
            return false;
    return true;
}

// Any NaN makes the columns unequal, so a column with NaN is never dropped as a duplicate.
bool columns_equal(const arma::mat& x, arma::uword a, arma::uword b) {
    const double* first = x.colptr(a);
    const double* second = x.colptr(b);
    for (arma::uword i = 0; i < x.n_rows; ++i)
        if (!(first[i] == second[i]))
            return false;
    return true;
}

// Clamps k_folds to at most n_rows / 2, but never below 2. Example: n_rows 9 with k_folds 10 gives
// 4 folds; n_rows 3 gives 2.
arma::uword fold_count(arma::uword n_rows, int k_folds) {
    const int64_t half = static_cast<int64_t>(n_rows) / 2;
    return static_cast<arma::uword>(std::max<int64_t>(2, std::min<int64_t>(k_folds, half)));
}

}  // namespace

// The stable sort by factor means that among equal columns the one with the smallest factor
// survives, with the lowest index breaking ties. A column is dropped only when columns_equal
// confirms it against a survivor in its hash bucket, so a hash collision alone drops nothing.
arma::uvec screen_columns(const arma::mat& x, const arma::vec& factors) {
    const arma::uword n_cols = x.n_cols;
    // NaN factors sort last, so the comparison stays a strict weak order.
    auto key = [&](arma::uword j) { return std::isnan(factors(j)) ? HUGE_VAL : factors(j); };
    std::vector<arma::uword> visit(n_cols);
    std::iota(visit.begin(), visit.end(), arma::uword(0));
    std::stable_sort(visit.begin(), visit.end(), [&](arma::uword a, arma::uword b) { return key(a) < key(b); });

    std::unordered_map<uint64_t, std::vector<arma::uword>> survivors_by_hash;
    std::vector<arma::uword> kept;
    for (arma::uword j : visit) {
        if (is_constant(x, j))
            continue;
        std::vector<arma::uword>& candidates = survivors_by_hash[column_hash(x, j)];
        const bool duplicate = std::any_of(candidates.begin(), candidates.end(),
                                           [&](arma::uword earlier) { return columns_equal(x, earlier, j); });
        if (duplicate)
            continue;
        candidates.push_back(j);
        kept.push_back(j);
    }
    std::sort(kept.begin(), kept.end());
    return arma::uvec(kept);
}

// Unpenalised columns and NaN factors fail the test and are skipped. Example: n = 4 and
// cross-products 2 and -6 give 0.5 and 1.5, so this column contributes 1.5.
double lasso_lambda_max(const arma::mat& xs, const arma::mat& yc, const arma::vec& factors) {
    const double n = static_cast<double>(xs.n_rows);
    double largest = 0.0;
    for (arma::uword j = 0; j < xs.n_cols; ++j) {
        if (!(factors(j) >= kUnpenalisedFactor))
            continue;
        const arma::rowvec correlations = arma::abs(xs.col(j).t() * yc) / n;
        for (double value : correlations)
            largest = std::max(largest, value);
    }
    return largest;
}

// With mu and sd fixed, a sparse pair's sum over rows of standardised products is (sum x_a x_b -
// mu_b sum x_a - mu_a sum x_b + n mu_a mu_b) / (sd_a sd_b), so only the non-zero raw entries are
// visited. The result for a row subset is that subset's share, which lets a fold subtract its test
// rows from the full Gram.
arma::mat standardised_gram(const arma::mat& xk, const arma::mat& xs, const arma::rowvec& mu,
                            const arma::rowvec& sd, const arma::uvec& sparse, const arma::uvec& dense,
                            const arma::uvec& rows) {
    const arma::uword m = xs.n_cols;
    arma::mat gram(m, m, arma::fill::zeros);

    if (!sparse.is_empty()) {
        // Raw cross-products of the non-zero entries, accumulated in `gram`,
        // then centred and scaled in closed form.
        arma::vec column_sums(m, arma::fill::zeros);
        std::vector<std::pair<arma::uword, double>> entries;
        entries.reserve(sparse.n_elem);
        for (arma::uword r : rows) {
            entries.clear();
            for (arma::uword j : sparse) {
                const double v = xk(r, j);
                if (v != 0.0)
                    entries.emplace_back(j, v);
            }
            for (const auto& [a, va] : entries) {
                column_sums[a] += va;
                for (const auto& [b, vb] : entries)
                    gram(a, b) += va * vb;
            }
        }
        const double n_rows = static_cast<double>(rows.n_elem);
        for (arma::uword a : sparse)
            for (arma::uword b : sparse)
                gram(a, b) = (gram(a, b) - mu(b) * column_sums[a] - mu(a) * column_sums[b] + mu(a) * n_rows * mu(b)) /
                             (sd(a) * sd(b));
    }

    if (!dense.is_empty()) {
        const arma::mat selected = xs.rows(rows);
        const arma::mat cross = selected.t() * selected.cols(dense);
        // Writing the dense columns and then the dense rows sets every pair with a dense member,
        // overwriting the zeros the sparse pass left for sparse-dense pairs.
        gram.cols(dense) = cross;
        gram.rows(dense) = cross.t();
    }
    return gram;
}

// lasso_solve updates start in place, so each lambda in a fold starts from the previous lambda's
// solution. Each fold's squared error is divided by its test rows times response columns, and the
// sum is divided by the fold count.
arma::vec cv_path_error(const LassoCvData& data, double tol, arma::uword last) {
    arma::vec errors(data.path.n_elem, arma::fill::zeros);
    for (const LassoFold& fold : data.folds) {
        const arma::mat& test_x = fold.test_x;
        const arma::mat& test_y = fold.test_y;
        const double entries = static_cast<double>(test_y.n_rows) * static_cast<double>(test_y.n_cols);
        arma::mat start(fold.problem.penalised.n_elem, test_y.n_cols, arma::fill::zeros);
        for (arma::uword i = 0; i <= last; ++i) {
            const arma::mat coefficients =
                lasso_solve(fold.problem, data.n_predictors, data.path(i), start, tol, kMaxSweeps);
            const arma::uvec active = arma::find(arma::any(coefficients != 0.0, 1));
            arma::mat residual = test_y;
            if (!active.is_empty())
                residual -= test_x.cols(active) * coefficients.rows(active);
            errors(i) += arma::accu(arma::square(residual)) / entries;
        }
    }
    return errors / static_cast<double>(data.folds.size());
}

arma::mat lasso_cv_explained(const arma::mat& x, const arma::mat& y, const arma::uvec& target_columns,
                             const arma::vec& factors, int n_lambda, int k_folds, double lasso_eps) {
    const arma::uword n = x.n_rows;
    const arma::uword d = y.n_cols;
    const arma::uword k = fold_count(n, k_folds);

    const arma::uvec kept = screen_columns(x, factors);
    const arma::uword m = kept.n_elem;
    if (m == 0)
        return arma::mat(n, d, arma::fill::zeros);

    // Standardise once on all rows; every fold reuses these means and scales.
    const arma::mat xk = x.cols(kept);
    const arma::vec kept_factors = factors(kept);
    const arma::rowvec mu = arma::mean(xk, 0);
    arma::rowvec sd = arma::stddev(xk);
    sd.elem(arma::find(sd < kScaleFloor)).ones();
    arma::mat xs = xk;
    xs.each_row() -= mu;
    xs.each_row() /= sd;
    arma::mat yc = y;
    yc.each_row() -= arma::mean(y, 0);

    const double lambda_max = lasso_lambda_max(xs, yc, kept_factors);
    // This return comes before lasso_eps is checked, so no error is raised in this case.
    if (lambda_max < kLambdaFloor)
        return arma::mat(n, d, arma::fill::zeros);

    if (!std::isfinite(lasso_eps) || !(lasso_eps > 0.0))
        throw std::invalid_argument("generalized_means_rotation: lasso_eps must be finite and > 0");

    // The path, its logarithms and two error vectors over it.
    if (n_lambda > 0)
        require_memory(static_cast<arma::uword>(n_lambda), 4 * sizeof(double));
    LassoCvData data;
    data.n_predictors = m;
    // Example: lambda_max 2, lasso_eps 0.01 and n_lambda 3 give 2, 0.2 and 0.02.
    data.path = arma::exp(arma::linspace<arma::vec>(std::log(lambda_max), std::log(lasso_eps * lambda_max),
                                                    static_cast<arma::uword>(static_cast<int64_t>(n_lambda))));

    std::vector<arma::uword> sparse, dense;
    // A column is dense when more than a quarter of its raw entries are non-zero: with n = 100, 30
    // non-zeros is dense (120 > 100) and 25 is sparse.
    for (arma::uword j = 0; j < m; ++j) {
        const arma::uword nonzeros = arma::accu(xk.col(j) != 0.0);
        (4 * nonzeros > n ? dense : sparse).push_back(j);
    }
    const arma::uvec sparse_list(sparse), dense_list(dense);
    const arma::uvec all_rows = arma::regspace<arma::uvec>(0, n - 1);

    const arma::mat gram = standardised_gram(xk, xs, mu, sd, sparse_list, dense_list, all_rows);
    const arma::mat xty = xs.t() * yc;

    // Folds by row position modulo k; each training problem is the full one
    // minus the held-out rows, built once and shared by both passes.
    data.folds.reserve(k);
    for (arma::uword f = 0; f < k; ++f) {
        // Example: n = 10, k = 3 and f = 1 hold out rows 1, 4 and 7.
        const arma::uvec test = arma::regspace<arma::uvec>(f, k, n - 1);
        LassoFold fold;
        fold.test_x = xs.rows(test);
        fold.test_y = yc.rows(test);
        // This is valid because mu and sd stay fixed from all rows, so the training rows are never
        // standardised again.
        const arma::mat train_gram = gram - standardised_gram(xk, xs, mu, sd, sparse_list, dense_list, test);
        const arma::mat train_xty = xty - fold.test_x.t() * fold.test_y;
        fold.problem = make_lasso_problem(train_gram, train_xty, kept_factors, static_cast<double>(n - test.n_elem));
        data.folds.push_back(std::move(fold));
    }

    // A loose pass over the whole path, then a precise one over the prefix
    // whose loose error is within 5 % of the best.
    const arma::uword path_length = data.path.n_elem;
    const arma::vec loose = cv_path_error(data, kLooseTol, path_length - 1);
    const double cutoff = kCutoffFactor * loose.min();
    // widest is the last entry within the cutoff, so the precise pass also covers worse entries
    // before it. Example: loose errors 4, 2, 2.05, 3, 2.08 give cutoff 2.1 and widest 4.
    arma::uword widest = 0;
    for (arma::uword i = 0; i < path_length; ++i)
        if (loose(i) <= cutoff)
            widest = i;
    const arma::vec precise = cv_path_error(data, kPreciseTol, widest);
    // Entries after widest stay 0 and would win index_min without head.
    const arma::uword best = precise.head(widest + 1).index_min();

    const LassoProblem full = make_lasso_problem(gram, xty, kept_factors, static_cast<double>(n));
    arma::mat start(full.penalised.n_elem, d, arma::fill::zeros);
    arma::mat coefficients;
    for (arma::uword i = 0; i <= best; ++i)
        coefficients = lasso_solve(full, m, data.path(i), start, kPreciseTol, kMaxSweeps);

    // Turns slopes on (x - mu) / sd into slopes on raw x; dropping mu shifts each returned column
    // by a constant.
    coefficients.each_col() /= sd.t();
    arma::mat all_coefficients(x.n_cols, d, arma::fill::zeros);
    // Screened-out columns keep coefficient 0, so a dropped target column contributes nothing.
    all_coefficients.rows(kept) = coefficients;
    return x.cols(target_columns) * all_coefficients.rows(target_columns);
}

}  // namespace derovid
