// Result records: plain dicts filled in a fixed key order.
#pragma once

#include "accumulate/connection_keys.hpp"
#include "bindings/convert.hpp"
#include "network/node_positions.hpp"
#include "network/unit_circle.hpp"
#include "rotation/rotation_result.hpp"
#include "stats/ccd_window.hpp"

namespace derovid::bindings {

nb::dict rotation_record(const RotationResult& result);
nb::tuple key_tuple(const ConnectionKey& key);
nb::dict node_positions_record(const NodePositions& result);
// From a fit on data given unit by unit, with the points argument's copy.
nb::dict node_positions_record(const NodeFitByUnit& fit, const MatrixResult& points);
nb::dict moved_nodes_record(const MovedNodes& result);
nb::dict ccd_window_record(const CcdWindowResult& result);

}  // namespace derovid::bindings
