/*
 * Centroids are node weights times node coordinates. The weights come from the undirected,
 * directed or key-named layout. Column count and finiteness are checked before anything is built.
 */
#include "network/node_centroids.hpp"

#include <stdexcept>
#include <string>

#include "network/input_checks.hpp"
#include "network/node_weights.hpp"

namespace derovid {

arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed, double self_weight) {
    const arma::uword n_codes = nodes.n_rows;
    if (!directed && n_codes < 2)
        throw std::invalid_argument("node_centroids: undirected networks need at least 2 codes");
    // With 4 codes: 16 columns directed, 6 undirected.
    const arma::uword expected = directed ? n_codes * n_codes : n_codes * (n_codes - 1) / 2;
    if (line_weights.n_cols != expected)
        throw std::invalid_argument("node_centroids: line_weights has " + std::to_string(line_weights.n_cols) +
                                    " columns; " + std::to_string(n_codes) + " nodes need " +
                                    std::to_string(expected) +
                                    (directed ? " (n_codes\xC2\xB2, directed)" : " (choose(n_codes, 2), undirected)"));
    // Coming after the shape checks, a wrong column count is reported before non-finite values.
    require_finite_inputs(line_weights, nodes, "node_centroids");

    // The product has one row per weights row and one column per node column.
    const arma::mat weights = directed ? directed_node_weights(line_weights, self_weight) : node_weights(line_weights);
    return weights * nodes;
}

arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes, const ConnectionKey& key,
                                double self_weight) {
    // Finiteness is checked first here; layout errors are left to node_weights_by_key, which takes
    // the nodes' row count as the code count.
    require_finite_inputs(line_weights, nodes, "node_centroids_by_key");
    return node_weights_by_key(line_weights, key, static_cast<int>(nodes.n_rows), self_weight) * nodes;
}

}  // namespace derovid
