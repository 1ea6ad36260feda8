#include "stats/ccd_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/memory.hpp"
#include "common/pieces.hpp"
#include "stats/lagged_products.hpp"

namespace derovid {

namespace {

std::string square_size(arma::uword n) { return std::to_string(n) + "x" + std::to_string(n); }

// The failures of a scan that goes lag by lag and, within a lag, conversation
// by conversation, in that order: at lag 0 a conversation without a line pair
// or with another code count; later, a conversation that reaches a lag
// without a line pair (only with min_overlap <= 0).
void check_contributions(const std::vector<arma::mat>& lines_by_conversation, arma::uword n_codes,
                         arma::uword n_lags, int min_overlap) {
    for (const arma::mat& lines : lines_by_conversation) {
        const int64_t n_lines = static_cast<int64_t>(lines.n_cols);
        if (n_lines < min_overlap)
            continue;
        if (n_lines <= 0)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
        if (lines.n_rows != n_codes)
            throw std::logic_error("addition: incompatible matrix dimensions: " + square_size(n_codes) + " and " +
                                   square_size(lines.n_rows));
    }
    if (min_overlap > 0)
        return;
    for (const arma::mat& lines : lines_by_conversation)
        if (lines.n_cols < n_lags)
            throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
}

// Sum of squared deviations of a block of m lines from the block's mean, from
// the block's sum of squares and its sum. A sum of squares is never negative,
// and that of a single line is exactly zero, where the difference would leave
// a rounding residue.
double centred_squares(double squares, const arma::vec& sum, double m) {
    if (m == 1.0)
        return 0.0;
    const double centred = squares - arma::dot(sum, sum) / m;
    return centred < 0.0 ? 0.0 : centred;
}

// Adds line q, centred, to a running sum of lines and of their squares.
void add_line(const arma::mat& lines, const arma::vec& centre, arma::uword q, arma::vec& sum, double& squares) {
    const double* line = lines.colptr(q);
    for (arma::uword i = 0; i < lines.n_rows; ++i) {
        const double code = line[i] - centre[i];
        sum[i] += code;
        squares += code * code;
    }
}

// Where a conversation's sums are added: n_lags slices of n_codes x n_codes
// cross-products (laid out as a cube's memory), then n_lags variances and
// n_lags pair counts.
struct SumsTarget {
    double* cross_products;
    double* variance;
    double* pairs;
    arma::uword n_lags;
};

SumsTarget target_of(WindowScanSums& sums) {
    return {sums.cross_products.memptr(), sums.variance.memptr(), sums.pairs.memptr(), sums.pairs.n_elem};
}

// Adds one conversation's sums at the lags where it has at least
// `min_overlap` (and at least one) line pairs. With z_q its centred lines, the
// earlier block of lag L is z_0 .. z_{m-1} and the later block z_L .. z_{T-1}
// (m = T - L pairs); their sums and sums of squares are the conversation's
// totals less a head (lines before L) or a tail (lines from m on).
void add_conversation(const SumsTarget& sums, const arma::mat& lines, int min_overlap) {
    const int64_t n_lines = static_cast<int64_t>(lines.n_cols);
    const int64_t last_lag =
        std::min<int64_t>(static_cast<int64_t>(sums.n_lags) - 1, n_lines - std::max(min_overlap, 1));
    if (last_lag < 0)
        return;
    const arma::uword n_codes = lines.n_rows;
    const arma::vec centre = arma::mean(lines, 1);
    const arma::mat products = lagged_products(lines, centre, static_cast<arma::uword>(last_lag) + 1);

    arma::vec total(n_codes, arma::fill::zeros), head(n_codes, arma::fill::zeros), tail(n_codes, arma::fill::zeros);
    double total_squares = 0.0, head_squares = 0.0, tail_squares = 0.0;
    for (arma::uword q = 0; q < lines.n_cols; ++q)
        add_line(lines, centre, q, total, total_squares);
    arma::vec earlier_sum(n_codes), later_sum(n_codes);
    for (int64_t lag = 0; lag <= last_lag; ++lag) {
        const arma::uword slice = static_cast<arma::uword>(lag);
        const double m = static_cast<double>(n_lines - lag);
        earlier_sum = total - tail;
        later_sum = total - head;
        double* cross = sums.cross_products + slice * n_codes * n_codes;
        for (arma::uword j = 0; j < n_codes; ++j) {
            const double* lagged = products.colptr(slice * n_codes + j);
            const double later_share = later_sum[j] / m;
            for (arma::uword i = 0; i < n_codes; ++i)
                cross[j * n_codes + i] += lagged[i] - earlier_sum[i] * later_share;
        }
        const double earlier_squares = centred_squares(total_squares - tail_squares, earlier_sum, m);
        const double later_squares = centred_squares(total_squares - head_squares, later_sum, m);
        sums.variance[slice] += earlier_squares / (m - 1.0) * (later_squares / (m - 1.0)) * m;
        sums.pairs[slice] += m;

        add_line(lines, centre, slice, head, head_squares);
        add_line(lines, centre, static_cast<arma::uword>(n_lines - 1 - lag), tail, tail_squares);
    }
}

// Bytes of conversations' own sums held at a time by the parallel scan.
constexpr std::size_t kParallelScanBytes = std::size_t{16} << 20;

// The serial scan's sums, bit for bit, on several threads: the
// conversations of a stretch each add into their own zeroed sums (0 + x is
// x, so each holds exactly what it would have added), then each element of
// the totals adds the stretch's values in conversation order, as the serial
// scan does. Neither step depends on the number of threads.
void add_conversations_in_parallel(WindowScanSums& sums, const std::vector<arma::mat>& lines_by_conversation,
                                   int min_overlap, unsigned threads) {
    const arma::uword n_lags = sums.pairs.n_elem, n_codes = sums.cross_products.n_rows;
    const std::size_t cube_size = n_lags * n_codes * n_codes, stride = cube_size + 2 * n_lags;
    const std::size_t stretch =
        std::max<std::size_t>(threads, kParallelScanBytes / (stride * sizeof(double)));
    const std::size_t n_conversations = lines_by_conversation.size();
    std::vector<double> own(std::min(stretch, n_conversations) * stride);
    std::vector<double> totals(stride, 0.0);  // laid out as a conversation's own sums
    // Elements of the totals added by one piece of the second step.
    constexpr std::size_t kElementsPerPiece = 4096;
    for (std::size_t first = 0; first < n_conversations; first += stretch) {
        const std::size_t count = std::min(stretch, n_conversations - first);
        run_pieces(count, threads, [&](std::size_t k) {
            double* slot = own.data() + k * stride;
            std::fill(slot, slot + stride, 0.0);
            add_conversation({slot, slot + cube_size, slot + cube_size + n_lags, n_lags},
                             lines_by_conversation[first + k], min_overlap);
        });
        run_pieces((stride + kElementsPerPiece - 1) / kElementsPerPiece, threads, [&](std::size_t piece) {
            const std::size_t begin = piece * kElementsPerPiece, end = std::min(stride, begin + kElementsPerPiece);
            for (std::size_t k = 0; k < count; ++k) {
                const double* slot = own.data() + k * stride;
                for (std::size_t e = begin; e < end; ++e)
                    totals[e] += slot[e];
            }
        });
    }
    std::copy(totals.begin(), totals.begin() + cube_size, sums.cross_products.memptr());
    std::copy(totals.begin() + cube_size, totals.begin() + cube_size + n_lags, sums.variance.memptr());
    std::copy(totals.begin() + cube_size + n_lags, totals.end(), sums.pairs.memptr());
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

WindowScanSums window_scan_sums(const std::vector<arma::mat>& lines_by_conversation, int max_window,
                                int min_overlap, unsigned threads) {
    const arma::uword n_lags = static_cast<arma::uword>(std::max(max_window, 0)) + 1;
    const auto first_with_codes = std::find_if(lines_by_conversation.begin(), lines_by_conversation.end(),
                                               [](const arma::mat& lines) { return lines.n_rows > 0; });
    const arma::uword n_codes = first_with_codes == lines_by_conversation.end() ? 0 : first_with_codes->n_rows;
    // The sums, a conversation's products over all lags with the kernel's
    // output for them, and the statistics' five vectors with their copies.
    require_memory(n_lags, (3 * n_codes * n_codes + 12) * sizeof(double));
    WindowScanSums sums{arma::cube(n_codes, n_codes, n_lags, arma::fill::zeros), arma::vec(n_lags, arma::fill::zeros),
                        arma::vec(n_lags, arma::fill::zeros)};
    if (n_codes == 0)
        return sums;
    check_contributions(lines_by_conversation, n_codes, n_lags, min_overlap);
    if (threads <= 1) {
        for (const arma::mat& lines : lines_by_conversation)
            add_conversation(target_of(sums), lines, min_overlap);
        return sums;
    }
    add_conversations_in_parallel(sums, lines_by_conversation, min_overlap, threads);
    return sums;
}

CcdWindowResult window_from_sums(const arma::cube& cross_products, const arma::vec& variance,
                                 const arma::vec& pairs) {
    const arma::uword n_lags = cross_products.n_slices;
    if (cross_products.n_rows != cross_products.n_cols)
        throw std::invalid_argument("window_from_sums: cross_products must hold a square matrix per lag, got " +
                                    std::to_string(cross_products.n_rows) + "x" +
                                    std::to_string(cross_products.n_cols));
    if (variance.n_elem != n_lags || pairs.n_elem != n_lags)
        throw std::invalid_argument("window_from_sums: cross_products has " + std::to_string(n_lags) +
                                    " lags, variance " + std::to_string(variance.n_elem) + " and pairs " +
                                    std::to_string(pairs.n_elem) + "; they must agree");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    CcdWindowResult result;
    result.lag.set_size(n_lags);
    for (arma::uword lag = 0; lag < n_lags; ++lag)
        result.lag[lag] = static_cast<double>(lag);
    result.frob.set_size(n_lags);
    result.frob.fill(nan);
    result.frob_sq_unbiased = result.frob;
    result.frob_unbiased_signed = result.frob;
    result.total_weight.zeros(n_lags);
    for (arma::uword lag = 0; lag < n_lags; ++lag) {
        const double n_pairs = pairs(lag);
        if (!(n_pairs > 0.0))
            continue;
        const arma::mat pooled = cross_products.slice(lag) / n_pairs;
        const double square_norm = arma::dot(pooled, pooled);
        const double unbiased = square_norm - variance(lag) / (n_pairs * n_pairs);
        const double sign = unbiased > 0.0 ? 1.0 : (unbiased < 0.0 ? -1.0 : 0.0);
        result.frob[lag] = std::sqrt(square_norm);
        result.frob_sq_unbiased[lag] = unbiased;
        result.frob_unbiased_signed[lag] = sign * std::sqrt(std::abs(unbiased));
        result.total_weight[lag] = n_pairs;
    }
    if (n_lags > 1)
        choose_peak_and_window(result);
    return result;
}

CcdWindowResult ccd_window(const std::vector<arma::mat>& lines_by_conversation, int max_window, int min_overlap) {
    const WindowScanSums sums = window_scan_sums(lines_by_conversation, max_window, min_overlap);
    return window_from_sums(sums.cross_products, sums.variance, sums.pairs);
}

}  // namespace derovid
