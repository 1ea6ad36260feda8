/*
 * Maps a mode name to a UnitCircleMode, moves nodes onto a circle in the plane of two chosen
 * columns, and pairs the moved nodes with centroids recomputed from them. unit_circle_nodes
 * measures each node's length in that plane and takes the longest length as the radius. Radial
 * mode rescales each node along its own ray, and equal mode spaces the nodes evenly by rotating
 * the longest one. Both move functions call unit_circle_nodes first, so its checks run before any
 * centroid work.
 */
#include "network/unit_circle.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "network/node_centroids.hpp"

namespace derovid {

UnitCircleMode unit_circle_mode(const std::string& mode) {
    if (mode == "equal")
        return UnitCircleMode::equal;
    if (mode == "radial")
        return UnitCircleMode::radial;
    throw std::invalid_argument("unit_circle_mode: mode must be \"equal\" or \"radial\", got \"" + mode + "\"");
}

arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode) {
    if (dim_x >= nodes.n_cols || dim_y >= nodes.n_cols)
        throw std::invalid_argument("unit_circle_nodes: dimension index out of range (nodes have " +
                                    std::to_string(nodes.n_cols) + " columns)");
    if (dim_x == dim_y)
        throw std::invalid_argument("unit_circle_nodes: the two dimensions must differ");
    // Checked before any length is taken, since the radius, the zero test and both sorts compare
    // these values.
    if (!nodes.is_finite())
        throw std::invalid_argument("unit_circle_nodes: nodes must not contain NaN or Inf");

    // Starting from a full copy keeps every other column, and every node at the origin, as it was
    // in the input.
    arma::mat out = nodes;
    // All reads below go to the input, never to the partly written `out`.
    const double* x = nodes.colptr(dim_x);
    const double* y = nodes.colptr(dim_y);
    const arma::uword n_codes = nodes.n_rows;

    std::vector<double> length(n_codes);
    std::vector<arma::uword> moving;
    moving.reserve(n_codes);
    double radius = 0.0;
    // Each length is the Euclidean length in the plane, so (3, 4) gives 5. A node of length 0 has
    // no direction, so it stays out of `moving`.
    for (arma::uword i = 0; i < n_codes; ++i) {
        length[i] = std::sqrt(y[i] * y[i] + x[i] * x[i]);
        radius = std::max(radius, length[i]);
        if (length[i] != 0.0)
            moving.push_back(i);
    }
    if (moving.empty())
        return out;

    if (mode == UnitCircleMode::radial) {
        for (const arma::uword i : moving) {
            // A node at (3, 4) with radius 10 gets scale 2 and moves to (6, 8).
            const double scale = radius / length[i];
            out(i, dim_x) = scale * x[i];
            out(i, dim_y) = scale * y[i];
        }
        return out;
    }

    // Order around the circle: upper half-plane (y >= 0, -0 included) by x
    // descending, then lower half-plane by x ascending; ties keep index order.
    std::vector<arma::uword> order;
    order.reserve(moving.size());
    std::vector<arma::uword> lower;
    for (const arma::uword i : moving)
        (y[i] >= 0.0 ? order : lower).push_back(i);
    std::stable_sort(order.begin(), order.end(), [x](arma::uword a, arma::uword b) { return x[a] > x[b]; });
    std::stable_sort(lower.begin(), lower.end(), [x](arma::uword a, arma::uword b) { return x[a] < x[b]; });
    // Both lists together run counterclockwise from the positive x axis: the upper half goes from
    // right to left and the lower half goes from left to right.
    order.insert(order.end(), lower.begin(), lower.end());

    // The radius is copied exactly from the largest length, so some node in `moving` always
    // matches it. The first such node by index becomes the anchor, and the front is only an
    // initial value.
    arma::uword anchor = moving.front();
    for (const arma::uword i : moving) {
        if (length[i] == radius) {
            anchor = i;
            break;
        }
    }
    const std::size_t n_moving = order.size();
    const std::size_t anchor_position = std::find(order.begin(), order.end(), anchor) - order.begin();
    const double u = x[anchor];
    const double v = y[anchor];
    // A full turn split into equal steps, so 4 moving nodes are pi/2 apart.
    const double step = 6.283185307179586 / static_cast<double>(n_moving);
    for (std::size_t j = 0; j < n_moving; ++j) {
        // Walking the order cyclically from the anchor, the j-th node gets the anchor's (u, v)
        // rotated by j * step, and the anchor itself (j = 0) stays put. With the anchor at (0, 2)
        // and 4 nodes, the next node goes to (-2, 0).
        const arma::uword k = order[(anchor_position + j) % n_moving];
        const double angle = static_cast<double>(j) * step;
        out(k, dim_x) = std::cos(angle) * u - std::sin(angle) * v;
        out(k, dim_y) = std::sin(angle) * u + std::cos(angle) * v;
    }
    return out;
}

MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight) {
    // The centroids come from the moved nodes, so node_centroids' errors can only follow the
    // move's own checks.
    arma::mat moved = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    arma::mat centroids = node_centroids(line_weights, moved, directed, self_weight);
    return {std::move(moved), std::move(centroids)};
}

MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                            arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode,
                                            const ConnectionKey& key, double self_weight) {
    arma::mat moved = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    arma::mat centroids = node_centroids_by_key(line_weights, moved, key, self_weight);
    return {std::move(moved), std::move(centroids)};
}

}  // namespace derovid
