#include "rotation/means_rotation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "rotation/named_axes.hpp"
#include "rotation/svd_rotation.hpp"

namespace derovid {

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs) {
    if (group_pairs.empty())
        throw std::runtime_error("Unable to rotate without 2 groups.");

    arma::mat centred = points.each_row() - arma::mean(points, 0);
    const arma::uword n_pairs = group_pairs.size();
    arma::mat axes(points.n_cols, n_pairs, arma::fill::zeros);
    std::vector<std::string> labels;
    labels.reserve(n_pairs);

    for (arma::uword i = 0; i < n_pairs; ++i) {
        const arma::rowvec first_mean = arma::mean(centred.rows(group_pairs[i].first), 0);
        const arma::rowvec second_mean = arma::mean(centred.rows(group_pairs[i].second), 0);
        const arma::vec difference = (first_mean - second_mean).t();
        const arma::vec axis = difference / std::sqrt(arma::dot(difference, difference));
        // With fewer pairs than dimensions a bad axis ends in the final SVD's
        // finiteness error; with as many, nothing after this would catch it.
        if (n_pairs == points.n_cols && !axis.is_finite())
            throw std::runtime_error("means_rotation: the mean difference of group_pairs[" + std::to_string(i) +
                                     "] is zero or not finite");
        centred = deflate(centred, axis);
        if (axes.n_rows > 0)  // a column view of a matrix without rows would address no memory
            axes.col(i) = axis;
        labels.push_back("MR" + std::to_string(i + 1));
    }
    return orthogonal_svd(centred, axes, labels);
}

}  // namespace derovid
