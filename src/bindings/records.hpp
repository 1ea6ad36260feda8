// Result records: plain dicts filled in a fixed key order.
#pragma once

#include "accumulate/connection_keys.hpp"
#include "bindings/convert.hpp"
#include "rotation/rotation_result.hpp"
#include "stats/ccd_window.hpp"

namespace derovid::bindings {

nb::dict rotation_record(const RotationResult& result);
nb::tuple key_tuple(const ConnectionKey& key);
nb::dict ccd_window_record(const CcdWindowResult& result);

// A list item that does not convert: throws the pending Python error if the
// failed conversion set one, else std::bad_cast with the text "bad cast"
// (the library's own std::bad_cast says "std::bad_cast").
[[noreturn]] void raise_python_or_bad_cast();

}  // namespace derovid::bindings
