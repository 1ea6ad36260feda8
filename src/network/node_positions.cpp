#include "network/node_positions.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/memory.hpp"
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

// Column d of `targets` with Armadillo's bounds check. Armadillo's column view
// of a matrix without rows binds a reference to its absent first element, so
// that case is answered here.
arma::vec target_column(const arma::mat& targets, arma::uword d) {
    if (targets.n_rows > 0)
        return targets.col(d);
    if (d >= targets.n_cols)
        throw std::out_of_range("Mat::col(): index out of bounds");
    return arma::vec();
}

// Nodes fitting the first num_dims columns of `targets` by `weights` in the
// least-squares sense. The normal-equation matrix is formed and factored once
// for all dimensions; a singular one takes Armadillo's approximate solution
// (with its warning) instead of failing.
arma::mat fit_nodes(const arma::mat& weights, const arma::mat& targets, arma::uword num_dims) {
    if (num_dims == 0)
        return arma::mat(weights.n_cols, 0);
    // The normal-equation matrix and the solver's copy of it: with a caller's
    // n_codes they can be far larger than the inputs.
    require_memory(weights.n_cols * weights.n_cols, 2 * sizeof(double));

    // Column by column, so that a missing column or a row-count mismatch is
    // reported by Armadillo exactly as for a single right-hand side; sized by
    // the columns that exist, so an oversized num_dims fails without a large
    // allocation.
    arma::mat rhs(weights.n_cols, std::min(num_dims, targets.n_cols), arma::fill::none);
    for (arma::uword d = 0; d < num_dims; ++d) {
        const arma::vec column_rhs = weights.t() * target_column(targets, d);
        if (rhs.n_rows > 0)
            rhs.col(d) = column_rhs;
    }

    const arma::mat gram = weights.t() * weights;
    return arma::solve(gram, rhs, arma::solve_opts::fast);
}

NodePositions assemble(arma::mat weights, arma::mat nodes, arma::mat points) {
    arma::mat centroids = weights * nodes;
    return {std::move(nodes), std::move(centroids), std::move(weights), std::move(points)};
}

}  // namespace

NodePositions node_positions(const arma::mat& adj_mats, arma::mat t, int num_dims) {
    const arma::uword n_dims = dimension_count(num_dims, "node_positions");
    require_finite_inputs(adj_mats, t, "node_positions");
    arma::mat weights = node_weights(adj_mats);
    arma::mat nodes = fit_nodes(weights, t, n_dims);
    return assemble(std::move(weights), std::move(nodes), std::move(t));
}

NodePositions directed_node_positions(const arma::mat& line_weights, arma::mat points, int num_dims,
                                      bool combine_pairs, double self_weight) {
    const arma::uword n_dims = dimension_count(num_dims, "directed_node_positions");
    require_finite_inputs(line_weights, points, "directed_node_positions");
    arma::mat weights = directed_node_weights(line_weights, self_weight);
    if (!combine_pairs) {
        arma::mat nodes = fit_nodes(weights, points, n_dims);
        return assemble(std::move(weights), std::move(nodes), std::move(points));
    }

    // Pairs are summed, not averaged, from the already normalised weight rows.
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
    arma::mat nodes = fit_nodes(pair_weights, pair_points, n_dims);
    return assemble(std::move(weights), std::move(nodes), std::move(points));
}

NodePositions node_positions_by_key(const arma::mat& line_weights, arma::mat points, int num_dims,
                                    const ConnectionKey& key, int n_codes, double self_weight) {
    const arma::uword n_dims = dimension_count(num_dims, "node_positions_by_key");
    require_finite_inputs(line_weights, points, "node_positions_by_key");
    arma::mat weights = node_weights_by_key(line_weights, key, n_codes, self_weight);
    arma::mat nodes = fit_nodes(weights, points, n_dims);
    return assemble(std::move(weights), std::move(nodes), std::move(points));
}

}  // namespace derovid
