// Sequence and list arguments whose items are converted one by one. Converting
// an item can run Python code (__index__, __len__, __array__) that changes the
// very list being read, and a list subclass's __len__ need not tell the truth,
// so nothing here reads a list's item array in place or trusts a size taken
// before the items were converted.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <vector>

namespace nb = nanobind;

namespace derovid::bindings {

// A sequence-of-int argument. It renders and converts like std::vector<int>,
// except that a list is first copied into a tuple, which holds its own
// references to the items: the binding library reads a list's items in place.
struct IntSequenceArg {
    std::vector<int> values;
};

// Calls convert(i, item) for each item of `list` in order, holding a reference
// to the item and checking the list's actual size before every step.
template <typename Convert>
void for_each_list_item(const nb::list& list, Convert&& convert) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        convert(static_cast<size_t>(i), item);
    }
}

}  // namespace derovid::bindings

namespace nanobind::detail {

template <>
struct type_caster<derovid::bindings::IntSequenceArg> {
    using VectorCaster = make_caster<std::vector<int>>;

    NB_TYPE_CASTER(derovid::bindings::IntSequenceArg, VectorCaster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        object snapshot;
        if (PyList_CheckExact(src.ptr())) {
            snapshot = steal(PyList_AsTuple(src.ptr()));
            if (!snapshot.is_valid()) {
                PyErr_Clear();
                return false;
            }
        } else {
            snapshot = borrow(src);
        }
        VectorCaster caster;
        if (!caster.from_python(snapshot, flags, cleanup))
            return false;
        value.values = std::move(caster.value);
        return true;
    }

    static handle from_cpp(const derovid::bindings::IntSequenceArg&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
