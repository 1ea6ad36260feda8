/*
 * Converts a Python list of 2-D arrays into a ConversationList in two passes: every item is
 * converted first, and only then is each one viewed in place.
 */
#include "bindings/conversations.hpp"

#include <utility>

#include "bindings/sequences.hpp"

namespace derovid::bindings {

ConversationList conversations_from_list(const nb::list& list) {
    ConversationList conversations;
    for_each_list_item(list, [&](size_t, nb::handle item) {
        MatrixArg array;
        if (!nb::try_cast(item, array, /*convert=*/true))
            raise_python_or_bad_cast();
        conversations.arrays.push_back(std::move(array));
    });
    // A failing item throws before any view exists.
    conversations.lines.reserve(conversations.arrays.size());
    for (const MatrixArg& array : conversations.arrays)
        conversations.lines.push_back(transposed_view_of_array(array));
    return conversations;
}

}  // namespace derovid::bindings
