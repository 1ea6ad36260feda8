// Correlation between unit points and centroids over all pairs of units.
#pragma once

#include <armadillo>

namespace derovid {

// Inverse standard normal distribution function by Acklam's rational
// approximation (relative error below 1.2e-9), without a refinement step.
double normal_quantile(double probability);

// For each dimension j of the n x p points: the Pearson correlation r between
// the pairwise differences of the points and of the centroids over all
// n(n-1)/2 unordered pairs of units, with its Fisher-z interval at
// `conf_level` (sample size: the pair count). Returns p x 3 rows
// [r, lower, upper]; NaN rows when there is a single pair or r is undefined.
// The result does not depend on the scale of either argument. Extra rows and
// columns of `centroids` are ignored. Throws std::out_of_range with fewer than
// two units (p >= 1), or when `centroids` has fewer rows or columns.
arma::mat kova_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level);

}  // namespace derovid
