// Group codes, the between-group scatter and the categorical direction.
#include <doctest/doctest.h>

#include <armadillo>
#include <limits>

#include "rotation/gmr_direction.hpp"

using namespace derovid;

namespace {

// Every group g < n_groups, one by one.
arma::mat scatter_by_brute_force(const arma::mat& e, const arma::uvec& codes, arma::uword n_groups) {
    // The overall mean takes every row, including rows whose code is at or above n_groups, so
    // those rows still shift each group's offset.
    const arma::rowvec overall = arma::mean(e, 0);
    arma::mat scatter(e.n_cols, e.n_cols, arma::fill::zeros);
    for (arma::uword g = 0; g < n_groups; ++g) {
        const arma::uvec members = arma::find(codes == g);
        // A code with no rows, such as 5, 6 or 8 in the codes below, adds nothing.
        if (members.is_empty())
            continue;
        const arma::vec offset = (arma::mean(e.rows(members), 0) - overall).t();
        // Each group adds its row count times the outer product of its mean's offset from the
        // overall mean.
        scatter += (static_cast<double>(members.n_elem) * offset) * offset.t();
    }
    return scatter;
}

}  // namespace

TEST_CASE("group_codes") {
    const arma::vec target = {1.9, -1.0, arma::datum::nan, arma::datum::inf, -arma::datum::inf, 2.0, 0.5, 1e30};
    // Values are cut to whole codes, so 1.9 gives 1 and 0.5 gives 0. Negative, NaN and infinite
    // values give 0, and 1e30, beyond the range, gives the largest uword.
    const arma::uvec expected = {1, 0, 0, 0, 0, 2, 0, std::numeric_limits<arma::uword>::max()};
    CHECK(arma::all(group_codes(target) == expected));
}

TEST_CASE("group_scatter") {
    arma::arma_rng::set_seed(19);
    const arma::mat e = arma::randn(25, 4);
    const arma::uvec codes = {0, 4, 1, 1, 7, 0, 4, 4, 2, 9, 0, 1, 7, 7, 4, 0, 1, 2, 2, 9, 4, 4, 1, 0, 3};

    SUBCASE("the same matrix as visiting every group; codes at or above n_groups only shift the mean") {
        // n_groups 2 leaves codes 2 to 9 out of the sum, while 10 and 11 take every code present.
        for (arma::uword n_groups : {2, 5, 8, 10, 11})
            CHECK(arma::abs(group_scatter(e, codes, n_groups) - scatter_by_brute_force(e, codes, n_groups)).max() <
                  1e-12);
    }
    SUBCASE("a huge n_groups visits only the codes present") {
        const arma::mat huge = group_scatter(e, codes, std::numeric_limits<int32_t>::max());
        // Code 9 is the largest present, so the brute force with 10 groups already covers every
        // group.
        CHECK(arma::abs(huge - scatter_by_brute_force(e, codes, 10)).max() < 1e-12);
    }
    SUBCASE("two groups: rank one, along the difference of the group means") {
        arma::uvec two(25);
        for (arma::uword i = 0; i < two.n_elem; ++i)
            two[i] = i % 2;
        const arma::vec target = arma::conv_to<arma::vec>::from(two);
        const arma::vec difference =
            (arma::mean(e.rows(arma::find(two == 0)), 0) - arma::mean(e.rows(arma::find(two == 1)), 0)).t();
        const arma::vec direction = gmr_direction(e, target, true, 2);
        // With two groups the scatter has rank one, so the direction is the normalised mean
        // difference up to sign; the absolute value accepts either sign.
        CHECK(std::abs(arma::dot(direction, arma::normalise(difference))) == doctest::Approx(1.0).epsilon(1e-12));
    }
}
