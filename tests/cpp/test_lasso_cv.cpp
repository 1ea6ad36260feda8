// Pieces of the cross-validated Lasso: screening, lambda_max, the Gram assembly.
#include <doctest/doctest.h>

#include <armadillo>
#include <cmath>

#include "rotation/lasso_cv.hpp"

using namespace derovid;

TEST_CASE("screen_columns") {
    arma::arma_rng::set_seed(11);
    const arma::vec a = arma::randn(6);
    const arma::vec b = arma::randn(6);
    arma::vec a_negative_zero = a;
    arma::vec a_positive_zero = a;
    // The two copies of a differ only in the sign of the zero at row 2; with_nan holds a NaN at
    // row 4.
    a_negative_zero(2) = -0.0;
    a_positive_zero(2) = 0.0;
    arma::vec with_nan = b;
    with_nan(4) = arma::datum::nan;

    SUBCASE("constant and duplicate columns go, targets are visited first") {
        // column: 0 covariate a, 1 constant, 2 target a, 3 covariate b, 4 covariate b
        const arma::mat x = arma::join_rows(arma::join_rows(a, arma::vec(6, arma::fill::value(3.0)), a),
                                            arma::join_rows(b, b));
        // Weight 0 marks a target. Column 2 is visited before column 0, so the covariate copy of a
        // goes. The constant column 1 goes too, and of the identical columns 3 and 4 only 3 stays.
        const arma::uvec kept = screen_columns(x, {1.0, 1.0, 0.0, 1.0, 1.0});
        CHECK(arma::all(kept == arma::uvec{2, 3}));
    }
    SUBCASE("-0.0 equals +0.0; NaN equals nothing") {
        const arma::mat x = arma::join_rows(arma::join_rows(a_negative_zero, a_positive_zero),
                                            arma::join_rows(with_nan, with_nan));
        // Columns 0 and 1 compare equal, so 1 goes; columns 2 and 3 hold NaN at the same place yet
        // are not equal, so both stay.
        const arma::uvec kept = screen_columns(x, arma::ones(4));
        CHECK(arma::all(kept == arma::uvec{0, 2, 3}));
    }
    SUBCASE("of two identical targets the lower-numbered survives") {
        const arma::mat x = arma::join_rows(b, a, a);
        // Column 0 holds b, unlike both targets, so it stays as well.
        CHECK(arma::all(screen_columns(x, {1.0, 0.0, 0.0}) == arma::uvec{0, 1}));
    }
    SUBCASE("one row: everything is constant") {
        // A single row makes every column constant, so no column is kept.
        CHECK(screen_columns(arma::mat{{1.0, 2.0}}, arma::ones(2)).is_empty());
    }
}

TEST_CASE("lasso_lambda_max") {
    arma::arma_rng::set_seed(13);
    const arma::mat xs = arma::randn(20, 4);
    const arma::mat yc = arma::randn(20, 3);
    // Brute force over the penalised predictors 1 and 3 (factor size does not scale).
    double expected = 0.0;
    for (arma::uword j : {1, 3})
        for (arma::uword c = 0; c < 3; ++c)
            expected = std::max(expected, std::abs(arma::dot(xs.col(j), yc.col(c))) / 20.0);
    // Weight 0 leaves predictors 0 and 2 unpenalised, so only 1 and 3 enter the maximum of |x_j .
    // y_c| / n; the weight 5.0 does not enlarge predictor 1's term.
    CHECK(lasso_lambda_max(xs, yc, {0.0, 5.0, 0.0, 1.0}) == doctest::Approx(expected).epsilon(1e-14));
    // With no penalised predictor, or no predictor at all, the result is exactly zero.
    CHECK(lasso_lambda_max(xs, yc, arma::zeros(4)) == 0.0);
    CHECK(lasso_lambda_max(arma::mat(20, 0), yc, arma::vec()) == 0.0);
}

TEST_CASE("standardised_gram equals the product of the standardised rows") {
    arma::arma_rng::set_seed(17);
    const arma::uword n = 40;
    arma::mat xk = arma::randn(n, 5);
    // Columns 1 and 3 are mostly zero, and the 2.5 makes column 3's nonzero entries differ from 1.
    xk.col(1) = arma::conv_to<arma::vec>::from(arma::randu(n) < 0.1);   // sparse indicator
    xk.col(3) = 2.5 * arma::conv_to<arma::vec>::from(arma::randu(n) < 0.2);
    const arma::rowvec mu = arma::mean(xk, 0);
    const arma::rowvec sd = arma::stddev(xk);
    arma::mat xs = xk;
    xs.each_row() -= mu;
    xs.each_row() /= sd;

    // The rows are out of order and row 3 is listed twice, so it must count twice in the product.
    const arma::uvec rows = {7, 3, 3, 30, 12, 39, 0};
    const arma::mat expected = xs.rows(rows).t() * xs.rows(rows);
    // All three splits into sparse and dense columns, including all sparse and all dense, must
    // give the same Gram matrix.
    for (const auto& [sparse, dense] : {std::pair<arma::uvec, arma::uvec>{{1, 3}, {0, 2, 4}},
                                        {arma::uvec{0, 1, 2, 3, 4}, arma::uvec()},
                                        {arma::uvec(), arma::uvec{0, 1, 2, 3, 4}}}) {
        const arma::mat gram = standardised_gram(xk, xs, mu, sd, sparse, dense, rows);
        CHECK(arma::abs(gram - expected).max() < 1e-12);
    }
}
