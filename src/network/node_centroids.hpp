// Centroids of given nodes: each unit's node weights times the nodes.
#pragma once

#include <armadillo>

#include "accumulate/connection_keys.hpp"

namespace derovid {

// Undirected (choose(c, 2) columns) or directed (c^2 columns) layout, c the
// row count of `nodes`; self_weight only matters when directed. Throws
// std::invalid_argument for fewer than 2 undirected nodes, then for a column
// count that does not fit c, then for non-finite input, then for a bad
// directed self_weight.
arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed, double self_weight);

// Any layout named by `key`, one code per row of `nodes`. Throws
// std::invalid_argument for non-finite input, then node_weights_by_key's errors.
arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes, const ConnectionKey& key,
                                double self_weight);

}  // namespace derovid
