// Window sums of the stanza accumulation: which codes take exact sums, and
// sums over windows that move forward.
#include <doctest/doctest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "accumulate/window_sums.hpp"

using namespace derovid;

namespace {

// A codes x lines matrix of `n_lines` lines, every code `value`.
arma::mat constant_lines(arma::uword n_codes, arma::uword n_lines, double value) {
    return arma::mat(n_codes, n_lines, arma::fill::value(value));
}

// The sum of lines [first, end), compensated in long double (good to far
// below a unit in the last place of a double), and the sum of magnitudes.
std::pair<long double, double> reference_sum(const arma::mat& lines, arma::uword code, arma::uword first,
                                             arma::uword end) {
    long double sum = 0.0L, lost = 0.0L;
    double magnitude = 0.0;
    for (arma::uword line = first; line < end; ++line) {
        const long double value = lines(code, line), total = sum + value;
        lost += std::abs(sum) >= std::abs(value) ? (sum - total) + value : (value - total) + sum;
        sum = total;
        magnitude += std::abs(lines(code, line));
    }
    return {sum + lost, magnitude};
}

}  // namespace

TEST_CASE("exact sums are found from the sums the values can make, not from the values being 0 or 1") {
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        std::string name;
        arma::mat lines;
        bool exact_sums, integers, non_negative;
    };
    arma::mat signed_quarters = constant_lines(3, 50, 0.75);
    signed_quarters(1, 7) = -2.25;
    arma::mat with_tenth = constant_lines(3, 50, 1.0);
    with_tenth(2, 40) = 0.1;
    arma::mat with_nan = constant_lines(3, 5, 1.0);
    with_nan(0, 3) = std::nan("");
    arma::mat with_inf = constant_lines(3, 5, 1.0);
    with_inf(0, 3) = std::numeric_limits<double>::infinity();
    arma::mat negative_zeros(2, 4);
    for (double& value : negative_zeros)  // (a fill with a value equal to 0 writes +0)
        value = -0.0;
    negative_zeros(1, 1) = 1.0;
    const Case cases[] = {
        {"0/1 codes", arma::mat(4, 1000, arma::fill::eye), true, true, true},
        {"counts", constant_lines(3, 1000, 7.0), true, true, true},
        {"0.75", constant_lines(3, 10000, 0.75), true, false, true},
        {"signed quarters", signed_quarters, true, false, false},
        // 2^52 is whole, but two of them reach 2^53, past which not every
        // whole number is held.
        {"2^52 once", constant_lines(1, 1, 4503599627370496.0), true, true, true},
        {"2^52 twice", constant_lines(1, 2, 4503599627370496.0), false, true, true},
        // Multiples of the smallest subnormal number are summed exactly too.
        {"subnormal steps", constant_lines(2, 100, 3 * tiny), true, false, true},
        {"one tenth", with_tenth, false, false, true},
        {"NaN", with_nan, false, false, true},
        {"infinity", with_inf, false, true, true},
        {"negative zeros", negative_zeros, true, true, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const CodeValues codes = inspect_codes(c.lines);
        CHECK(codes.exact_sums == c.exact_sums);
        CHECK(codes.integers == c.integers);
        CHECK(codes.non_negative == c.non_negative);
    }
}

TEST_CASE("running sums of exact codes equal each window summed on its own, bit for bit") {
    arma::arma_rng::set_seed(41);
    const arma::mat lines = arma::floor(4 * arma::randu(5, 3000)) * 0.75;
    REQUIRE(inspect_codes(lines).exact_sums);
    // Windows of fixed length, growing from the first line, and moving by
    // jumps (bounds never move back).
    for (arma::uword length : {1, 4, 17, 3000}) {
        CAPTURE(length);
        RunningSum window(lines);
        for (arma::uword end = 0; end <= lines.n_cols; end += 1 + end % 3) {
            const arma::uword first = end > length ? end - length : 0;
            const double* sums = window.over(first, end);
            for (arma::uword code = 0; code < lines.n_rows; ++code)
                REQUIRE(sums[code] == static_cast<double>(reference_sum(lines, code, first, end).first));
        }
    }
}

TEST_CASE("compensated window sums stay within a few units of the window's magnitude over long conversations") {
    arma::arma_rng::set_seed(43);
    // Large values first, then small non-dyadic ones; and mixed signs.
    arma::mat lines = arma::randu(3, 20000) / 3;
    lines.cols(0, 99) *= 1e12;
    lines.row(2) = arma::randn(1, 20000);
    constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
    for (arma::uword length : {4, 30, 20000}) {
        CAPTURE(length);
        WindowSum window(lines);
        for (arma::uword end = 1; end <= lines.n_cols; end += 7) {
            const arma::uword first = end > length ? end - length : 0;
            const double* sums = window.over(first, end);
            for (arma::uword code = 0; code < lines.n_rows; ++code) {
                const auto [sum, magnitude] = reference_sum(lines, code, first, end);
                REQUIRE(std::abs(static_cast<long double>(sums[code]) - sum) <= 4 * kUnit * magnitude);
            }
        }
    }
}

TEST_CASE("a non-finite value counts in the windows that hold it and in no other") {
    arma::mat lines = constant_lines(2, 60, 0.1);
    lines(0, 20) = std::numeric_limits<double>::infinity();
    lines(1, 30) = std::nan("");
    WindowSum window(lines);
    for (arma::uword end = 1; end <= lines.n_cols; ++end) {
        CAPTURE(end);
        const arma::uword first = end > 5 ? end - 5 : 0;
        const double* sums = window.over(first, end);
        const bool holds_inf = first <= 20 && 20 < end, holds_nan = first <= 30 && 30 < end;
        if (holds_inf)
            CHECK(sums[0] == std::numeric_limits<double>::infinity());
        else
            CHECK(sums[0] == doctest::Approx(0.1 * static_cast<double>(end - first)));
        CHECK(std::isnan(sums[1]) == holds_nan);
    }
}

TEST_CASE("an empty window sums to +0") {
    // An end before the first line is an empty window too.
    const arma::mat lines = constant_lines(2, 10, -1.5);
    RunningSum running(lines);
    WindowSum compensated(lines);
    for (arma::uword first : {0, 3, 3, 7, 10}) {
        CAPTURE(first);
        for (const double* sums : {running.over(first, first), compensated.over(first, first - (first > 0))}) {
            CHECK(sums[0] == 0.0);
            CHECK_FALSE(std::signbit(sums[1]));
        }
    }
}
