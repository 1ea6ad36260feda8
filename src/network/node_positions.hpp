// Least-squares node positions: for each fitted dimension d, nodes(:, d)
// solves (W^T W) x = W^T points(:, d), W being the units' node weights.
#pragma once

#include <armadillo>
#include <functional>

#include "accumulate/connection_keys.hpp"

namespace derovid {

struct NodePositions {
    arma::mat nodes;      // n_codes x num_dims
    arma::mat centroids;  // W * nodes, one row per line-weight row
    arma::mat weights;    // W
    arma::mat points;     // the points as given, all columns
};

// Undirected layout. Throws std::invalid_argument for a negative num_dims,
// non-finite input or a column count that is not n(n-1)/2; Armadillo's errors
// for too few columns of t (std::out_of_range) or unequal row counts
// (std::logic_error).
NodePositions node_positions(const arma::mat& adj_mats, arma::mat t, int num_dims);

// Directed layout. With combine_pairs, rows 2i and 2i+1 of the weights and of
// the points are summed into one observation before the fit (the points then
// need exactly num_dims columns); centroids and weights stay per row. Throws as
// node_positions, plus directed_node_weights' self_weight check; Armadillo's
// std::out_of_range for an odd or short pairing.
NodePositions directed_node_positions(const arma::mat& line_weights, arma::mat points, int num_dims,
                                      bool combine_pairs, double self_weight);

// Any layout named by `key`, weights from node_weights_by_key (and its checks).
NodePositions node_positions_by_key(const arma::mat& line_weights, arma::mat points, int num_dims,
                                    const ConnectionKey& key, int n_codes, double self_weight);

// The fits on data given unit by unit: column u of `lines_by_unit` holds unit
// u's line weights and column u of `points_by_unit` its point (the transposes
// of the matrices above). Centroids and weights come back the same way, one
// column per unit; the points are not copied. The checks and errors are those
// above, except finiteness, which is the caller's: `checks` runs it first,
// before anything else can fail (the line weights, then the points), and a
// caller without checks must pass finite inputs.
struct NodeFitByUnit {
    arma::mat nodes;              // n_codes x num_dims
    arma::mat centroids_by_unit;  // num_dims x n_units
    arma::mat weights_by_unit;    // n_codes x n_units
};

// Each check throws its caller's error. The line weights' check is skipped
// when the node weights built from them are all finite: a non-finite line
// weight always leaves a non-finite node weight, so finite node weights vouch
// for the line weights, which are then read once instead of twice.
struct FiniteChecks {
    std::function<void()> lines;
    std::function<void()> points;
};

NodeFitByUnit node_positions_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit, int num_dims,
                                     const FiniteChecks& checks = {});

// The plain directed fit (no pairing).
NodeFitByUnit directed_node_positions_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit,
                                              int num_dims, double self_weight, const FiniteChecks& checks = {});

NodeFitByUnit node_positions_by_key_by_unit(const arma::mat& lines_by_unit, const arma::mat& points_by_unit,
                                            int num_dims, const ConnectionKey& key, int n_codes,
                                            double self_weight, const FiniteChecks& checks = {});

}  // namespace derovid
