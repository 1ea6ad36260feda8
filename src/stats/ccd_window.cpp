#include "stats/ccd_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/memory.hpp"
#include "common/transpose.hpp"

namespace derovid {

namespace {

struct LagSums {
    arma::mat cross;  // sum over conversations of the centred cross-products
    double pairs = 0.0;
    double variance_product = 0.0;
};

// Lines of one conversation stored as columns (codes x lines), so that any run
// of consecutive lines is a contiguous block usable without a copy.
class LinesByColumn {
public:
    explicit LinesByColumn(const arma::mat& conversation) : lines_(transposed(conversation)) {}

    arma::uword n_lines() const { return lines_.n_cols; }

    // Lines first .. first + count - 1 as a codes x count matrix aliasing the
    // stored memory; callers only read it.
    arma::mat block(arma::uword first, arma::uword count) const {
        double* start = const_cast<double*>(lines_.memptr()) + first * lines_.n_rows;
        return arma::mat(start, lines_.n_rows, count, /*copy_aux_mem=*/false, /*strict=*/true);
    }

private:
    arma::mat lines_;
};

// Sum of squared deviations from `mean` over the columns of `block`.
double centred_square_sum(const arma::mat& block, const arma::vec& mean) {
    double total = 0.0;
    for (arma::uword q = 0; q < block.n_cols; ++q) {
        const double* line = block.colptr(q);
        for (arma::uword i = 0; i < block.n_rows; ++i) {
            const double deviation = line[i] - mean[i];
            total += deviation * deviation;
        }
    }
    return total;
}

void add_conversation(LagSums& sums, const LinesByColumn& lines, int64_t n_pairs, arma::uword lag) {
    if (n_pairs <= 0)
        throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
    const arma::uword count = static_cast<arma::uword>(n_pairs);
    const double m = static_cast<double>(n_pairs);
    const arma::mat earlier = lines.block(0, count);
    const arma::mat later = lines.block(lag, count);
    const arma::vec earlier_mean = arma::mean(earlier, 1);
    const arma::vec later_mean = arma::mean(later, 1);

    // S(i, j): covariance of code i on a line with code j `lag` lines later.
    const arma::mat covariance = earlier * later.t() / m - earlier_mean * later_mean.t();
    sums.cross += m * covariance;
    const double variance_earlier = centred_square_sum(earlier, earlier_mean) / (m - 1.0);
    const double variance_later = centred_square_sum(later, later_mean) / (m - 1.0);
    sums.variance_product += variance_earlier * variance_later * m;
    sums.pairs += m;
}

void choose_peak_and_window(CcdWindowResult& result) {
    const arma::vec& signed_value = result.frob_unbiased_signed;
    const arma::uword last = signed_value.n_elem - 1;
    double best = -std::numeric_limits<double>::infinity();
    arma::uword peak = 0;
    for (arma::uword j = 1; j <= last; ++j) {
        const double value = signed_value[j];
        if (std::isfinite(value) && value > 0.0 && value > best) {
            best = value;
            peak = j;
        }
    }
    if (peak == 0)
        return;

    result.peak_lag = static_cast<int>(peak);
    for (arma::uword w = peak; w <= last; ++w) {
        if (signed_value[w] / best <= 0.5) {
            result.window_size = static_cast<int>(w);
            return;
        }
    }
    arma::uword window = peak;
    for (arma::uword g = peak; g <= last; ++g)
        if (std::isfinite(signed_value[g]))
            window = g;
    result.window_size = static_cast<int>(window);
}

}  // namespace

CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int max_window, int min_overlap) {
    const arma::uword n_lags = static_cast<arma::uword>(std::max(max_window, 0)) + 1;
    // Five vectors of n_lags, and the caller's copies of them.
    require_memory(n_lags, 10 * sizeof(double));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CcdWindowResult result;
    result.lag = arma::regspace<arma::vec>(0.0, static_cast<double>(n_lags - 1));
    result.frob.set_size(n_lags);
    result.frob.fill(nan);
    result.frob_sq_unbiased = result.frob;
    result.frob_unbiased_signed = result.frob;
    result.total_weight.zeros(n_lags);

    const auto first_with_codes = std::find_if(conversations.begin(), conversations.end(),
                                               [](const arma::mat& conversation) { return conversation.n_cols > 0; });
    if (first_with_codes == conversations.end())
        return result;
    const arma::uword n_codes = first_with_codes->n_cols;

    std::vector<LinesByColumn> transposed(conversations.begin(), conversations.end());
    for (arma::uword lag = 0; lag < n_lags; ++lag) {
        LagSums sums;
        sums.cross.zeros(n_codes, n_codes);
        for (const LinesByColumn& lines : transposed) {
            const int64_t n_pairs = static_cast<int64_t>(lines.n_lines()) - static_cast<int64_t>(lag);
            if (n_pairs >= min_overlap)
                add_conversation(sums, lines, n_pairs, lag);
        }
        if (sums.pairs > 0.0) {
            const arma::mat pooled = sums.cross / sums.pairs;
            const double square_norm = arma::dot(pooled, pooled);
            const double unbiased = square_norm - sums.variance_product / (sums.pairs * sums.pairs);
            const double sign = unbiased > 0.0 ? 1.0 : (unbiased < 0.0 ? -1.0 : 0.0);
            result.frob[lag] = std::sqrt(square_norm);
            result.frob_sq_unbiased[lag] = unbiased;
            result.frob_unbiased_signed[lag] = sign * std::sqrt(std::abs(unbiased));
            result.total_weight[lag] = sums.pairs;
        }
    }
    if (n_lags > 1)
        choose_peak_and_window(result);
    return result;
}

}  // namespace derovid
