// Moving fitted nodes onto a circle in the plane of two dimensions, with the
// centroids recomputed for the moved nodes.
#pragma once

#include <armadillo>
#include <string>

#include "accumulate/connection_keys.hpp"

namespace derovid {

enum class UnitCircleMode { equal, radial };

struct MovedNodes {
    arma::mat nodes;
    arma::mat centroids;
};

// "equal" or "radial", exactly; throws std::invalid_argument otherwise.
UnitCircleMode unit_circle_mode(const std::string& mode);

// The circle's radius is the longest node's length in the (dim_x, dim_y)
// plane. Equal mode spaces the nodes 2*pi/n apart around the circle from the
// longest node (which stays put), in the order of upper half-plane by x
// descending then lower half-plane by x ascending; radial mode pushes each
// node out along its own ray. Nodes at the plane's origin and all other
// columns are unchanged. Throws std::invalid_argument for a dimension past the
// last column, equal dimensions, or non-finite nodes.
arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode);

// The move, then node_centroids of the moved nodes (and its errors).
MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight);

// The move, then node_centroids_by_key of the moved nodes (and its errors).
MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                            arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode,
                                            const ConnectionKey& key, double self_weight);

}  // namespace derovid
