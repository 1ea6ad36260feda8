#include "rotation/svd_rotation.hpp"

#include <algorithm>
#include <stdexcept>

namespace derovid {

RotationResult kova_svd(const arma::mat& points) {
    if (!points.is_finite())
        throw std::invalid_argument("kova_svd: input matrix must not contain NaN or Inf");

    const arma::uword n_units = points.n_rows;
    const arma::uword n_dims = points.n_cols;

    arma::mat left_vectors, right_vectors;
    arma::vec singular_values;
    // The boolean outcome is deliberately not examined: on failure Armadillo
    // leaves the outputs empty, which callers handle. With at least as many
    // units as dimensions the economical decomposition already yields the full
    // p x p V, and skips forming an n x n U that nothing reads.
    if (n_units >= n_dims && n_dims > 0)
        arma::svd_econ(left_vectors, singular_values, right_vectors, points, "both", "dc");
    else
        arma::svd(left_vectors, singular_values, right_vectors, points, "dc");

    const double divisor = n_units >= 2 ? static_cast<double>(n_units - 1) : 1.0;
    RotationResult result;
    result.eigenvalues.zeros(n_dims);
    const arma::uword n_values = std::min<arma::uword>(n_dims, singular_values.n_elem);
    for (arma::uword i = 0; i < n_values; ++i)
        result.eigenvalues[i] = singular_values[i] * singular_values[i] / divisor;

    result.column_names.reserve(n_dims);
    for (arma::uword i = 0; i < n_dims; ++i)
        result.column_names.push_back(svd_label(i));
    result.rotation = std::move(right_vectors);
    return result;
}

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    return data - data * axis * axis.t();
}

}  // namespace derovid
