/*
 * Builds the _derovid extension module: it sets the module docstring, then calls each bind_
 * function once with the same module object, and each call registers its Python functions on m. A
 * new binding function appears in the module only once it is called here.
 */
#include "bindings/function_table.hpp"

NB_MODULE(_derovid, m) {
    using namespace derovid::bindings;
    m.doc() = "_derovid \xE2\x80\x94 nanobind bindings for derovid (KOVA rotations, node positions, CCD)";

    bind_kova_correlation(m);
    bind_node_positions(m);
    bind_directed_node_positions(m);
    bind_directed_node_positions_combine_pairs(m);
    bind_move_nodes_to_unit_circle(m);
    bind_undirected_connection_key(m);
    bind_directed_connection_key(m);
    bind_node_weights_by_key(m);
    bind_node_positions_by_key(m);
    bind_node_centroids_by_key(m);
    bind_move_nodes_to_unit_circle_by_key(m);
    bind_kova_svd(m);
    bind_deflate(m);
    bind_orthogonal_svd(m);
    bind_complete_rotation(m);
    bind_means_rotation(m);
    bind_generalized_means_rotation(m);
    bind_ccd_window(m);
    bind_accumulate_stanza(m);
}
