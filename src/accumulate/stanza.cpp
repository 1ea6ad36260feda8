#include "accumulate/stanza.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace derovid {

namespace {

// Window sums come from running (prefix) sums when every code value is an
// integer small enough that all sums and pair products stay exact in double
// precision: the result is then bit for bit what summing each window gives,
// in time linear in the number of lines. Otherwise each window is summed
// row by row.
constexpr double kExactSumLimit = 33554432.0;  // 2^25: pair products < 2^50

bool sums_are_exact(const arma::mat& codes) {
    double largest = 0.0;
    const double* values = codes.memptr();
    for (arma::uword k = 0; k < codes.n_elem; ++k) {
        const double value = values[k];
        if (!(std::trunc(value) == value))  // also rejects NaN and inf
            return false;
        largest = std::max(largest, std::abs(value));
    }
    return largest * static_cast<double>(codes.n_rows) <= kExactSumLimit;
}

// Column sums of rows [first, end) of a lines x codes matrix.
class WindowSums {
public:
    explicit WindowSums(const arma::mat& codes) : codes_(codes), n_codes_(codes.n_cols) {
        exact_ = sums_are_exact(codes);
        if (!exact_)
            return;
        prefix_.assign((codes.n_rows + 1) * n_codes_, 0.0);
        for (arma::uword row = 0; row < codes.n_rows; ++row)
            for (arma::uword code = 0; code < n_codes_; ++code)
                prefix_[(row + 1) * n_codes_ + code] = prefix_[row * n_codes_ + code] + codes(row, code);
    }

    void sum(arma::uword first, arma::uword end, double* sums) const {
        if (first >= end) {
            std::fill(sums, sums + n_codes_, 0.0);
        } else if (exact_) {
            const double* upper = prefix_.data() + end * n_codes_;
            const double* lower = prefix_.data() + first * n_codes_;
            for (arma::uword code = 0; code < n_codes_; ++code)
                sums[code] = upper[code] - lower[code];
        } else {
            for (arma::uword code = 0; code < n_codes_; ++code) {
                const double* column = codes_.colptr(code);
                double total = 0.0;
                for (arma::uword row = first; row < end; ++row)
                    total += column[row];
                sums[code] = total;
            }
        }
    }

private:
    const arma::mat& codes_;
    arma::uword n_codes_;
    bool exact_ = false;
    std::vector<double> prefix_;
};

arma::uword window_start(arma::uword focal_row, int window_back) {
    if (window_back == kWholeHistory)
        return 0;
    if (window_back == 0)
        return focal_row;
    const arma::uword back = static_cast<arma::uword>(window_back);
    return focal_row + 1 >= back ? focal_row + 1 - back : 0;
}

arma::uword window_end(arma::uword focal_row, arma::uword n_rows, int window_forward) {
    if (window_forward == kWholeHistory || focal_row + static_cast<arma::uword>(window_forward) >= n_rows)
        return n_rows - 1;
    return focal_row + static_cast<arma::uword>(window_forward);
}

inline double clamp_positive(double value) { return value > 0.0 ? 1.0 : value; }

// Row i holds, for a < b in column b(b-1)/2 + a, S_a S_b - P_a P_b - F_a F_b:
// S sums the whole window, P the window rows before the focal row and F those
// after it. The prior part always covers every window row before the focal
// row, so that prior, focal and forward parts partition the window.
void accumulate_undirected(const arma::mat& codes, int window_back, int window_forward, bool binary,
                           double* out) {
    const arma::uword n_rows = codes.n_rows;
    const arma::uword n_codes = codes.n_cols;
    const arma::uword n_columns = stanza_column_count(n_codes, false);
    const WindowSums sums(codes);
    std::vector<double> window(n_codes), prior(n_codes), forward(n_codes);

    for (arma::uword focal = 0; focal < n_rows; ++focal) {
        const arma::uword start = window_start(focal, window_back);
        const arma::uword end = window_end(focal, n_rows, window_forward) + 1;
        sums.sum(start, end, window.data());
        sums.sum(start, focal, prior.data());
        sums.sum(focal + 1, end, forward.data());

        double* row = out + focal * n_columns;
        for (arma::uword larger = 1; larger < n_codes; ++larger) {
            for (arma::uword smaller = 0; smaller < larger; ++smaller) {
                const double value = window[smaller] * window[larger] - prior[smaller] * prior[larger] -
                                     forward[smaller] * forward[larger];
                *row++ = binary ? clamp_positive(value) : value;
            }
        }
    }
}

// Column c*g + r of row i holds G_r x_c, plus x_r x_c / 2 when r != c: G sums
// the window rows before the focal row (the ground), x is the focal row (the
// response).
void accumulate_directed(const arma::mat& codes, int window_back, bool binary, double* out) {
    const arma::uword n_rows = codes.n_rows;
    const arma::uword n_codes = codes.n_cols;
    const WindowSums sums(codes);
    std::vector<double> ground(n_codes), response(n_codes);

    for (arma::uword focal = 0; focal < n_rows; ++focal) {
        sums.sum(window_start(focal, window_back), focal, ground.data());
        for (arma::uword code = 0; code < n_codes; ++code)
            response[code] = codes(focal, code);

        double* row = out + focal * n_codes * n_codes;
        for (arma::uword c = 0; c < n_codes; ++c) {
            for (arma::uword r = 0; r < n_codes; ++r) {
                const double within_line = r != c ? 0.5 * (response[r] * response[c]) : 0.0;
                const double value = ground[r] * response[c] + within_line;
                *row++ = binary ? clamp_positive(value) : value;
            }
        }
    }
}

}  // namespace

arma::uword stanza_column_count(arma::uword n_codes, bool ordered) {
    if (ordered)
        return n_codes * n_codes;
    return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
}

void accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary, bool ordered,
                       double* out) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (!ordered && window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");
    if (codes.n_rows == 0 || stanza_column_count(codes.n_cols, ordered) == 0)
        return;

    if (ordered)
        accumulate_directed(codes, window_back, binary, out);
    else
        accumulate_undirected(codes, window_back, window_forward, binary, out);
}

arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary,
                            bool ordered) {
    // Column i of the transposed result is row i of the line weights.
    arma::mat by_line(stanza_column_count(codes.n_cols, ordered), codes.n_rows);
    accumulate_stanza(codes, window_back, window_forward, binary, ordered, by_line.memptr());
    return by_line.t();
}

}  // namespace derovid
