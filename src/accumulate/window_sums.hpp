// Window sums of coded lines for the stanza accumulation: which sums the code
// values allow, and column sums over windows that move forward through the
// lines, in time linear in the number of lines whatever the window length.
#pragma once

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <vector>

namespace derovid {

// What the code values of a codes x lines matrix allow.
struct CodeValues {
    // Every sum of one code's values is exact in a double: every value is a
    // whole multiple of one power of two 2^k and each code's magnitudes add
    // up, over all lines, to less than 2^53 * 2^k (they add up to at most the
    // lines times the largest magnitude). Each window sum, and each of its
    // parts, is such a sum: a multiple of 2^k smaller than 2^53 * 2^k, which a
    // double holds exactly, so no addition rounds. This takes 0/1 codes,
    // counts and weights such as 0.75 or 0.1875 alike; NaN and infinity fail.
    bool exact_sums = false;
    bool integers = false;      // every value a whole number (or infinite)
    // No value has its sign bit set: none is below zero, and none is -0, whose
    // products would be -0 where the other form of a count writes +0.
    bool non_negative = false;
};

CodeValues inspect_codes(const arma::mat& lines);

// sum + value, with what the addition lost added to `error` (Knuth's two-sum,
// exact for finite operands). A non-finite total loses nothing worth keeping,
// and its lost part would be NaN: left out, the sum stays what a plain sum of
// the same values gives.
inline void add_compensated(double& sum, double& error, double value) {
    const double total = sum + value;
    const double value_part = total - sum;
    const double lost = (sum - (total - value_part)) + (value - value_part);
    sum = total;
    error += std::isfinite(total) ? lost : 0.0;
}

// Column sums of the lines [first, end) of a codes x lines matrix (column i
// is line i), for windows whose bounds never move back: one running sum to
// which entering lines are added and from which leaving lines are taken
// away, so each line is added once and subtracted once whatever the window
// length. Exact, and bit for bit each window summed on its own, for codes
// whose CodeValues say exact_sums; no other codes may take it.
class RunningSum {
public:
    explicit RunningSum(const arma::mat& lines) : lines_(lines), n_codes_(lines.n_rows), sums_(n_codes_) {}

    // The sums of the lines [first, max(first, end)); neither bound may be
    // below the one of the previous call. The pointer is valid until the next.
    const double* over(arma::uword first, arma::uword end) {
        end = std::max(first, end);
        if (first >= end_) {  // nothing carries over: start afresh
            if (first_ != end_)  // (an empty running window sums to +0 already)
                std::fill(sums_.begin(), sums_.end(), 0.0);
            first_ = end_ = first;
        }
        for (; end_ < end; ++end_)
            add(end_, 1.0);
        for (; first_ < first; ++first_)
            add(first_, -1.0);
        return sums_.data();
    }

private:
    void add(arma::uword line, double sign) {
        const double* values = lines_.colptr(line);
        for (arma::uword code = 0; code < n_codes_; ++code)
            sums_[code] += sign * values[code];
    }

    const arma::mat& lines_;
    arma::uword n_codes_;
    arma::uword first_ = 0, end_ = 0;  // the lines in sums_
    std::vector<double> sums_;
};

// Column sums as RunningSum's, for any codes, without ever taking a line out
// of a sum: the lines before a boundary are summed backwards from it
// (one sum for each possible first line), those from the boundary on
// forwards, and a window's sum is one of each. When a window's first line
// reaches the boundary, the boundary moves to that window's end and the
// backward sums are taken afresh; those stretches never overlap, so each line
// is added about twice in all. Nothing being subtracted, a window's sum
// depends on its own lines only: no error drifts in from lines that have
// left, and a non-finite value counts in the windows that hold it and no
// others.
//
// Both running sums carry what their additions lost, so that a sum's error
// stays within a few units in the last place of the window's sum of
// magnitudes, however long the window.
class WindowSum {
public:
    explicit WindowSum(const arma::mat& lines)
        : lines_(lines), n_codes_(lines.n_rows), running_(n_codes_), running_error_(n_codes_), sums_(n_codes_) {}

    // The sums of the lines [first, max(first, end)); neither bound may be
    // below the one of the previous call. The pointer is valid until the next.
    const double* over(arma::uword first, arma::uword end) {
        end = std::max(first, end);
        if (first >= boundary_)
            restart(first, end);
        for (; end_ < end; ++end_) {
            const double* values = lines_.colptr(end_);
            for (arma::uword code = 0; code < n_codes_; ++code)
                add_compensated(running_[code], running_error_[code], values[code]);
        }
        if (first == end) {  // an empty window sums to +0
            std::fill(sums_.begin(), sums_.end(), 0.0);
            return sums_.data();
        }
        const double* backward = backward_.data() + (first - backward_first_) * n_codes_;
        for (arma::uword code = 0; code < n_codes_; ++code)
            sums_[code] = backward[code] + value(code);
        return sums_.data();
    }

private:
    double value(arma::uword code) const { return running_[code] + running_error_[code]; }

    void clear_running() {
        for (arma::uword code = 0; code < n_codes_; ++code)
            running_[code] = running_error_[code] = 0.0;
    }

    // Boundary at `end`: backward sums of the lines [first, end), nothing
    // forward of it yet.
    void restart(arma::uword first, arma::uword end) {
        backward_first_ = first;
        boundary_ = end_ = end;
        backward_.resize((end - first) * n_codes_);
        clear_running();
        for (arma::uword line = end; line-- > first;) {
            const double* values = lines_.colptr(line);
            double* sums = backward_.data() + (line - first) * n_codes_;
            for (arma::uword code = 0; code < n_codes_; ++code) {
                add_compensated(running_[code], running_error_[code], values[code]);
                sums[code] = value(code);
            }
        }
        clear_running();
    }

    const arma::mat& lines_;
    arma::uword n_codes_;
    arma::uword backward_first_ = 0, boundary_ = 0, end_ = 0;
    std::vector<double> backward_;  // sums of [line, boundary_), line by line from backward_first_
    std::vector<double> running_, running_error_;  // sum of [boundary_, end_)
    std::vector<double> sums_;
};

}  // namespace derovid
