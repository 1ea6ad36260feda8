/*
 * Builds a rotation whose first axis comes from gmr_axis on the raw points. The second axis is
 * fitted on the points deflated along the first, either by a second gmr_axis fit or as the leading
 * kova_svd axis. That axis has its x component removed, and for a categorical x target its group 0
 * versus group 1 component too, and is then scaled to unit length. complete_rotation builds the
 * remaining axes from what is left once both axes' components are subtracted.
 */
#include "rotation/generalized_means_rotation.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "rotation/gmr_direction.hpp"
#include "rotation/named_axes.hpp"
#include "rotation/svd_rotation.hpp"

namespace derovid {

namespace {

constexpr double kGroupDifferenceFloor = 1e-10;
constexpr double kNormFloor = 1e-12;

// Unit mean difference of the points of groups 0 and 1 (all units), or empty
// when either group is missing or the difference vanishes.
arma::vec two_group_axis(const arma::mat& points, const arma::vec& target) {
    const arma::uvec codes = group_codes(target);
    const arma::uvec group0 = arma::find(codes == 0);
    const arma::uvec group1 = arma::find(codes == 1);
    if (group0.is_empty() || group1.is_empty())
        return arma::vec();
    // Means run over rows, so the difference is a row vector turned into a column. A gap no longer
    // than 1e-10 counts as no axis.
    const arma::vec difference = (arma::mean(points.rows(group0), 0) - arma::mean(points.rows(group1), 0)).t();
    const double length = arma::norm(difference);
    return length > kGroupDifferenceFloor ? arma::vec(difference / length) : arma::vec();
}

}  // namespace

RotationResult generalized_means_rotation(const arma::mat& points, const GmrArguments& a) {
    const arma::vec x = gmr_axis(points, a.x_model, a.x_target, a.x1_cols, a.x_categorical, a.x_n_groups,
                                 a.x_subset, a.n_lambda, a.k_folds, a.lasso_eps);
    const arma::mat deflated = deflate(points, x);
    const arma::vec groups_axis = a.x_categorical ? two_group_axis(points, a.x_target) : arma::vec();

    arma::vec y;
    std::string second_label;
    if (a.has_y) {
        // The y fit uses the deflated points, and its empty subset means every row is used.
        y = gmr_axis(deflated, a.y_model, a.y_target, a.y1_cols, a.y_categorical, a.y_n_groups, arma::uvec(),
                     a.n_lambda, a.k_folds, a.lasso_eps);
        second_label = "GMR2";
    } else {
        y = kova_svd(deflated).rotation.col(0);
        second_label = "SVD2";
    }

    // The subtractions run one after the other, so removing groups_axis can put back some of x.
    y -= arma::dot(y, x) * x;
    if (!groups_axis.is_empty())
        y -= arma::dot(y, groups_axis) * groups_axis;
    const double length = arma::norm(y);
    if (length < kNormFloor)
        throw std::runtime_error("generalized_means_rotation: y_vector has zero norm after orthogonalization");
    y /= length;

    const arma::mat rest = points - (points * x) * x.t() - (points * y) * y.t();
    return complete_rotation(rest, arma::join_rows(x, y), {"GMR1", second_label});
}

}  // namespace derovid
