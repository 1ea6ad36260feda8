// The means rotation: axes that separate pairs of unit groups.
#pragma once

#include <armadillo>
#include <vector>

#include "rotation/rotation_result.hpp"

namespace derovid {

// Two groups of unit (row) indices; the axis runs from the second group's
// mean to the first's. Indices may repeat and groups may overlap.
struct GroupPair {
    arma::uvec first;
    arma::uvec second;
};

// Centres the columns of `points`, then for each pair in order takes the unit
// mean difference on the data deflated by all earlier axes (labels MR1..MRk)
// and fills the rest with orthogonal_svd. Throws std::runtime_error for no
// pairs, and for a zero or non-finite mean difference when the pairs fill
// every dimension; the matrix library's errors for a bad or empty group.
RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs);

}  // namespace derovid
