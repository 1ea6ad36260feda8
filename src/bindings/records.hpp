// Result records: plain dicts filled in a fixed key order.
#pragma once

#include "accumulate/connection_keys.hpp"
#include "bindings/convert.hpp"
#include "rotation/rotation_result.hpp"

namespace derovid::bindings {

nb::dict rotation_record(const RotationResult& result);
nb::tuple key_tuple(const ConnectionKey& key);

}  // namespace derovid::bindings
