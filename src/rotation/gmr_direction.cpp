/*
 * Finds the direction in point space along which a target variable is expressed. gmr_axis
 * restricts the rows to a subset and builds the part of the points explained by the target, then
 * hands that part to gmr_direction. The explained part comes from lasso_cv_explained when the
 * model has columns beyond the target's, and otherwise from a rank-one fit on the centred target.
 * gmr_direction takes the leading eigenvector of the between-group scatter for a categorical
 * target, or the slopes on the centred target otherwise, and returns it at unit length.
 */
#include "rotation/gmr_direction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "rotation/lasso_cv.hpp"

namespace derovid {

namespace {

constexpr double kVarianceFloor = 1e-12;
constexpr double kNormFloor = 1e-12;

}  // namespace

arma::uvec group_codes(const arma::vec& target) {
    // 2^64: the first double no 64-bit index can hold.
    constexpr double kIndexLimit = 18446744073709551616.0;
    arma::uvec codes(target.n_elem);
    for (arma::uword i = 0; i < target.n_elem; ++i) {
        const double v = target[i];
        // Non-finite and negative values go to group 0, values at or past 2^64 go to the largest
        // index, and the rest are truncated, so 2.7 becomes group 2.
        if (!std::isfinite(v) || v < 0.0)
            codes[i] = 0;
        else if (v >= kIndexLimit)
            codes[i] = std::numeric_limits<arma::uword>::max();
        else
            codes[i] = static_cast<arma::uword>(v);
    }
    return codes;
}

arma::mat group_scatter(const arma::mat& explained, const arma::uvec& codes, int64_t n_groups) {
    const arma::rowvec overall = arma::mean(explained, 0);
    arma::mat scatter(explained.n_cols, explained.n_cols, arma::fill::zeros);
    // A group count of zero or less gives the all-zero scatter.
    if (n_groups <= 0)
        return scatter;
    const arma::uword limit = static_cast<arma::uword>(n_groups);

    // Rows of the groups below the limit, ordered by code and, within a code,
    // by row: each group is one contiguous run, visited in ascending code order.
    std::vector<arma::uword> rows;
    // Rows whose codes are at or above n_groups belong to no group but still count in the overall
    // mean.
    for (arma::uword i = 0; i < codes.n_elem; ++i)
        if (codes[i] < limit)
            rows.push_back(i);
    std::stable_sort(rows.begin(), rows.end(), [&](arma::uword a, arma::uword b) { return codes[a] < codes[b]; });

    for (size_t begin = 0; begin < rows.size();) {
        size_t end = begin;
        while (end < rows.size() && codes[rows[end]] == codes[rows[begin]])
            ++end;
        const arma::uvec members(std::vector<arma::uword>(rows.begin() + begin, rows.begin() + end));
        const arma::vec offset = (arma::mean(explained.rows(members), 0) - overall).t();
        // Each group adds its size times the outer product of its mean's offset from the overall
        // mean. So 3 rows with offset (1, 0) add 3 to the top-left entry.
        scatter += (static_cast<double>(members.n_elem) * offset) * offset.t();
        begin = end;
    }
    return scatter;
}

arma::vec gmr_direction(const arma::mat& explained, const arma::vec& target, bool categorical, int64_t n_groups) {
    arma::vec direction;
    if (categorical) {
        if (n_groups < 2)
            throw std::runtime_error("gmr_direction: x_n_groups must be >= 2 for categorical target");
        const arma::mat scatter = group_scatter(explained, group_codes(target), n_groups);
        arma::vec eigenvalues;
        arma::mat eigenvectors;
        // eig_sym returns eigenvalues in ascending order, so the last column goes with the largest
        // between-group spread. Its sign is whatever the solver returns.
        arma::eig_sym(eigenvalues, eigenvectors, scatter, "dc");
        direction = eigenvectors.col(eigenvectors.n_cols - 1);
    } else {
        const arma::vec centred = target - arma::mean(target);
        const double spread = arma::dot(centred, centred);
        if (spread < kVarianceFloor)
            throw std::runtime_error("gmr_direction: target has zero variance after centering");
        // Each entry is the least-squares slope of one explained column on the centred target.
        direction = (explained.t() * centred) / spread;
    }
    const double length = arma::norm(direction);
    if (length < kNormFloor)
        throw std::runtime_error("gmr_direction: resulting direction has zero norm");
    return direction / length;
}

arma::vec gmr_axis(const arma::mat& points, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_columns, bool categorical, int64_t n_groups, const arma::uvec& subset,
                   int n_lambda, int k_folds, double lasso_eps) {
    // An empty subset means every row, in order.
    arma::uvec rows = subset;
    if (rows.is_empty()) {
        rows.set_size(points.n_rows);
        std::iota(rows.begin(), rows.end(), arma::uword(0));
    }
    const arma::mat sub_points = points.rows(rows);
    const arma::mat sub_model = model.rows(rows);
    const arma::vec sub_target = target.rows(rows);

    arma::mat explained;
    if (target_columns.n_elem < model.n_cols) {
        // The target columns get factor 0 and every other model column gets 1.
        arma::vec factors(model.n_cols, arma::fill::ones);
        for (arma::uword c : target_columns)
            factors(c) = 0.0;
        explained = lasso_cv_explained(sub_model, sub_points, target_columns, factors, n_lambda, k_folds, lasso_eps);
    } else {
        const arma::vec centred = sub_target - arma::mean(sub_target);
        const double spread = arma::dot(centred, centred);
        // With too little target variance the explained part is all zero, and a continuous target
        // then makes gmr_direction throw.
        if (spread > kVarianceFloor)
            explained = centred * ((centred.t() * sub_points) / spread);
        else
            explained.zeros(sub_target.n_elem, sub_points.n_cols);
    }
    return gmr_direction(explained, sub_target, categorical, n_groups);
}

}  // namespace derovid
