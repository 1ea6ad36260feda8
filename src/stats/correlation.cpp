#include "stats/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace derovid {

namespace {

// Acklam's published coefficients, highest power first; the denominators'
// constant term 1 is written out.
constexpr double kCentreNumerator[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                       1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kCentreDenominator[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                         6.680131188771972e+01,  -1.328068155288572e+01, 1.0};
constexpr double kTailNumerator[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                     -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kTailDenominator[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                       3.754408661907416e+00, 1.0};
constexpr double kLowTail = 0.02425;

template <size_t N>
double polynomial(const double (&coefficients)[N], double x) {
    double value = coefficients[0];
    for (size_t i = 1; i < N; ++i)
        value = value * x + coefficients[i];
    return value;
}

double lower_tail_quantile(double probability) {
    const double q = std::sqrt(-2.0 * std::log(probability));
    return polynomial(kTailNumerator, q) / polynomial(kTailDenominator, q);
}

// The largest |value|, NaN skipped, as Armadillo's max(abs(...)) finds it;
// four running maxima keep the comparisons independent of each other (the
// maximum is the same in any order).
double largest_magnitude(const double* values, arma::uword n) {
    double largest[4] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) {
            const double magnitude = std::abs(values[i + k]);
            if (magnitude > largest[k])
                largest[k] = magnitude;
        }
    for (; i < n; ++i)
        if (std::abs(values[i]) > largest[0])
            largest[0] = std::abs(values[i]);
    for (int k = 1; k < 4; ++k)
        if (largest[k] > largest[0])
            largest[0] = largest[k];
    return largest[0];
}

// Brings the largest magnitude of a finite column into [0.5, 1) by a power of
// two, which is exact (short of the subnormal range) and leaves correlations
// unchanged; sums of squares and products of the column then stay far inside
// the double range whatever the caller's scale.
void scale_to_unit(arma::subview_col<double> column) {
    const double largest = largest_magnitude(column.colmem, column.n_elem);
    if (largest > 0.0 && std::isfinite(largest))
        column *= std::ldexp(1.0, -std::ilogb(largest) - 1);
}

// Centred and scaled copy of the first `n_rows` x `n_cols` block. A constant
// column becomes exactly zero, so its pair differences stay exactly zero
// (r = 0/0). Scaling before centring keeps the mean finite; scaling again
// after it brings differences that are tiny against the values back up.
arma::mat normalised_block(const arma::mat& values, arma::uword n_rows, arma::uword n_cols) {
    arma::mat normalised = values.submat(0, 0, n_rows - 1, n_cols - 1);
    for (arma::uword j = 0; j < n_cols; ++j) {
        auto column = normalised.col(j);
        if (arma::all(column == column[0])) {
            column.zeros();
            continue;
        }
        scale_to_unit(column);
        column -= arma::mean(column);
        scale_to_unit(column);
    }
    return normalised;
}

}  // namespace

double normal_quantile(double probability) {
    if (probability < kLowTail)
        return lower_tail_quantile(probability);
    if (probability > 1.0 - kLowTail)
        return -lower_tail_quantile(1.0 - probability);
    const double q = probability - 0.5;
    const double r = q * q;
    return polynomial(kCentreNumerator, r) * q / polynomial(kCentreDenominator, r);
}

arma::mat kova_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level) {
    const arma::uword n_units = points.n_rows;
    const arma::uword n_dims = points.n_cols;
    if (n_units >= 2 && centroids.n_rows < n_units)
        throw std::out_of_range("Mat::elem(): index out of bounds");
    if (n_dims > 0 && (n_units < 2 || centroids.n_cols < n_dims))
        throw std::out_of_range("Mat::operator(): index out of bounds");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    arma::mat result(n_dims, 3, arma::fill::zeros);
    if (n_dims == 0)
        return result;
    if (n_units == 2) {
        result.fill(nan);
        return result;
    }

    // Sums over the pairs i < j of dx = x_i - x_j have closed forms in the
    // per-unit values x: sum dx*dy = n*sum(x*y) - sum(x)*sum(y) and
    // sum dx = sum_i x_i*(n - 1 - 2i). Normalising first keeps them accurate
    // and in range.
    const arma::mat x = normalised_block(points, n_units, n_dims);
    const arma::mat y = normalised_block(centroids, n_units, n_dims);
    const double n = static_cast<double>(n_units);
    arma::vec pair_weight(n_units);
    for (arma::uword i = 0; i < n_units; ++i)
        pair_weight[i] = n - 1.0 - 2.0 * static_cast<double>(i);
    const arma::rowvec sum_x = arma::sum(x, 0), sum_y = arma::sum(y, 0);
    const arma::rowvec diff_x = pair_weight.t() * x, diff_y = pair_weight.t() * y;
    const arma::rowvec cross_xy = n * arma::sum(x % y, 0) - sum_x % sum_y;
    const arma::rowvec cross_xx = n * arma::sum(x % x, 0) - sum_x % sum_x;
    const arma::rowvec cross_yy = n * arma::sum(y % y, 0) - sum_y % sum_y;

    const uint64_t n_pairs = static_cast<uint64_t>(n_units) * (n_units - 1) / 2;
    const double pairs = static_cast<double>(n_pairs);
    const double half_width = (1.0 / std::sqrt(pairs - 3.0)) * normal_quantile((conf_level + 1.0) * 0.5);
    for (arma::uword j = 0; j < n_dims; ++j) {
        const double covariance = cross_xy[j] - diff_x[j] * diff_y[j] / pairs;
        const double variance_x = cross_xx[j] - diff_x[j] * diff_x[j] / pairs;
        const double variance_y = cross_yy[j] - diff_y[j] * diff_y[j] / pairs;
        // The normalised columns keep the product of the variances far inside
        // the double range. Rounding can push |r| just past 1, where atanh
        // has no value; a ratio that is not finite has no value to clamp.
        const double ratio = covariance / std::sqrt(variance_x * variance_y);
        const double r = std::isfinite(ratio) ? std::clamp(ratio, -1.0, 1.0) : nan;
        const double z = std::atanh(r);
        result(j, 0) = r;
        result(j, 1) = std::tanh(z - half_width);
        result(j, 2) = std::tanh(half_width + z);
    }
    return result;
}

}  // namespace derovid
