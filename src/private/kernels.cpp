// derovid._kernels: core routines the derovid package calls beside the
// public module's functions, converted by the same rules.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>

#include "bindings/conversations.hpp"
#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "accumulate/stanza.hpp"
#include "accumulate/stanza_batch.hpp"
#include "accumulate/unit_sums.hpp"
#include "common/csv_rows.hpp"
#include "common/csv_scan.hpp"
#include "common/memory.hpp"
#include "stats/ccd_window.hpp"

namespace derovid::bindings {

namespace {

using namespace nb::literals;

using CubeArg = ArrayArg<3>;
using CubeResult = nb::ndarray<nb::numpy, double, nb::ndim<3>>;

// Slice L of the cube as element [L] of an n_slices x rows x cols array.
CubeResult array_from_cube(const arma::cube& cube) {
    // The column-major cube is repacked row-major with slices outermost. Element (i, j) of slice s
    // goes to (s * n_rows + i) * n_cols + j, so for 2 x 3 slices, element (1, 2) of slice 1 lands
    // at 11.
    const size_t n_slices = cube.n_slices, n_rows = cube.n_rows, n_cols = cube.n_cols;
    ResultMemory memory(cube.n_elem, sizeof(double));
    double* buffer = static_cast<double*>(memory.data());
    for (size_t s = 0; s < n_slices; ++s)
        for (size_t i = 0; i < n_rows; ++i)
            for (size_t j = 0; j < n_cols; ++j)
                buffer[(s * n_rows + i) * n_cols + j] = cube(i, j, s);
    // The memory's owner is handed to the array, which ties the buffer's lifetime to the returned
    // array.
    return CubeResult(buffer, {n_slices, n_rows, n_cols}, memory.owner());
}

// Element [L, i, j] of the argument as element (i, j) of slice L.
arma::cube cube_from_array(const CubeArg& array) {
    const auto& view = array.view;
    // The argument is read as one block of n_slices * n_rows * n_cols doubles in the same
    // slice-outermost layout that array_from_cube writes, so the two functions invert each other.
    const size_t n_slices = view.shape(0), n_rows = view.shape(1), n_cols = view.shape(2);
    arma::vec values(n_slices * n_rows * n_cols);
    if (values.n_elem > 0)  // the buffer need not be aligned: copied bytewise
        std::memcpy(values.memptr(), view.data(), values.n_elem * sizeof(double));
    arma::cube cube(n_rows, n_cols, n_slices);
    for (size_t s = 0; s < n_slices; ++s)
        for (size_t i = 0; i < n_rows; ++i)
            for (size_t j = 0; j < n_cols; ++j)
                cube(i, j, s) = values[(s * n_rows + i) * n_cols + j];
    return cube;
}

nb::dict window_scan_sums_record(const WindowScanSums& sums) {
    nb::dict record;
    // The keys match window_from_sums' argument names, so the arrays summed over batches can be
    // passed back by name.
    record["cross_products"] = array_from_cube(sums.cross_products);
    record["variance"] = array_from_column(sums.variance);
    record["pairs"] = array_from_column(sums.pairs);
    return record;
}

using IntegerColumnArg = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using DoubleColumnArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The data of each column, after checking that it has a value for each of
// the first `rows` rows.
template <typename Column>
auto column_data(const std::vector<Column>& columns, size_t rows, const char* name) {
    // The element type follows each column's data() pointer, so this one template serves both the
    // int64 and the float64 columns.
    std::vector<decltype(columns.front().data())> data;
    for (size_t c = 0; c < columns.size(); ++c) {
        // Only a lower bound is checked: a column may be longer, and its extra rows are never
        // read.
        if (columns[c].shape(0) < rows)
            throw std::invalid_argument(std::string("csv_rows: ") + name + "[" + std::to_string(c) +
                                        "] has fewer rows than asked for");
        data.push_back(columns[c].data());
    }
    return data;
}

// The rows' bytes, after checking that every column has a value for each
// row asked for and that each text column's offsets stay within its bytes.
nb::bytes csv_rows(const std::vector<std::pair<IntegerColumnArg, nb::bytes>>& texts,
                   const std::vector<IntegerColumnArg>& integers, const std::vector<DoubleColumnArg>& doubles,
                   size_t first, size_t last) {
    // first equal to last is allowed and gives no rows.
    if (first > last)
        throw std::invalid_argument("csv_rows: first must not be after last");
    std::vector<TextColumn> text_columns;
    for (size_t c = 0; c < texts.size(); ++c) {
        const auto& [offsets, bytes] = texts[c];
        // Row r spans offsets at[r] to at[r + 1], so the offsets need one entry past the last row.
        if (offsets.shape(0) < last + 1)
            throw std::invalid_argument("csv_rows: texts[" + std::to_string(c) + "] has offsets for fewer rows than asked for");
        const int64_t* at = offsets.data();
        const int64_t size = static_cast<int64_t>(bytes.size());
        // Only rows first to last - 1 are checked. Offsets {0, 3, 2} fail at row 1, because 3 > 2.
        for (size_t row = first; row < last; ++row)
            if (at[row] < 0 || at[row] > at[row + 1] || at[row + 1] > size)
                throw std::invalid_argument("csv_rows: texts[" + std::to_string(c) + "] has offsets outside its bytes");
        // The column keeps raw pointers into the caller's offsets and bytes, and these arguments
        // are held for the whole call.
        text_columns.push_back({at, bytes.c_str()});
    }
    // Integer and double columns are indexed from row 0, so they need at least `last` values.
    const std::vector<const int64_t*> integer_columns = column_data(integers, last, "integers");
    const std::vector<const double*> double_columns = column_data(doubles, last, "doubles");
    std::string out;
    {
        // The lock is released only while the rows are formatted, which uses just the raw pointers
        // gathered above and the local string.
        nb::gil_scoped_release unlocked;
        append_csv_rows(out, text_columns, integer_columns, double_columns, first, last);
    }
    // The string's contents are copied into a new Python bytes object after the lock is back.
    return nb::bytes(out.data(), out.size());
}

using WeightsArg = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Per unit 0 ... n_units - 1, the sum of its rows of `weights` in row order.
MatrixResult sums_by_unit(const WeightsArg& weights, const IntegerColumnArg& unit, size_t n_units,
                          unsigned threads) {
    // The binding marks weights and unit noconvert, so they arrive as C-ordered float64 and int64
    // whose data pointers are walked directly.
    const size_t n_rows = weights.shape(0), n_cols = weights.shape(1);
    if (unit.shape(0) != n_rows)
        throw std::invalid_argument("sums_by_unit: unit has " + std::to_string(unit.shape(0)) +
                                    " rows, weights " + std::to_string(n_rows));
    require_memory(n_units, n_cols * sizeof(double));
    ResultMemory memory(n_units * n_cols, sizeof(double));
    double* sums = static_cast<double*>(memory.data());
    // add_rows_by_unit adds into the sums, so they start at zero, and a unit with no rows keeps a
    // zero row. memset is skipped for an empty result.
    if (n_units * n_cols > 0)
        std::memset(sums, 0, n_units * n_cols * sizeof(double));
    {
        nb::gil_scoped_release unlocked;
        add_rows_by_unit(weights.data(), n_rows, n_cols, unit.data(), sums, n_units, threads);
    }
    return MatrixResult(sums, {n_units, n_cols}, memory.owner());
}

nb::dict window_scan_sums_of_list(const nb::list& conversations, int max_window, int min_overlap,
                                  unsigned threads) {
    // The Python list is converted while the lock is held. Only the converted lines are read after
    // the lock is released.
    const ConversationList converted = conversations_from_list(conversations);
    WindowScanSums sums;
    {
        // The list's arrays are held by `converted` while the lines are read.
        nb::gil_scoped_release unlocked;
        sums = window_scan_sums(converted.lines, max_window, min_overlap, threads);
    }
    // The sums become Python objects only once the lock has been retaken at the end of the block
    // above.
    return window_scan_sums_record(sums);
}

MatrixResult accumulate_batch(const MatrixArg& codes, const IntegerColumnArg& starts, int window_back,
                              int window_forward, bool binary, bool ordered, unsigned threads) {
    // starts holds one more entry than there are conversations. An empty starts would make
    // starts.shape(0) - 1 wrap around as an unsigned count, so at least one entry is required.
    if (starts.shape(0) == 0)
        throw std::invalid_argument("accumulate_batch: starts must hold at least the end of the lines");
    // The lines of codes become the columns of `lines` and the codes its rows. So n_cols is the
    // result's row count and n_rows is the code count given to stanza_column_count.
    const arma::mat lines = transposed_view_of_array(codes);
    RowMajorResult line_weights(lines.n_cols, stanza_column_count(lines.n_rows, ordered));
    {
        nb::gil_scoped_release unlocked;
        // With starts {0, 3, 7} there are two conversations, rows 0 to 2 and rows 3 to 6, each
        // accumulated on its own into its rows of line_weights.
        accumulate_stanza_batch(lines, starts.data(), starts.shape(0) - 1, window_back, window_forward, binary,
                                ordered, line_weights.data(), threads);
    }
    return line_weights.to_array();
}

}  // namespace

}  // namespace derovid::bindings

NB_MODULE(_kernels, m) {
    using namespace derovid;
    using namespace derovid::bindings;
    m.doc() = "derovid._kernels \xE2\x80\x94 private kernels of the derovid package";

    m.def("window_scan_sums", &window_scan_sums_of_list, "conversations"_a, "max_window"_a = 20,
        "min_overlap"_a = 10, nb::kw_only(), "threads"_a = 1,
        "The sums behind ccd_window's lag statistics for a batch of conversations.\n"
        "\n"
        "Returns a dict: cross_products (n_lags x d x d), variance (n_lags) and\n"
        "pairs (n_lags), n_lags = max(max_window, 0) + 1 and d the column count of\n"
        "the first conversation with columns. Sums of disjoint batches add up\n"
        "element by element to the sums of all their conversations; a batch\n"
        "without a conversation with columns has d = 0 and zero sums, and is left\n"
        "out of the addition. window_from_sums turns the total into ccd_window's\n"
        "result. The conversations are scanned without the interpreter lock on up\n"
        "to `threads` threads; the sums are bit for bit the same for any number.");
    // Each array is converted to Armadillo form before window_from_sums runs, and the result is
    // packed the way ccd_window's result is.
    m.def(
        "window_from_sums",
        [](const CubeArg& cross_products, const ColumnArg& variance, const ColumnArg& pairs) {
            return ccd_window_record(
                window_from_sums(cube_from_array(cross_products), column_from_array(variance),
                                 column_from_array(pairs)));
        },
        "cross_products"_a, "variance"_a, "pairs"_a,
        "ccd_window's result (the same dict) from window_scan_sums' sums, added\n"
        "over batches.");
    // noconvert makes a call with another dtype or layout fail instead of being copied, which is
    // what lets sums_by_unit read the pointers as given.
    m.def("sums_by_unit", &sums_by_unit, "weights"_a.noconvert(), "unit"_a.noconvert(), "n_units"_a,
          nb::kw_only(), "threads"_a = 1,
          "Per unit 0 ... n_units - 1, the sum of its rows of weights (float64,\n"
          "rows x columns, C order), unit (int64) naming each row's unit: each\n"
          "unit's rows added in row order, from 0, the columns shared out among up\n"
          "to `threads` threads (the same sums for any number).");
    // Only starts is noconvert, so it must already be int64. codes goes through MatrixArg's own
    // handling.
    m.def("accumulate_batch", &accumulate_batch, "codes"_a, "starts"_a.noconvert(), nb::kw_only(),
          "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false, "threads"_a = 1,
          "accumulate_stanza's line weights for a batch of conversations, codes (lines\n"
          "x codes) holding them one after the other: conversation c is rows\n"
          "starts[c] ... starts[c + 1] - 1 (starts int64, from 0 to the lines). Each\n"
          "conversation is accumulated on its own, as accumulate_stanza accumulates\n"
          "it, without the interpreter lock on up to `threads` threads: the rows are\n"
          "bit for bit those of one accumulate_stanza call per conversation.");
    m.def(
        "after_last_row",
        [](const nb::bytes& data) {
            // The lock is released while the bytes are scanned. The bytes object stays alive as
            // the call's argument.
            nb::gil_scoped_release unlocked;
            return after_last_row(data.c_str(), data.size());
        },
        "data"_a,
        "The offset just after the last row end in data (CSV bytes read from the\n"
        "start of a row: ',' between fields, '\"' quoting, rows ended by \\n,\n"
        "\\r\\n or \\r outside quotes), or 0 when no row ends in it.");
    // All three column lists are noconvert, so csv_rows can read the offsets, int64 columns and
    // float64 columns through their raw pointers.
    m.def("csv_rows", &csv_rows, "texts"_a.noconvert(), "integers"_a.noconvert(), "doubles"_a.noconvert(),
          "first"_a, "last"_a,
          "Rows first ... last - 1 of a CSV table as bytes, formatted as Arrow's CSV\n"
          "writer formats them: the text columns (each a pair of int64 offsets, one\n"
          "more than the rows, and the UTF-8 bytes they index) quoted with quotes\n"
          "doubled, then the int64 columns, then the float64 columns (shortest\n"
          "round-trip digits, positional for decimal exponents -6 to 9), each row\n"
          "ended by a newline.");
}
