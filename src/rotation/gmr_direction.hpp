// The direction of a target variable in the point space, after the covariates
// of its model have been taken out by the cross-validated Lasso.
#pragma once

#include <armadillo>
#include <cstdint>

namespace derovid {

// Unit direction (n_dims) of `target` in `points` over the row subset (empty =
// all rows): with covariates (fewer target columns than model columns) from the
// Lasso's explained matrix, otherwise from the projection on the centred target.
arma::vec gmr_axis(const arma::mat& points, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_columns, bool categorical, int64_t n_groups, const arma::uvec& subset,
                   int n_lambda, int k_folds, double lasso_eps);

// Unit direction from the explained matrix: the slopes of its columns on the
// centred target (continuous), or the leading eigenvector of the between-group
// scatter (categorical). Throws std::runtime_error for fewer than 2 groups, a
// target without variance or a zero direction.
arma::vec gmr_direction(const arma::mat& explained, const arma::vec& target, bool categorical, int64_t n_groups);

// sum over groups g < n_groups present in `codes` of n_g (mean_g - mean)(mean_g - mean)^T,
// the overall mean taken over all rows. Only the codes that occur are visited.
arma::mat group_scatter(const arma::mat& explained, const arma::uvec& codes, int64_t n_groups);

// Group codes of a categorical target: non-finite and negative values give 0,
// others are truncated toward zero; values beyond the index range saturate.
arma::uvec group_codes(const arma::vec& target);

}  // namespace derovid
