// The penalised least-squares solver against independent answers: linear
// algebra, closed forms and scikit-learn's Lasso (lasso_reference.hpp).
#include <doctest/doctest.h>

#include <armadillo>

#include "lasso_reference.hpp"
#include "rotation/lasso_solver.hpp"

using namespace derovid;

namespace {

arma::mat row_major(const double* values, arma::uword n_rows, arma::uword n_cols) {
    // arma::mat reads the buffer column by column, so reading it as n_cols x n_rows and then
    // transposing lays the values out as rows.
    return arma::mat(values, n_cols, n_rows).t();
}

double max_abs_diff(const arma::mat& a, const arma::mat& b) {
    // The shapes are required first, so a mismatch stops the case before the subtraction is
    // reached.
    REQUIRE(a.n_rows == b.n_rows);
    REQUIRE(a.n_cols == b.n_cols);
    // An empty pair compares as zero instead of taking the maximum of no elements.
    return a.is_empty() ? 0.0 : arma::abs(a - b).max();
}

// Solves a whole problem at one lambda from a cold start.
arma::mat solve_at(const arma::mat& x, const arma::mat& y, const arma::vec& factors, double lambda,
                   double tol = 1e-13) {
    // The problem is built from x'x, x'y and the row count. The zero start has one row per
    // penalised predictor and one column per response.
    const LassoProblem problem = make_lasso_problem(x.t() * x, x.t() * y, factors, x.n_rows);
    arma::mat start(problem.penalised.n_elem, y.n_cols, arma::fill::zeros);
    return lasso_solve(problem, x.n_cols, lambda, start, tol, 100000);
}

struct Reference {
    arma::mat x = row_major(lasso_reference::x, lasso_reference::n_rows, lasso_reference::n_predictors);
    arma::mat y = row_major(lasso_reference::y, lasso_reference::n_rows, lasso_reference::n_responses);
};

}  // namespace

TEST_CASE("pivoted_cholesky_solve") {
    arma::arma_rng::set_seed(3);

    SUBCASE("positive definite: the ordinary solution") {
        const arma::mat b = arma::randn(8, 5);
        // Adding 0.1 times the identity to b'b makes the matrix positive definite.
        const arma::mat a = b.t() * b + 0.1 * arma::eye(5, 5);
        const arma::mat rhs = arma::randn(5, 3);
        CHECK(max_abs_diff(pivoted_cholesky_solve(a, rhs, 1e-10), arma::solve(a, rhs)) < 1e-10);
    }
    SUBCASE("rank deficient: a solution on the leading pivots, zeros elsewhere") {
        const arma::mat b = arma::randn(3, 6);
        const arma::mat a = b.t() * b;  // rank 3
        // The right-hand side lies in the column space of a, so an exact solution exists despite
        // the rank.
        const arma::mat rhs = a * arma::randn(6, 2);
        const arma::mat x = pivoted_cholesky_solve(a, rhs, 1e-10);
        CHECK(max_abs_diff(a * x, rhs) < 1e-8);
        // Rank 3 of 6 leaves three positions without a pivot, and those three rows of x stay
        // exactly zero.
        CHECK(arma::accu(arma::all(x == 0.0, 1)) == 3);
    }
    SUBCASE("a tie of the diagonal goes to the lowest position") {
        const arma::mat a = {{1.0, 1.0}, {1.0, 1.0}};
        // Both diagonal entries tie at 1. Pivoting on position 0 gives 1 * x0 = 2, and position 1
        // is left at zero.
        const arma::mat x = pivoted_cholesky_solve(a, arma::vec{2.0, 2.0}, 1e-10);
        CHECK(x(0, 0) == doctest::Approx(2.0));
        CHECK(x(1, 0) == 0.0);
    }
    SUBCASE("no positive diagonal entry: no pivot, zero solution") {
        const arma::mat a = {{0.0, 0.0}, {0.0, -1.0}};
        // The diagonal entries 0 and -1 offer no pivot. An empty system still keeps the right-hand
        // side's column count.
        CHECK(arma::all(arma::vectorise(pivoted_cholesky_solve(a, arma::ones(2, 2), 1e-10)) == 0.0));
        const arma::mat empty = pivoted_cholesky_solve(arma::mat(0, 0), arma::mat(0, 3), 1e-10);
        CHECK(empty.n_rows == 0);
        CHECK(empty.n_cols == 3);
    }
}

TEST_CASE("lambda = 0 gives the least-squares solution") {
    Reference ref;
    const arma::mat least_squares = arma::solve(ref.x.t() * ref.x, ref.x.t() * ref.y);
    // At lambda 0 with every predictor penalised, the penalty vanishes and leaves ordinary least
    // squares.
    CHECK(max_abs_diff(solve_at(ref.x, ref.y, arma::ones(6), 0.0), least_squares) < 1e-9);
    // Profiling out two unpenalised predictors does not change the optimum.
    CHECK(max_abs_diff(solve_at(ref.x, ref.y, {0.0, 1.0, 1.0, 0.0, 1.0, 1.0}, 0.0), least_squares) < 1e-9);
}

TEST_CASE("agreement with scikit-learn's Lasso at a fixed lambda") {
    Reference ref;
    const arma::mat all_penalised = row_major(lasso_reference::all_penalised, 6, 3);
    // Reference coefficients are stored row-major, six predictors by three responses.
    const arma::mat first_unpenalised = row_major(lasso_reference::first_unpenalised, 6, 3);

    CHECK(max_abs_diff(solve_at(ref.x, ref.y, arma::ones(6), lasso_reference::lambda), all_penalised) < 1e-6);
    CHECK(max_abs_diff(solve_at(ref.x, ref.y, {0.0, 1.0, 1.0, 1.0, 1.0, 1.0}, lasso_reference::lambda),
                       first_unpenalised) < 1e-6);

    SUBCASE("walking down a path with warm starts reaches the same solution") {
        const LassoProblem problem = make_lasso_problem(ref.x.t() * ref.x, ref.x.t() * ref.y,
                                                        {0.0, 1.0, 1.0, 1.0, 1.0, 1.0}, ref.x.n_rows);
        arma::mat start(problem.penalised.n_elem, 3, arma::fill::zeros);
        arma::mat coefficients;
        for (double lambda : {2.0, 1.0, 0.6, lasso_reference::lambda})
            coefficients = lasso_solve(problem, 6, lambda, start, 1e-13, 100000);
        CHECK(max_abs_diff(coefficients, first_unpenalised) < 1e-6);
        // lasso_solve writes its penalised rows back into start exactly, and this is what carries
        // the warm start from one lambda to the next.
        CHECK(max_abs_diff(start, coefficients.rows(problem.penalised)) == 0.0);
    }
}

TEST_CASE("collinear predictors") {
    arma::arma_rng::set_seed(5);
    const arma::vec a = arma::randn(30);
    const arma::vec c = arma::randn(30);
    // Two responses are built from a and c, plus noise.
    const arma::mat y = arma::join_rows(2.0 * a - c, a + c) + 0.3 * arma::randn(30, 2);

    SUBCASE("an unpenalised predictor takes the whole fit of an identical penalised one") {
        const arma::mat x = arma::join_rows(a, a);
        const LassoProblem problem = make_lasso_problem(x.t() * x, x.t() * y, {0.0, 1.0}, 30);
        // Profiling out the unpenalised a leaves nothing of the identical penalised column, so the
        // reduced Gram matrix and x'y are exactly zero.
        CHECK(arma::all(arma::vectorise(problem.reduced_gram) == 0.0));
        CHECK(arma::all(arma::vectorise(problem.reduced_xty) == 0.0));
        const arma::mat fit = arma::solve(a, y);  // least squares on a alone
        for (double lambda : {0.0, 0.1}) {
            const arma::mat coefficients = solve_at(x, y, {0.0, 1.0}, lambda);
            CHECK(max_abs_diff(coefficients.row(0), fit) < 1e-10);
            // At both lambdas the penalised copy stays exactly zero, while a takes the
            // least-squares fit on a alone.
            CHECK(arma::all(coefficients.row(1) == 0.0));
        }
    }
    SUBCASE("of two identical unpenalised predictors the first takes the coefficient") {
        const arma::mat x = arma::join_rows(a, a, c);
        const arma::mat fit = arma::solve(arma::join_rows(a, c), y);
        // With lambda 0 this must match least squares on a and c, with the duplicate's row exactly
        // zero.
        const arma::mat coefficients = solve_at(x, y, {0.0, 0.0, 1.0}, 0.0);
        CHECK(max_abs_diff(coefficients.row(0), fit.row(0)) < 1e-9);
        CHECK(arma::all(coefficients.row(1) == 0.0));
        CHECK(max_abs_diff(coefficients.row(2), fit.row(1)) < 1e-9);

        // No predictor is penalised, so lambda 0.5 changes nothing and the first copy takes the
        // whole fit.
        const arma::mat only_unpenalised = solve_at(arma::join_rows(a, a), y, {0.0, 0.0}, 0.5);
        CHECK(max_abs_diff(only_unpenalised.row(0), arma::solve(a, y)) < 1e-10);
        CHECK(arma::all(only_unpenalised.row(1) == 0.0));
    }
}

TEST_CASE("coordinate_descent stopping and start values") {
    Reference ref;
    const arma::mat gram = ref.x.t() * ref.x;
    const arma::vec g = ref.x.t() * ref.y.col(0);
    const arma::vec factors = arma::ones(6);
    const arma::vec start = arma::linspace(-1.0, 1.0, 6);

    // A sweep limit of 0, or of -3, returns the start as given.
    CHECK(arma::all(coordinate_descent(gram, g, 60, 0.1, factors, start, 0, 1e-7) == start));
    CHECK(arma::all(coordinate_descent(gram, g, 60, 0.1, factors, start, -3, 1e-7) == start));

    // At lambda >= max |g_j| / n nothing leaves zero: one sweep, no change.
    const double lambda_max = arma::abs(g).max() / 60.0;
    // An empty start begins from zeros, so the result stays all zero after the single sweep.
    CHECK(arma::all(coordinate_descent(gram, g, 60, lambda_max, factors, arma::vec(), 1, 1e-7) == 0.0));
    // Just below it the strongest predictor enters.
    const arma::vec entered = coordinate_descent(gram, g, 60, 0.99 * lambda_max, factors, arma::vec(), 1000, 1e-12);
    // The predictor with the largest |g_j| is the first whose |g_j| / n exceeds the lambda.
    CHECK(entered(arma::abs(g).index_max()) != 0.0);
}
