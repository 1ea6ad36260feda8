// Covariate adjustment by a cross-validated Lasso: every column of Y is
// regressed on the model columns with an L1 penalty that spares the target
// columns; lambda is chosen by k-fold cross-validation along a log-spaced
// path, and the fitted contribution of the target columns is returned.
#pragma once

#include <armadillo>
#include <vector>

#include "rotation/lasso_solver.hpp"

namespace derovid {

// The explained matrix (n x d): the target columns of X times their Lasso
// coefficients at the cross-validated lambda. Columns that are constant or
// exact duplicates of an earlier visited one (targets first) are dropped.
// Throws std::invalid_argument when the path would need a lasso_eps that is
// not finite and > 0.
arma::mat lasso_cv_explained(const arma::mat& x, const arma::mat& y, const arma::uvec& target_columns,
                             const arma::vec& factors, int n_lambda, int k_folds, double lasso_eps);

// The columns of `x` that survive screening, ascending: constant columns and
// entry-by-entry (==) duplicates of a column kept earlier in the order of
// ascending penalty factor are dropped.
arma::uvec screen_columns(const arma::mat& x, const arma::vec& factors);

// max over penalised j and all c of |xs_j . yc_c| / n; 0 when nothing qualifies.
double lasso_lambda_max(const arma::mat& xs, const arma::mat& yc, const arma::vec& factors);

// xs.rows(rows)^T xs.rows(rows), with the `sparse` predictors assembled from
// the non-zero raw entries of `xk` and standardised in closed form, the
// `dense` ones by a matrix product.
arma::mat standardised_gram(const arma::mat& xk, const arma::mat& xs, const arma::rowvec& mu,
                            const arma::rowvec& sd, const arma::uvec& sparse, const arma::uvec& dense,
                            const arma::uvec& rows);

// One fold's held-out rows and its training problem, whose Gram matrix and
// cross-products are the full ones minus the held-out rows' share.
struct LassoFold {
    arma::mat test_x;
    arma::mat test_y;
    LassoProblem problem;
};

struct LassoCvData {
    arma::vec path;
    arma::uword n_predictors = 0;
    std::vector<LassoFold> folds;
};

// Mean over folds of the held-out squared error per entry, for path entries
// 0 ... last (later entries stay 0), each fold walking down the path with
// warm starts.
arma::vec cv_path_error(const LassoCvData& data, double tol, arma::uword last);

}  // namespace derovid
