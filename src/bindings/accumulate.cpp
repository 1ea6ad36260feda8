/*
 * Registers the accumulation functions with the module: two return the (from, to) code index pairs
 * of the connection columns, and one turns a lines x codes array into connection weights for each
 * line. The accumulation reads its argument in place through a transposed view and writes straight
 * into a result buffer that then passes to NumPy without a further copy.
 */
#include "accumulate/connection_keys.hpp"
#include "accumulate/stanza.hpp"
#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"

namespace derovid::bindings {

using namespace nb::literals;

void bind_undirected_connection_key(nb::module_& m) {
    m.def(
        "undirected_connection_key",
        [](int n_codes, bool diagonal) { return key_tuple(undirected_connection_key(n_codes, diagonal)); },
        "n_codes"_a, "diagonal"_a = false,
        "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
        "with diagonal A & A, A & B, B & B, ...");
}

void bind_directed_connection_key(nb::module_& m) {
    m.def(
        "directed_connection_key", [](int n_codes) { return key_tuple(directed_connection_key(n_codes)); },
        "n_codes"_a, "(from, to) of the ordered columns: column j*n+i is ground i -> response j.");
}

void bind_accumulate_stanza(nb::module_& m) {
    m.def(
        "accumulate_stanza",
        [](const MatrixArg& codes, int window_back, int window_forward, bool binary, bool ordered) {
            // Line by line, read in place: each line's codes are contiguous, as the
            // accumulation reads them, and the call holds the array throughout.
            const arma::mat lines = transposed_view_of_array(codes);
            // One row per line (lines.n_cols, because the view is codes x lines) and one column
            // per connection; row-major, each line's weights sit together in the buffer.
            RowMajorResult line_weights(lines.n_cols, stanza_column_count(lines.n_rows, ordered));
            accumulate_stanza_by_line(lines, window_back, window_forward, binary, ordered, line_weights.data());
            // The capsule owns the buffer from its allocation on, so if the accumulation throws,
            // the memory is freed with it.
            return line_weights.to_array();
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows \xC3\x97 choose_two(n_codes)).\n"
        "ordered=True: directed \xE2\x80\x94 focal row as response, prior window rows as ground,\n"
        "returns (n_rows \xC3\x97 n_codes\xC2\xB2). window_forward is ignored when ordered=True.");
}

}  // namespace derovid::bindings
