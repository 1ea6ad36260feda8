// Penalised least squares on a Gram matrix: for each response column g of X^T Y,
//   minimise (1/(2n)) b^T G b - (1/n) b^T g + lambda * sum_j w_j |b_j|,
// with the unpenalised predictors (w_j < 1e-12) profiled out exactly so that
// coordinate descent runs over the penalised ones only. No data rows are read.
#pragma once

#include <armadillo>

namespace derovid {

// Penalty factors below this leave a predictor unpenalised.
constexpr double kUnpenalisedFactor = 1e-12;

struct LassoProblem {
    arma::uvec penalised;       // positions with w >= 1e-12, ascending (P)
    arma::uvec unpenalised;     // positions with w < 1e-12, ascending (U); NaN factors are in neither
    arma::mat reduced_gram;     // Q, P x P
    arma::mat reduced_xty;      // r, P x d
    arma::mat unpenalised_map;  // M, U x P: unpenalised = base - M * penalised
    arma::mat unpenalised_base; // b0, U x d: unpenalised coefficients when every penalised one is 0
    arma::vec penalised_factors;
    double row_count;
};

// Eliminates the unpenalised block of G (m x m) and X^T Y (m x d) once, so that
// every lambda of a path reuses it. Penalised predictors that the unpenalised
// ones explain (reduced diagonal <= 1e-10 G(t, t)) are frozen at their start.
LassoProblem make_lasso_problem(const arma::mat& gram, const arma::mat& xty, const arma::vec& factors,
                                double row_count);

// Solves every response column at `lambda`, starting from and updating the
// P x d penalised block `start` (the warm start of the next lambda). Returns the
// m x d coefficients, unpenalised rows included.
arma::mat lasso_solve(const LassoProblem& problem, arma::uword n_predictors, double lambda, arma::mat& start,
                      double tol, int max_sweeps);

// Cyclic coordinate descent with covariance updates on the quadratic form
// (Q, r); stops after the first sweep whose largest change is below `tol`, or
// after `max_sweeps` sweeps (silently). An empty `start` means zeros.
arma::vec coordinate_descent(const arma::mat& gram, const arma::vec& xty, double row_count, double lambda,
                             const arma::vec& factors, const arma::vec& start, int max_sweeps, double tol);

// Solves A X = R for symmetric positive semi-definite A (k x k) by a Cholesky
// factorisation with diagonal pivoting (ties to the lowest position). Pivoting
// stops once the residual diagonal is <= tol * max(diag(A)); directions never
// pivoted get 0, so a singular A yields the solution on its leading pivots.
arma::mat pivoted_cholesky_solve(const arma::mat& a, const arma::mat& rhs, double tol);

}  // namespace derovid
