/*
 * Binds the node-position fits, node weights and centroids by connection key, and the post-fit
 * unit-circle moves as Python functions. The plain directed, undirected and by-key fits read their
 * arrays through transposed views and receive their finiteness checks as FiniteChecks callbacks
 * built by finite_checks. The points callback also fills point_copy, which the result record hands
 * back as points. By-key bindings first turn the from_ and to lists into a ConnectionKey, and
 * node_positions_by_key sends a failed key through key_after_checks so that finiteness errors are
 * raised first. The paired directed fit and the other bindings copy their arrays into matrices
 * instead.
 */
#include <stdexcept>

#include "accumulate/connection_keys.hpp"
#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"
#include "bindings/sequences.hpp"
#include "network/node_centroids.hpp"
#include "network/node_positions.hpp"
#include "network/node_weights.hpp"
#include "network/unit_circle.hpp"

namespace derovid::bindings {

using namespace nb::literals;

namespace {

// The core takes unsigned indices; negative ones are the wrapper's to reject.
void require_plane_indices(int dim_x, int dim_y) {
    if (dim_x < 0 || dim_y < 0)
        throw std::invalid_argument("move_nodes_to_unit_circle: dimension indices must be >= 0");
}

// The fits' finiteness checks: the line weights in place, the points while
// they are copied into the result that returns them.
FiniteChecks finite_checks(const arma::mat& lines, const char* lines_name, const MatrixArg& points,
                           const char* points_name, MatrixResult& point_copy) {
    // Both lambdas hold references to lines, points and point_copy, so the FiniteChecks may be
    // used only while the caller's locals live; every caller here keeps it inside the same lambda
    // body. point_copy stays empty unless the points check runs, and the record returns whatever
    // it holds at that point.
    return {[&lines, lines_name] { require_finite(lines, lines_name); },
            [&points, points_name, &point_copy] { point_copy = finite_copy_of_array(points, points_name); }};
}

// A key that cannot be built fails after the arguments' finiteness checks.
ConnectionKey key_after_checks(const std::vector<int>& from, const std::vector<int>& to, const FiniteChecks& checks) {
    // Only a failing key runs the checks here. Both run, lines then points, so a non-finite array
    // is reported ahead of the key error. If both pass, the key's own exception is rethrown
    // unchanged. On success the checks are left for the fit to run.
    try {
        return key_from_lists(from, to);
    } catch (...) {
        checks.lines();
        checks.points();
        throw;
    }
}

// The plain and the paired directed fit share one signature. The plain fit
// (like the undirected and by-key fits) reads its arguments in place, unit by
// unit; the paired one pairs rows of its own copies.
template <bool CombinePairs>
void bind_directed_fit(nb::module_& m, const char* name, const char* doc) {
    // CombinePairs is a template argument, so each instantiation keeps just one branch. Both
    // register the same Python signature, with self_weight defaulting to 2.0.
    m.def(
        name,
        [](const MatrixArg& line_weights, const MatrixArg& points, int num_dims, double self_weight) {
            // lines must be a named local: the finiteness callback captures it by reference, and
            // the fit reads the same matrix. The transposed points view is passed straight in, and
            // the callback copies the points argument itself.
            if (!CombinePairs) {
                const arma::mat lines = transposed_view_of_array(line_weights);
                MatrixResult point_copy;
                const NodeFitByUnit fit = directed_node_positions_by_unit(
                    lines, transposed_view_of_array(points), num_dims, self_weight,
                    finite_checks(lines, "line_weights", points, "points", point_copy));
                return node_positions_record(fit, point_copy);
            }
            // The paired fit works on full copies, which are both checked for finiteness before
            // the call. The record's points come from the result's points field, not from a
            // separate copy.
            arma::mat weight_matrix = matrix_from_array(line_weights);
            arma::mat point_matrix = matrix_from_array(points);
            require_finite(weight_matrix, "line_weights");
            require_finite(point_matrix, "points");
            return node_positions_record(directed_node_positions(weight_matrix, std::move(point_matrix), num_dims,
                                                                 CombinePairs, self_weight));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0, doc);
}

}  // namespace

void bind_node_positions(nb::module_& m) {
    m.def(
        "node_positions",
        [](const MatrixArg& adj_mats, const MatrixArg& t, int num_dims) {
            // This has the same shape as the plain directed fit: adj_mats plays the line weights
            // and t the points. The by-unit centroids and weights are transposed back inside
            // node_positions_record.
            const arma::mat lines = transposed_view_of_array(adj_mats);
            MatrixResult point_copy;
            const NodeFitByUnit fit = node_positions_by_unit(lines, transposed_view_of_array(t), num_dims,
                                                             finite_checks(lines, "adj_mats", t, "t", point_copy));
            return node_positions_record(fit, point_copy);
        },
        "adj_mats"_a, "t"_a, "num_dims"_a, "Multiobjective least-squares node positions for undirected KOVA.");
}

void bind_directed_node_positions(nb::module_& m) {
    bind_directed_fit<false>(
        m, "directed_node_positions",
        "Least-squares node positions for directed (ordered) KOVA.\n"
        "\n"
        "self_weight: weight of a self-connection (ground i -> response i) in its\n"
        "code's node weight -- 2 (default) = the node's row + column sum; 1 = once.");
}

void bind_directed_node_positions_combine_pairs(nb::module_& m) {
    bind_directed_fit<true>(m, "directed_node_positions_combine_pairs",
                            "Directed node positions with paired ground+response rows combined before solving.");
}

void bind_move_nodes_to_unit_circle(nb::module_& m) {
    m.def(
        "move_nodes_to_unit_circle",
        [](const MatrixArg& line_weights, const MatrixArg& nodes, int dim_x, int dim_y, const std::string& mode,
           bool directed, double self_weight) {
            // The plane indices and the mode string are handled before either array is copied.
            // dim_x and dim_y default to the first two columns, 0 and 1.
            require_plane_indices(dim_x, dim_y);
            const UnitCircleMode circle_mode = unit_circle_mode(mode);
            arma::mat node_matrix = matrix_from_array(nodes);
            arma::mat weight_matrix = matrix_from_array(line_weights);
            return moved_nodes_record(move_nodes_to_unit_circle(weight_matrix, node_matrix, dim_x, dim_y,
                                                                circle_mode, directed, self_weight));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a = 0, "dim_y"_a = 1, "mode"_a = "equal", "directed"_a = false,
        "self_weight"_a = 2.0,
        "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
        "with the centroids recomputed for the moved nodes.\n"
        "\n"
        "The circle's radius is the longest node's length in that plane. mode\n"
        "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
        "origin, the longest node fixed; 'radial' moves each node out along its\n"
        "own ray. Nodes of length zero in the plane, and the other dimensions,\n"
        "are unchanged. Centroids are the fit's node weights (from the line\n"
        "weights, as node_positions / directed_node_positions weight them) times\n"
        "the moved nodes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "line_weights : ndarray (n_units \xC3\x97 n_connections) \xE2\x80\x94 the model's line weights;\n"
        "               choose(n_codes, 2) columns, or n_codes\xC2\xB2 when directed\n"
        "nodes        : ndarray (n_codes \xC3\x97 n_dims) \xE2\x80\x94 the model's node positions\n"
        "dim_x, dim_y : 0-based columns of nodes spanning the plane\n"
        "mode         : 'equal' (default) or 'radial'\n"
        "directed     : ordered (directed) networks\n"
        "\n"
        "Returns MovedNodes (nodes, centroids).");
}

void bind_node_weights_by_key(nb::module_& m) {
    m.def(
        "node_weights_by_key",
        [](const MatrixArg& line_weights, const IntSequenceArg& from_, const IntSequenceArg& to, int n_codes,
           double self_weight) {
            // The key is built before line_weights is touched. The node weights come back laid out
            // by unit, and array_from_transposed turns them back. The from_ and to lists arrive
            // through IntSequenceArg, which snapshots a plain list into a tuple before converting
            // it.
            const ConnectionKey key = key_from_lists(from_.values, to.values);
            const arma::mat lines = transposed_view_of_array(line_weights);
            return array_from_transposed(node_weights_by_key_by_unit(lines, key, n_codes, self_weight));
        },
        "line_weights"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
        "Layout-agnostic node weights: each column counts toward each code it connects\n"
        "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.");
}

void bind_node_positions_by_key(nb::module_& m) {
    m.def(
        "node_positions_by_key",
        [](const MatrixArg& line_weights, const MatrixArg& points, int num_dims, const IntSequenceArg& from_,
           const IntSequenceArg& to, int n_codes, double self_weight) {
            const arma::mat lines = transposed_view_of_array(line_weights);
            MatrixResult point_copy;
            // The checks are built before the key so that key_after_checks can run them if the key
            // fails. On success the same checks object goes to the fit, and its points callback is
            // what fills point_copy.
            const FiniteChecks checks = finite_checks(lines, "line_weights", points, "points", point_copy);
            const ConnectionKey key = key_after_checks(from_.values, to.values, checks);
            const NodeFitByUnit fit = node_positions_by_key_by_unit(lines, transposed_view_of_array(points),
                                                                    num_dims, key, n_codes, self_weight, checks);
            return node_positions_record(fit, point_copy);
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
        "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
        "node_positions (undirected key) and directed_node_positions (ordered key).");
}

void bind_node_centroids_by_key(nb::module_& m) {
    m.def(
        "node_centroids_by_key",
        [](const MatrixArg& line_weights, const MatrixArg& nodes, const IntSequenceArg& from_,
           const IntSequenceArg& to, double self_weight) {
            // The key is built first, then nodes and line_weights are copied. Unlike
            // node_positions_by_key, there is no by-unit view and no finiteness callback here.
            const ConnectionKey key = key_from_lists(from_.values, to.values);
            arma::mat node_matrix = matrix_from_array(nodes);
            arma::mat weight_matrix = matrix_from_array(line_weights);
            return array_from_matrix(node_centroids_by_key(weight_matrix, node_matrix, key, self_weight));
        },
        "line_weights"_a, "nodes"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0, "node_weights_by_key(...) @ nodes.");
}

void bind_move_nodes_to_unit_circle_by_key(nb::module_& m) {
    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const MatrixArg& line_weights, const MatrixArg& nodes, int dim_x, int dim_y, const std::string& mode,
           const IntSequenceArg& from_, const IntSequenceArg& to, double self_weight) {
            // The order is the same as in move_nodes_to_unit_circle, with the key built between
            // the index check and the mode. Here dim_x, dim_y and mode have no defaults, so Python
            // callers must pass them.
            require_plane_indices(dim_x, dim_y);
            const ConnectionKey key = key_from_lists(from_.values, to.values);
            const UnitCircleMode circle_mode = unit_circle_mode(mode);
            arma::mat node_matrix = matrix_from_array(nodes);
            arma::mat weight_matrix = matrix_from_array(line_weights);
            return moved_nodes_record(move_nodes_to_unit_circle_by_key(weight_matrix, node_matrix, dim_x, dim_y,
                                                                       circle_mode, key, self_weight));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
        "move_nodes_to_unit_circle with centroids from node_centroids_by_key.");
}

}  // namespace derovid::bindings
