// Node weights: each unit's line weights credited to the codes that each
// connection joins, every row then divided by max(its L1 norm, 0.0001).
#pragma once

#include <armadillo>

#include "accumulate/connection_keys.hpp"

namespace derovid {

// Undirected layout without self-connections: half of each column to each of
// its two codes. Throws std::invalid_argument when the column count is not
// n(n-1)/2 for any n.
arma::mat node_weights(const arma::mat& line_weights);

// Directed layout: each column to its ground and its response code, a
// self-connection self_weight times. Throws std::invalid_argument for a
// negative or non-finite self_weight, then for a column count that is not n^2.
arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight);

// Any layout named by `key`: each column in full to both of its codes, a
// self-connection self_weight times; n_codes columns. Throws
// std::invalid_argument for a key whose length is not the column count, then
// for n_codes < 1 or a key index >= n_codes, then for a bad self_weight.
arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int n_codes,
                              double self_weight);

}  // namespace derovid
