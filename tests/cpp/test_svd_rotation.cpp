// The SVD rotation's route without U for tall matrices.
#include <doctest/doctest.h>

#include <armadillo>

#include "rotation/svd_rotation.hpp"

using namespace derovid;

TEST_CASE("kova_svd gives the divide-and-conquer V and values bit for bit, with or without U") {
    arma::arma_rng::set_seed(11);
    // Around LAPACK's crossover to its QR route (n >= 11p/6: 82 for p = 45),
    // well past it, a single column, and no more units than dimensions.
    const std::pair<arma::uword, arma::uword> shapes[] = {{81, 45}, {82, 45}, {83, 45}, {5000, 45},
                                                          {300, 1}, {12, 12}, {5, 9}};
    for (const auto& [n_units, n_dims] : shapes) {
        CAPTURE(n_units);
        CAPTURE(n_dims);
        arma::mat points = arma::randn(n_units, n_dims);
        // Columns are centred before both decompositions.
        points.each_row() -= arma::mean(points, 0);
        arma::mat u, v;
        arma::vec s;
        // The reference uses the economical SVD when there are at least as many units as
        // dimensions and the full SVD otherwise, both with the divide-and-conquer method.
        if (n_units >= n_dims)
            arma::svd_econ(u, s, v, points, "both", "dc");
        else
            arma::svd(u, s, v, points, "dc");

        const RotationResult result = kova_svd(points);
        REQUIRE(result.rotation.n_rows == n_dims);
        REQUIRE(result.rotation.n_cols == n_dims);
        // A tolerance of 0.0 demands identical values, sign choices included.
        CHECK(arma::approx_equal(result.rotation, v, "absdiff", 0.0));
        const double divisor = static_cast<double>(n_units - 1);
        for (arma::uword i = 0; i < n_dims; ++i)
            CHECK(result.eigenvalues[i] == (i < s.n_elem ? s[i] * s[i] / divisor : 0.0));
    }
}

TEST_CASE("kova_svd of a rank-deficient tall matrix keeps an orthonormal V") {
    arma::arma_rng::set_seed(12);
    arma::mat points = arma::randn(400, 6);
    points.col(5) = points.col(0) - points.col(2);  // rank 5
    // Zeroing column 3 as well leaves two dependent columns, so the two smallest eigenvalues are
    // near zero.
    points.col(3).zeros();
    const RotationResult result = kova_svd(points);
    CHECK(arma::norm(result.rotation.t() * result.rotation - arma::eye(6, 6), "inf") < 1e-12);
    CHECK(result.eigenvalues[4] < 1e-20);
    CHECK(result.eigenvalues[5] < 1e-20);
    // The last two columns of V are directions along which the points do not vary, so the points'
    // products with them vanish.
    CHECK(arma::norm(points * result.rotation.cols(4, 5), "inf") < 1e-10);
}
