/*
 * Turns core results into the Python objects the bindings return: dicts whose keys are inserted in
 * a fixed order, and a tuple of two index arrays for a connection key. Each field is converted
 * from an Armadillo matrix or column by the convert helpers. The by-unit overload of
 * node_positions_record transposes centroids and weights back and reuses an already-built points
 * array.
 */
#include "bindings/records.hpp"

#include <typeinfo>

namespace derovid::bindings {

nb::dict rotation_record(const RotationResult& result) {
    nb::list column_names = list_from_labels(result.column_names);
    nb::dict record;
    record["rotation"] = array_from_matrix(result.rotation);
    record["eigenvalues"] = array_from_column(result.eigenvalues);
    record["column_names"] = column_names;
    return record;
}

nb::tuple key_tuple(const ConnectionKey& key) {
    // Both index arrays are cast to Python objects before the tuple is made, giving (from, to) in
    // that order.
    nb::object from = nb::cast(array_from_indices(key.from));
    nb::object to = nb::cast(array_from_indices(key.to));
    return nb::make_tuple(from, to);
}

nb::dict node_positions_record(const NodePositions& result) {
    nb::dict record;
    record["nodes"] = array_from_matrix(result.nodes);
    record["centroids"] = array_from_matrix(result.centroids);
    record["weights"] = array_from_matrix(result.weights);
    record["points"] = array_from_matrix(result.points);
    return record;
}

// points is the MatrixResult filled by the finiteness callback, placed into the dict as is, so it
// is not converted a second time.
nb::dict node_positions_record(const NodeFitByUnit& fit, const MatrixResult& points) {
    nb::dict record;
    record["nodes"] = array_from_matrix(fit.nodes);
    record["centroids"] = array_from_transposed(fit.centroids_by_unit);
    record["weights"] = array_from_transposed(fit.weights_by_unit);
    record["points"] = points;
    return record;
}

nb::dict moved_nodes_record(const MovedNodes& result) {
    nb::dict record;
    record["nodes"] = array_from_matrix(result.nodes);
    record["centroids"] = array_from_matrix(result.centroids);
    return record;
}

nb::dict ccd_window_record(const CcdWindowResult& result) {
    nb::dict record;
    // The two counts become Python ints, and each per-lag series becomes an array through
    // array_from_column.
    record["window_size"] = nb::int_(result.window_size);
    record["peak_lag"] = nb::int_(result.peak_lag);
    record["lag"] = array_from_column(result.lag);
    record["frob"] = array_from_column(result.frob);
    record["frob_sq_unbiased"] = array_from_column(result.frob_sq_unbiased);
    record["frob_unbiased_signed"] = array_from_column(result.frob_unbiased_signed);
    record["total_weight"] = array_from_column(result.total_weight);
    return record;
}

}  // namespace derovid::bindings
