// The window scan's blocked kernel over all lags, and its sums.
#include <doctest/doctest.h>

#include <armadillo>
#include <stdexcept>
#include <vector>

#include "stats/ccd_window.hpp"
#include "stats/lagged_products.hpp"

using namespace derovid;

namespace {

// P(i, L*d + j) = sum over q < T - L of z(i, q) * z(j, q + L), by the definition.
arma::mat products_by_definition(const arma::mat& lines, const arma::vec& centre, arma::uword n_lags) {
    const arma::uword d = lines.n_rows, n_lines = lines.n_cols;
    const arma::mat z = lines.each_col() - centre;
    arma::mat products(d, d * n_lags, arma::fill::zeros);
    for (arma::uword lag = 0; lag < n_lags; ++lag)
        for (arma::uword q = 0; q + lag < n_lines; ++q)
            for (arma::uword j = 0; j < d; ++j)
                for (arma::uword i = 0; i < d; ++i)
                    products(i, lag * d + j) += z(i, q) * z(j, q + lag);
    return products;
}

arma::mat coded_lines(arma::uword n_codes, arma::uword n_lines) {
    return arma::conv_to<arma::mat>::from(arma::randu<arma::mat>(n_codes, n_lines) < 0.4);
}

}  // namespace

TEST_CASE("lagged products equal their definition for every tiling of codes, lags and lines") {
    arma::arma_rng::set_seed(3);
    // Code counts of every row tiling (8, 4, 2, 1 rows), output widths on
    // and off the tile width, lags past the conversation, and more lines
    // than one pass over the tiles takes.
    const arma::uword code_counts[] = {1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 23};
    const arma::uword lag_counts[] = {1, 2, 3, 21, 40};
    const arma::uword line_counts[] = {1, 2, 17, 300, 2049};
    for (const arma::uword d : code_counts)
        for (const arma::uword n_lags : lag_counts)
            for (const arma::uword n_lines : line_counts) {
                if (n_lines == 2049 && (d > 9 || n_lags > 21))
                    continue;  // the definition's loops are slow
                CAPTURE(d);
                CAPTURE(n_lags);
                CAPTURE(n_lines);
                const arma::mat lines = coded_lines(d, n_lines);
                const arma::vec centre = arma::mean(lines, 1);
                const arma::mat products = lagged_products(lines, centre, n_lags);
                const arma::mat expected = products_by_definition(lines, centre, n_lags);
                REQUIRE(products.n_rows == d);
                REQUIRE(products.n_cols == d * n_lags);
                CHECK(arma::approx_equal(products, expected, "absdiff", 1e-9));
            }
}

TEST_CASE("lagged products of nothing are zero blocks") {
    CHECK(arma::all(arma::vectorise(lagged_products(arma::mat(3, 0), arma::vec(3, arma::fill::ones), 4)) == 0.0));
    CHECK(lagged_products(arma::mat(0, 5), arma::vec(), 4).n_elem == 0);
    CHECK_THROWS_AS(lagged_products(arma::mat(3, 5, arma::fill::ones), arma::vec(2), 2), std::invalid_argument);
}

TEST_CASE("window scan sums of disjoint batches add up to the sums of all conversations") {
    arma::arma_rng::set_seed(4);
    std::vector<arma::mat> all;
    for (const arma::uword n_lines : {60, 12, 3, 33, 47})
        all.push_back(coded_lines(6, n_lines));
    const WindowScanSums whole = window_scan_sums(all, 15, 4);
    const std::vector<arma::mat> first(all.begin(), all.begin() + 2), second(all.begin() + 2, all.end());
    const WindowScanSums a = window_scan_sums(first, 15, 4), b = window_scan_sums(second, 15, 4);
    CHECK(arma::approx_equal(a.cross_products + b.cross_products, whole.cross_products, "absdiff", 1e-10));
    CHECK(arma::approx_equal(a.variance + b.variance, whole.variance, "absdiff", 1e-10));
    CHECK(arma::approx_equal(a.pairs + b.pairs, whole.pairs, "absdiff", 0.0));
    // The 3-line conversation is below min_overlap at every lag.
    CHECK(whole.pairs(0) == 60 + 12 + 33 + 47);
    CHECK(whole.pairs(15) == 45 + 18 + 32);
}

TEST_CASE("window scan failures come in the order of a lag-by-lag scan") {
    const arma::mat three(3, 20, arma::fill::ones), four(4, 20, arma::fill::ones), short_three(3, 4);
    // Lag 0 meets the mismatch before a later lag would meet the short conversation.
    CHECK_THROWS_WITH_AS(window_scan_sums({three, short_three, four}, 10, 0),
                         "addition: incompatible matrix dimensions: 3x3 and 4x4", std::logic_error);
    CHECK_THROWS_WITH_AS(window_scan_sums({three, short_three}, 10, 0),
                         "Mat::rows(): indices out of bounds or incorrectly used", std::out_of_range);
    CHECK_THROWS_WITH_AS(window_scan_sums({three, arma::mat(3, 0), four}, 10, 0),
                         "Mat::rows(): indices out of bounds or incorrectly used", std::out_of_range);
    // Conversations that never contribute are not compared.
    CHECK_NOTHROW(window_scan_sums({three, arma::mat(4, 5)}, 10, 6));
    CHECK_NOTHROW(window_scan_sums({three, short_three}, 3, 0));
}
