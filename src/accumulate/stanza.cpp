#include "accumulate/stanza.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace derovid {

namespace {

// When every code value is an integer small enough that all sums and pair
// products stay exact in double precision, window sums are carried from one
// line to the next (entering lines added, leaving lines subtracted): the
// result is then bit for bit what summing each window gives, in time linear
// in the number of lines whatever the window length. Otherwise each window is
// summed line by line, in line order.
constexpr double kExactSumLimit = 33554432.0;  // 2^25: pair products < 2^50

bool sums_are_exact(const arma::mat& lines) {
    double largest = 0.0;
    bool fractional = false;
    // Adding and taking away 2^52 rounds a magnitude below 2^52 to an integer,
    // so only integers come back unchanged; NaN never does, and inf and other
    // magnitudes past the limit fail the test of the largest.
    constexpr double kRound = 4503599627370496.0;  // 2^52
    const double* values = lines.memptr();
    for (arma::uword k = 0; k < lines.n_elem; ++k) {
        const double magnitude = std::abs(values[k]);
        fractional |= (magnitude + kRound) - kRound != magnitude;
        largest = largest < magnitude ? magnitude : largest;
    }
    return !fractional && largest * static_cast<double>(lines.n_cols) <= kExactSumLimit;
}

// Column sums of the lines [first, end) of a codes x lines matrix, for
// windows whose bounds never move back.
class WindowSum {
public:
    WindowSum(const arma::mat& lines, bool running) : lines_(lines), running_(running), sums_(lines.n_rows, 0.0) {}

    const double* over(arma::uword first, arma::uword end) {
        end = std::max(first, end);
        if (running_) {
            if (first >= end_) {  // nothing carries over: start afresh
                if (first_ != end_)  // (an empty running window sums to +0 already)
                    std::fill(sums_.begin(), sums_.end(), 0.0);
                first_ = end_ = first;
            }
            for (; end_ < end; ++end_)
                add(end_, 1.0);
            for (; first_ < first; ++first_)
                add(first_, -1.0);
        } else {
            std::fill(sums_.begin(), sums_.end(), 0.0);
            for (arma::uword line = first; line < end; ++line)
                add(line, 1.0);
        }
        return sums_.data();
    }

private:
    void add(arma::uword line, double sign) {
        const double* values = lines_.colptr(line);
        for (arma::uword code = 0; code < sums_.size(); ++code)
            sums_[code] += sign * values[code];
    }

    const arma::mat& lines_;
    bool running_;
    std::vector<double> sums_;
    arma::uword first_ = 0, end_ = 0;  // the lines in sums_ while running
};

arma::uword window_start(arma::uword focal, int window_back) {
    if (window_back == kWholeHistory)
        return 0;
    if (window_back == 0)
        return focal;
    const arma::uword back = static_cast<arma::uword>(window_back);
    return focal + 1 >= back ? focal + 1 - back : 0;
}

// One past the last line of the window.
arma::uword window_end(arma::uword focal, arma::uword n_lines, int window_forward) {
    if (window_forward == kWholeHistory || focal + static_cast<arma::uword>(window_forward) >= n_lines)
        return n_lines;
    return focal + static_cast<arma::uword>(window_forward) + 1;
}

inline double clamp_positive(double value) { return value > 0.0 ? 1.0 : value; }

#if defined(__SSE2__)
// Both lanes: a positive value becomes 1, the others (zero, negative, NaN) stay.
inline __m128d clamp_positive(__m128d value) {
    const __m128d positive = _mm_cmpgt_pd(value, _mm_setzero_pd());
    return _mm_or_pd(_mm_and_pd(positive, _mm_set1_pd(1.0)), _mm_andnot_pd(positive, value));
}
#endif

// Sets the positive values of a written row to 1, leaving the others (zeros,
// negatives, NaN) as they are, two at a time without a branch where SSE2 is
// there.
void clamp_positive(double* row, arma::uword n) {
    arma::uword k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= n; k += 2)
        _mm_storeu_pd(row + k, clamp_positive(_mm_loadu_pd(row + k)));
#endif
    for (; k < n; ++k)
        row[k] = clamp_positive(row[k]);
}

// column[r] = ground[r] * x + (response[r] * x) / 2 for every r, clamped when
// Binary: the same operations in the same order, two at a time where SSE2 is
// there.
template <bool Binary>
void directed_column(const double* ground, const double* response, double x, arma::uword n, double* column) {
    arma::uword r = 0;
#if defined(__SSE2__)
    const __m128d times = _mm_set1_pd(x);
    const __m128d half = _mm_set1_pd(0.5);
    for (; r + 2 <= n; r += 2) {
        const __m128d value = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(ground + r), times),
                                         _mm_mul_pd(half, _mm_mul_pd(_mm_loadu_pd(response + r), times)));
        _mm_storeu_pd(column + r, Binary ? clamp_positive(value) : value);
    }
#endif
    for (; r < n; ++r) {
        const double value = ground[r] * x + 0.5 * (response[r] * x);
        column[r] = Binary ? clamp_positive(value) : value;
    }
}

// Row i holds, for a < b in column b(b-1)/2 + a, S_a S_b - P_a P_b - F_a F_b:
// S sums the whole window, P the window lines before the focal line and F
// those after it. The prior part always covers every window line before the
// focal line, so that prior, focal and forward parts partition the window.
template <bool Binary>
void accumulate_undirected(const arma::mat& lines, int window_back, int window_forward, double* out) {
    const arma::uword n_lines = lines.n_cols;
    const arma::uword n_codes = lines.n_rows;
    const arma::uword n_columns = stanza_column_count(n_codes, false);
    const bool running = sums_are_exact(lines);
    WindowSum window(lines, running), prior(lines, running), forward(lines, running);

    for (arma::uword focal = 0; focal < n_lines; ++focal) {
        const arma::uword start = window_start(focal, window_back);
        const arma::uword end = window_end(focal, n_lines, window_forward);
        const double* s = window.over(start, end);
        const double* p = prior.over(start, focal);
        const double* f = forward.over(focal + 1, end);
        // An empty part sums to +0, whose products leave every value as it
        // is when subtracted, so they are skipped.
        const bool has_prior = start < focal, has_forward = focal + 1 < end;
        double* row = out;
        for (arma::uword larger = 1; larger < n_codes; ++larger) {
            const double s_larger = s[larger], p_larger = p[larger], f_larger = f[larger];
            if (has_prior && has_forward)
                for (arma::uword smaller = 0; smaller < larger; ++smaller)
                    out[smaller] = s[smaller] * s_larger - p[smaller] * p_larger - f[smaller] * f_larger;
            else if (has_prior)
                for (arma::uword smaller = 0; smaller < larger; ++smaller)
                    out[smaller] = s[smaller] * s_larger - p[smaller] * p_larger;
            else if (has_forward)
                for (arma::uword smaller = 0; smaller < larger; ++smaller)
                    out[smaller] = s[smaller] * s_larger - f[smaller] * f_larger;
            else
                for (arma::uword smaller = 0; smaller < larger; ++smaller)
                    out[smaller] = s[smaller] * s_larger;
            out += larger;
        }
        if (Binary)
            clamp_positive(row, n_columns);
    }
}

// Column c*g + r of row i holds G_r x_c, plus x_r x_c / 2 when r != c: G sums
// the window lines before the focal line (the ground), x is the focal line
// (the response).
template <bool Binary>
void accumulate_directed(const arma::mat& lines, int window_back, double* out) {
    const arma::uword n_lines = lines.n_cols;
    const arma::uword n_codes = lines.n_rows;
    WindowSum ground_sum(lines, sums_are_exact(lines));

    for (arma::uword focal = 0; focal < n_lines; ++focal) {
        const double* ground = ground_sum.over(window_start(focal, window_back), focal);
        const double* response = lines.colptr(focal);
        for (arma::uword c = 0; c < n_codes; ++c) {
            // The self-connection is written over afterwards, so that the
            // loop over grounds has no branch.
            const double x = response[c];
            double* column = out + c * n_codes;
            directed_column<Binary>(ground, response, x, n_codes, column);
            const double self = ground[c] * x + 0.0;
            column[c] = Binary ? clamp_positive(self) : self;
        }
        out += n_codes * n_codes;
    }
}

}  // namespace

arma::uword stanza_column_count(arma::uword n_codes, bool ordered) {
    if (ordered)
        return n_codes * n_codes;
    return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
}

void accumulate_stanza_by_line(const arma::mat& lines, int window_back, int window_forward, bool binary,
                               bool ordered, double* out) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (!ordered && window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");
    if (lines.n_cols == 0 || stanza_column_count(lines.n_rows, ordered) == 0)
        return;

    if (ordered)
        binary ? accumulate_directed<true>(lines, window_back, out)
               : accumulate_directed<false>(lines, window_back, out);
    else
        binary ? accumulate_undirected<true>(lines, window_back, window_forward, out)
               : accumulate_undirected<false>(lines, window_back, window_forward, out);
}

}  // namespace derovid
