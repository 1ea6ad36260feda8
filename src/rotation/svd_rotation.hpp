// The plain SVD rotation and deflation by an axis: the building blocks of
// every rotation.
#pragma once

#include <armadillo>

#include "rotation/rotation_result.hpp"

namespace derovid {

// Right singular vectors of `points` (not centred), eigenvalues s_i^2 / (n - 1)
// (divisor 1 for fewer than two units), labels SVD1..SVDp. Throws
// std::invalid_argument when `points` holds NaN or +-inf.
RotationResult kova_svd(const arma::mat& points);

// data - (data * axis) * axis^T; axis is not normalised. Throws
// std::logic_error when the axis length differs from data's column count.
arma::mat deflate(const arma::mat& data, const arma::vec& axis);

}  // namespace derovid
