#include "rotation/svd_rotation.hpp"

#include <algorithm>
#include <stdexcept>

namespace derovid {

namespace {

// Singular values and right singular vectors of a tall X without U. For
// n >= 11p/6 LAPACK's divide-and-conquer driver itself factors X = QR and
// decomposes R, whose singular values and right vectors are X's; decomposing
// R here gives the same V and values without forming the n x p U = Q U_R
// that nothing reads. Returns false when a LAPACK step fails.
bool tall_svd_right(arma::vec& singular_values, arma::mat& right_vectors, const arma::mat& points) {
    arma::mat factored = points;  // overwritten by R and the reflectors
    arma::blas_int n_rows = static_cast<arma::blas_int>(points.n_rows);
    arma::blas_int n_cols = static_cast<arma::blas_int>(points.n_cols);
    arma::blas_int info = 0, query_size = -1;
    arma::podarray<double> reflector_scales(points.n_cols);
    double optimal_size = 0.0;
    arma::lapack::geqrf(&n_rows, &n_cols, factored.memptr(), &n_rows, reflector_scales.memptr(), &optimal_size,
                        &query_size, &info);
    if (info != 0)
        return false;
    arma::blas_int work_size = std::max<arma::blas_int>(static_cast<arma::blas_int>(optimal_size), n_cols);
    arma::podarray<double> work(static_cast<arma::uword>(work_size));
    arma::lapack::geqrf(&n_rows, &n_cols, factored.memptr(), &n_rows, reflector_scales.memptr(), work.memptr(),
                        &work_size, &info);
    if (info != 0)
        return false;
    const arma::mat upper = arma::trimatu(factored.head_rows(points.n_cols));
    arma::mat left_of_upper;
    return arma::svd(left_of_upper, singular_values, right_vectors, upper, "dc");
}

}  // namespace

RotationResult kova_svd(const arma::mat& points) {
    if (!points.is_finite())
        throw std::invalid_argument("kova_svd: input matrix must not contain NaN or Inf");

    const arma::uword n_units = points.n_rows;
    const arma::uword n_dims = points.n_cols;

    arma::mat left_vectors, right_vectors;
    arma::vec singular_values;
    // A failed decomposition is not reported: its outputs are left empty,
    // which callers handle. Tall matrices (from LAPACK's own crossover to its
    // QR route) go without U; with at least as many units as dimensions the
    // economical decomposition already yields the full p x p V, and skips
    // forming an n x n U that nothing reads.
    // The QR route skips the scaling LAPACK's driver applies to values near
    // the overflow limit, so where it fails the driver itself decides.
    const arma::uword qr_threshold = n_dims * 11 / 6;
    const bool tall = n_dims > 0 && n_units >= qr_threshold && n_units >= n_dims;
    if (!tall || !tall_svd_right(singular_values, right_vectors, points)) {
        if (n_units >= n_dims && n_dims > 0)
            arma::svd_econ(left_vectors, singular_values, right_vectors, points, "both", "dc");
        else
            arma::svd(left_vectors, singular_values, right_vectors, points, "dc");
    }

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
