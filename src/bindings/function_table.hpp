// One registration routine per module function; module.cpp calls them in the
// module's registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace derovid::bindings {

namespace nb = nanobind;

// Each takes the module under construction and adds one function to it; these first eight cover
// node positions, weights and centroids, plain and by key.
void bind_node_positions(nb::module_& m);
void bind_directed_node_positions(nb::module_& m);
void bind_directed_node_positions_combine_pairs(nb::module_& m);
void bind_move_nodes_to_unit_circle(nb::module_& m);
void bind_node_weights_by_key(nb::module_& m);
void bind_node_positions_by_key(nb::module_& m);
void bind_node_centroids_by_key(nb::module_& m);
void bind_move_nodes_to_unit_circle_by_key(nb::module_& m);

// The connection keys and the stanza accumulation, registered in accumulate.cpp.
void bind_undirected_connection_key(nb::module_& m);
void bind_directed_connection_key(nb::module_& m);
void bind_accumulate_stanza(nb::module_& m);

// The rotations and deflation; gmr.cpp registers generalized_means_rotation.
void bind_kova_svd(nb::module_& m);
void bind_deflate(nb::module_& m);
void bind_orthogonal_svd(nb::module_& m);
void bind_complete_rotation(nb::module_& m);
void bind_means_rotation(nb::module_& m);
void bind_generalized_means_rotation(nb::module_& m);

void bind_kova_correlation(nb::module_& m);
void bind_ccd_window(nb::module_& m);

}  // namespace derovid::bindings
