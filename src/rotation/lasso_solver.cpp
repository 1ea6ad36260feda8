/*
 * Builds a lambda-independent reduced Lasso problem from a Gram matrix and X^T Y, then solves it
 * by coordinate descent. make_lasso_problem profiles the unpenalised predictors out through
 * pivoted_cholesky_solve. That leaves a quadratic (Q, r) over the penalised predictors plus the
 * map (b0, M) back to the unpenalised ones. lasso_solve runs coordinate_descent on each response
 * column, reading and overwriting the caller's start block as a warm start, then rebuilds the
 * unpenalised rows.
 */
#include "rotation/lasso_solver.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace derovid {

namespace {

// Reduced diagonal at or below this fraction of the original means the
// unpenalised block already explains the predictor.
constexpr double kCollinearityTol = 1e-10;
// Curvature below this makes a coordinate update meaningless; skip it.
constexpr double kCurvatureFloor = 1e-14;

}  // namespace

// A NaN factor fails both comparisons, so its predictor is in neither list and keeps coefficient
// 0.
LassoProblem make_lasso_problem(const arma::mat& gram, const arma::mat& xty, const arma::vec& factors,
                                double row_count) {
    std::vector<arma::uword> penalised, unpenalised;
    for (arma::uword j = 0; j < factors.n_elem; ++j) {
        if (factors[j] >= kUnpenalisedFactor)
            penalised.push_back(j);
        else if (factors[j] < kUnpenalisedFactor)
            unpenalised.push_back(j);
    }

    LassoProblem problem;
    problem.penalised = arma::uvec(penalised);
    problem.unpenalised = arma::uvec(unpenalised);
    problem.penalised_factors = factors(problem.penalised);
    problem.row_count = row_count;

    const arma::uvec& pen = problem.penalised;
    const arma::uvec& unpen = problem.unpenalised;
    const arma::uword n_pen = pen.n_elem;
    const arma::uword n_unpen = unpen.n_elem;
    const arma::uword n_responses = xty.n_cols;

    // M and b0 get 0 rows so that their shapes still fit lasso_solve.
    if (unpen.is_empty()) {
        problem.reduced_gram = gram(pen, pen);
        problem.reduced_xty = xty.rows(pen);
        problem.unpenalised_map.zeros(0, n_pen);
        problem.unpenalised_base.zeros(0, n_responses);
        return problem;
    }
    // With only unpenalised predictors this is ordinary least squares, solved once and independent
    // of lambda.
    if (pen.is_empty()) {
        problem.reduced_gram.set_size(0, 0);
        problem.reduced_xty.zeros(0, n_responses);
        problem.unpenalised_map.zeros(n_unpen, 0);
        problem.unpenalised_base = pivoted_cholesky_solve(gram(unpen, unpen), xty.rows(unpen), kCollinearityTol);
        return problem;
    }

    // Profile out the unpenalised coefficients: for fixed penalised b they are
    // G_uu^-1 (g_u - G_up b) = b0 - M b, which leaves a quadratic form in b alone.
    const arma::mat cross = gram(unpen, pen);
    // One factorisation of G_uu yields both M and b0 by solving the two right-hand sides joined.
    const arma::mat solved =
        pivoted_cholesky_solve(gram(unpen, unpen), arma::join_rows(cross, xty.rows(unpen)), kCollinearityTol);
    problem.unpenalised_map = solved.head_cols(n_pen);
    problem.unpenalised_base = solved.tail_cols(n_responses);

    arma::mat reduced = gram(pen, pen) - cross.t() * problem.unpenalised_map;
    // Averaging with the transpose removes the rounding asymmetry of the Schur complement G_pp -
    // G_pu M.
    problem.reduced_gram = 0.5 * (reduced + reduced.t());
    problem.reduced_xty = xty.rows(pen) - cross.t() * problem.unpenalised_base;

    // The zeroed row and column give curvature 0, so coordinate_descent skips the predictor; it
    // keeps its start value and no longer moves the others. Example: G(t, t) = 5 and a reduced
    // diagonal of 1e-11 <= 5e-10 freezes it.
    for (arma::uword i = 0; i < n_pen; ++i) {
        const arma::uword t = pen[i];
        if (problem.reduced_gram(i, i) <= kCollinearityTol * gram(t, t)) {
            problem.reduced_gram.row(i).zeros();
            problem.reduced_gram.col(i).zeros();
            problem.reduced_xty.row(i).zeros();
        }
    }
    return problem;
}

arma::mat lasso_solve(const LassoProblem& problem, arma::uword n_predictors, double lambda, arma::mat& start,
                      double tol, int max_sweeps) {
    const arma::mat& reduced_xty = problem.reduced_xty;
    // Writing back into start makes the next call, at the next lambda, begin from this solution.
    for (arma::uword c = 0; c < reduced_xty.n_cols; ++c)
        start.col(c) = coordinate_descent(problem.reduced_gram, reduced_xty.col(c), problem.row_count, lambda,
                                          problem.penalised_factors, start.col(c), max_sweeps, tol);

    arma::mat coefficients(n_predictors, reduced_xty.n_cols, arma::fill::zeros);
    coefficients.rows(problem.penalised) = start;
    if (!problem.unpenalised.is_empty()) {
        if (problem.penalised.is_empty())
            coefficients.rows(problem.unpenalised) = problem.unpenalised_base;
        else
            coefficients.rows(problem.unpenalised) = problem.unpenalised_base - problem.unpenalised_map * start;
    }
    return coefficients;
}

arma::vec coordinate_descent(const arma::mat& gram, const arma::vec& xty, double row_count, double lambda,
                             const arma::vec& factors, const arma::vec& start, int max_sweeps, double tol) {
    const arma::uword n_coefs = gram.n_cols;
    arma::vec beta = start.is_empty() ? arma::vec(n_coefs, arma::fill::zeros) : start;

    // Residual correlations q = r - Q beta, kept current by one column update
    // per changed coefficient.
    arma::vec residual = xty;
    // q is built once here; each later change updates it by one column of Q.
    for (arma::uword i = 0; i < n_coefs; ++i)
        if (beta[i] != 0.0)
            residual -= beta[i] * gram.col(i);

    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        double largest_change = 0.0;
        for (arma::uword j = 0; j < n_coefs; ++j) {
            // Q holds unscaled cross-products, so dividing by row_count gives the objective's
            // curvature in beta_j.
            const double curvature = gram(j, j) / row_count;
            if (curvature < kCurvatureFloor)
                continue;
            // Adding curvature * beta_j removes coordinate j's own share from q_j, giving its
            // unpenalised minimiser times the curvature.
            double z = beta[j] * curvature + residual[j] / row_count;
            if (factors[j] >= kUnpenalisedFactor) {
                const double threshold = factors[j] * lambda;
                // Example with threshold 0.1: z = 0.3 becomes 0.2, and z = -0.05 becomes 0.
                z = z > threshold ? z - threshold : (z < -threshold ? z + threshold : 0.0);
            }
            const double updated = z / curvature;
            const double change = updated - beta[j];
            if (change == 0.0)
                continue;
            largest_change = std::max(largest_change, std::abs(change));
            residual -= change * gram.col(j);
            beta[j] = updated;
        }
        if (largest_change < tol)
            break;
    }
    return beta;
}

// Each step pivots on the unselected position with the largest positive residual diagonal (strict
// >, so ties go to the lowest position). It fills column s of the factor over the original row
// positions and lowers the other residual diagonals by their squares. A non-positive largest
// diagonal pivots nothing and returns zeros.
arma::mat pivoted_cholesky_solve(const arma::mat& a, const arma::mat& rhs, double tol) {
    const arma::uword size = a.n_rows;
    arma::mat solution(size, rhs.n_cols, arma::fill::zeros);
    if (size == 0)
        return solution;

    arma::vec residual_diag = a.diag();
    const double largest_diag = residual_diag.max();
    arma::mat factor(size, size, arma::fill::zeros);
    std::vector<char> selected(size, 0);
    std::vector<arma::uword> pivots;

    for (arma::uword step = 0; step < size; ++step) {
        bool found = false;
        arma::uword pivot = 0;
        for (arma::uword i = 0; i < size; ++i)
            if (!selected[i] && residual_diag[i] > 0.0 && (!found || residual_diag[i] > residual_diag[pivot])) {
                found = true;
                pivot = i;
            }
        // Positions that are never pivoted keep solution 0.
        if (!found || residual_diag[pivot] <= tol * largest_diag)
            break;

        const arma::uword s = pivots.size();
        selected[pivot] = 1;
        pivots.push_back(pivot);
        const double root = std::sqrt(residual_diag[pivot]);
        factor(pivot, s) = root;
        // Earlier pivots keep 0 in column s, so the factor is lower triangular in pivot order.
        for (arma::uword i = 0; i < size; ++i) {
            if (selected[i])
                continue;
            double v = a(i, pivot);
            for (arma::uword l = 0; l < s; ++l)
                v -= factor(i, l) * factor(pivot, l);
            factor(i, s) = v / root;
            residual_diag[i] -= factor(i, s) * factor(i, s);
        }
    }

    // Forward then back substitution with the rank x rank lower-triangular
    // factor L_r(a, b) = factor(pivot a, b).
    const arma::uword rank = pivots.size();
    arma::vec z(rank);
    for (arma::uword c = 0; c < rhs.n_cols; ++c) {
        for (arma::uword i = 0; i < rank; ++i) {
            double v = rhs(pivots[i], c);
            for (arma::uword b = 0; b < i; ++b)
                v -= factor(pivots[i], b) * z[b];
            z[i] = v / factor(pivots[i], i);
        }
        // Solves L^T x = z, counting down with i-- > 0 so that the unsigned index stops after 0.
        for (arma::uword i = rank; i-- > 0;) {
            double v = z[i];
            for (arma::uword b = i + 1; b < rank; ++b)
                v -= factor(pivots[b], i) * solution(pivots[b], c);
            solution(pivots[i], c) = v / factor(pivots[i], i);
        }
    }
    return solution;
}

}  // namespace derovid
