// The generalized means rotation: GMR1 is the direction of a target variable
// after covariate adjustment, the second axis another such direction (GMR2) or
// the leading SVD axis of the rest (SVD2); the other axes complete the rotation.
#pragma once

#include <armadillo>
#include <cstdint>

#include "rotation/rotation_result.hpp"

namespace derovid {

struct GmrArguments {
    arma::mat x_model;
    arma::vec x_target;
    arma::uvec x1_cols;
    bool x_categorical = false;
    int64_t x_n_groups = 0;
    arma::uvec x_subset;
    bool has_y = false;
    arma::mat y_model;
    arma::vec y_target;
    arma::uvec y1_cols;
    bool y_categorical = false;
    int64_t y_n_groups = 0;
    int n_lambda = 50;
    int k_folds = 5;
    double lasso_eps = 0.01;
};

// Rotation of `points` (not centred) whose first two columns are the x axis and
// the second axis, kept as computed; for a categorical x target the second
// axis is also orthogonalised against the mean difference of groups 0 and 1,
// which can leave it not exactly orthogonal to the first. Throws
// std::runtime_error when the second axis vanishes after orthogonalisation;
// failures of the direction finder and the Lasso propagate.
RotationResult generalized_means_rotation(const arma::mat& points, const GmrArguments& arguments);

}  // namespace derovid
