// Rotations that begin with given (named) axes and fill the rest from an SVD.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "rotation/rotation_result.hpp"

namespace derovid {

// Named axes orthonormalised by a full QR of `weights` (p x k); the other axes
// from the SVD of the data inside their complement.
RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels);

// Named axes (p x k) kept verbatim; the other axes from the SVD of the data
// deflated by all named axes in parallel, completed to an orthonormal basis.
RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels);

}  // namespace derovid
