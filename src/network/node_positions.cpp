#include "network/node_positions.hpp"

#include <stdexcept>
#include <string>

#include "common/finite.hpp"
#include "common/memory.hpp"
#include "common/transpose.hpp"
#include "network/input_checks.hpp"
#include "network/node_weights.hpp"

namespace derovid {

namespace {

// Each routine validates num_dims before it allocates anything sized by it.
arma::uword dimension_count(int num_dims, const char* routine) {
    if (num_dims < 0)
        throw std::invalid_argument(std::string(routine) + ": num_dims must be >= 0");
    return static_cast<arma::uword>(num_dims);
}

std::string size_text(arma::uword n_rows, arma::uword n_cols) {
    return std::to_string(n_rows) + "x" + std::to_string(n_cols);
}

// P(0:num_dims-1, :) * W^T, reading the leading rows of P where they are (a
// product of Armadillo would copy them out first).
arma::mat leading_rows_times_transposed(const arma::mat& points_by_unit, arma::uword num_dims,
                                        const arma::mat& weights_by_unit) {
    arma::mat product(num_dims, weights_by_unit.n_rows, arma::fill::zeros);
    if (product.n_elem == 0 || weights_by_unit.n_cols == 0)
        return product;
    arma::arma_assert_blas_size(weights_by_unit, points_by_unit);
    const auto m = static_cast<arma::blas_int>(num_dims);
    const auto n = static_cast<arma::blas_int>(weights_by_unit.n_rows);
    const auto k = static_cast<arma::blas_int>(weights_by_unit.n_cols);
    const auto points_stride = static_cast<arma::blas_int>(points_by_unit.n_rows);
    const double one = 1.0, zero = 0.0;
    arma::blas::gemm<double>("N", "T", &m, &n, &k, &one, points_by_unit.memptr(), &points_stride,
                             weights_by_unit.memptr(), &n, &zero, product.memptr(), &m);
    return product;
}

// Nodes fitting the first num_dims point coordinates by the weights in the
// least-squares sense, and the centroids. The normal-equation matrix is formed
// and factored once for all dimensions; a singular one takes Armadillo's
// approximate solution (with its warning) instead of failing. Missing
// coordinates and a unit-count mismatch are reported as Armadillo reports
// them for the first dimension's right-hand side W^T * points.col(0).
NodeFitByUnit fit_nodes(arma::mat weights_by_unit, const arma::mat& points_by_unit, arma::uword num_dims) {
    const arma::uword n_codes = weights_by_unit.n_rows;
    const arma::uword n_units = weights_by_unit.n_cols;
    NodeFitByUnit fit;
    if (num_dims == 0) {
        fit.nodes.set_size(n_codes, 0);
        fit.centroids_by_unit.set_size(0, n_units);
    } else {
        if (points_by_unit.n_rows == 0)
            throw std::out_of_range("Mat::col(): index out of bounds");
        if (points_by_unit.n_cols != n_units)
            throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " +
                                   size_text(n_codes, n_units) + " and " + size_text(points_by_unit.n_cols, 1));
        if (num_dims > points_by_unit.n_rows)
            throw std::out_of_range("Mat::col(): index out of bounds");

        // The normal-equation matrix and the solver's copy of it: with a
        // caller's n_codes they can be far larger than the inputs.
        require_memory(n_codes * n_codes, 2 * sizeof(double));
        const arma::mat rhs = transposed(leading_rows_times_transposed(points_by_unit, num_dims, weights_by_unit));
        const arma::mat gram = weights_by_unit * weights_by_unit.t();
        fit.nodes = arma::solve(gram, rhs, arma::solve_opts::fast);
        // BLAS multiplies the transposed nodes as a plain matrix faster than
        // it reads them transposed.
        const arma::mat nodes_by_dimension = transposed(fit.nodes);
        fit.centroids_by_unit = nodes_by_dimension * weights_by_unit;
    }
    fit.weights_by_unit = std::move(weights_by_unit);
    return fit;
}

NodePositions assemble(const NodeFitByUnit& fit, arma::mat points) {
    return {fit.nodes, transposed(fit.centroids_by_unit), transposed(fit.weights_by_unit), std::move(points)};
}

// The caller's finiteness checks, then num_dims, then the node weights' own
// checks, then the fit. The node weights are built before the checks, since
// finite ones vouch for the line weights; if building them fails, they are
// built again after the checks, so that the failure still comes in its turn.
template <class BuildWeights>
NodeFitByUnit checked_fit(BuildWeights build_weights, const arma::mat& points_by_unit, int num_dims,
                          const char* routine, const FiniteChecks& checks) {
    arma::mat weights;
    bool built = false;
    try {
        weights = build_weights();
        built = true;
    } catch (...) {
    }
    if (checks.lines && !(built && all_finite(weights.memptr(), weights.n_elem)))
        checks.lines();
    if (checks.points)
        checks.points();
    const arma::uword n_dims = dimension_count(num_dims, routine);
    if (!built)
        weights = build_weights();
    return fit_nodes(std::move(weights), points_by_unit, n_dims);
}

}  // namespace

NodeFitByUnit node_positions_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit, int num_dims,
                                     const FiniteChecks& checks) {
    return checked_fit([&] { return node_weights_by_unit(lines_by_unit); }, points_by_unit, num_dims,
                       "node_positions", checks);
}

NodeFitByUnit directed_node_positions_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit,
                                              int num_dims, double self_weight, const FiniteChecks& checks) {
    return checked_fit([&] { return directed_node_weights_by_unit(lines_by_unit, self_weight); }, points_by_unit,
                       num_dims, "directed_node_positions", checks);
}

NodeFitByUnit node_positions_by_key_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit,
                                            int num_dims, const ConnectionKey& key, int n_codes,
                                            double self_weight, const FiniteChecks& checks) {
    return checked_fit([&] { return node_weights_by_key_by_unit(lines_by_unit, key, n_codes, self_weight); },
                       points_by_unit, num_dims, "node_positions_by_key", checks);
}

NodePositions node_positions(const arma::mat& adj_mats, arma::mat t, int num_dims) {
    dimension_count(num_dims, "node_positions");
    require_finite_inputs(adj_mats, t, "node_positions");
    return assemble(node_positions_by_unit(transposed(adj_mats), transposed(t), num_dims), std::move(t));
}

NodePositions directed_node_positions(const arma::mat& line_weights, arma::mat points, int num_dims,
                                      bool combine_pairs, double self_weight) {
    const arma::uword n_dims = dimension_count(
        num_dims, combine_pairs ? "directed_node_positions_combine_pairs" : "directed_node_positions");
    require_finite_inputs(line_weights, points, "directed_node_positions");
    if (!combine_pairs)
        return assemble(
            directed_node_positions_by_unit(transposed(line_weights), transposed(points), num_dims, self_weight),
            std::move(points));

    // Pairs are summed, not averaged, from the already normalised weight rows.
    const arma::mat weights = transposed(directed_node_weights_by_unit(transposed(line_weights), self_weight));
    const arma::uword n_units = weights.n_rows;
    require_memory(n_units / 2, n_dims * sizeof(double));
    arma::mat pair_weights(n_units / 2, weights.n_cols, arma::fill::zeros);
    arma::mat pair_points(n_units / 2, n_dims, arma::fill::zeros);
    // Summing checks that both rows of a pair exist; assigning checks that the
    // column counts agree. A row of no columns is not assigned: Armadillo
    // would address its (absent) first element.
    for (arma::uword r = 0; r < n_units; r += 2) {
        const arma::rowvec weight_sum = weights.row(r) + weights.row(r + 1);
        const arma::rowvec point_sum = points.row(r) + points.row(r + 1);
        if (!weight_sum.is_empty())
            pair_weights.row(r / 2) = weight_sum;
        if (!point_sum.is_empty() || n_dims > 0)
            pair_points.row(r / 2) = point_sum;
    }
    NodeFitByUnit pair_fit = fit_nodes(transposed(pair_weights), transposed(pair_points), n_dims);
    // Centroids and weights stay per row.
    return {pair_fit.nodes, weights * pair_fit.nodes, weights, std::move(points)};
}

NodePositions node_positions_by_key(const arma::mat& line_weights, arma::mat points, int num_dims,
                                    const ConnectionKey& key, int n_codes, double self_weight) {
    dimension_count(num_dims, "node_positions_by_key");
    require_finite_inputs(line_weights, points, "node_positions_by_key");
    return assemble(node_positions_by_key_by_unit(transposed(line_weights), transposed(points), num_dims, key,
                                                  n_codes, self_weight),
                    std::move(points));
}

}  // namespace derovid
