// derovid._kernels: core routines the derovid package calls beside the
// public module's functions, converted by the same rules.
#include <cstring>
#include <stdexcept>

#include "bindings/conversations.hpp"
#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "stats/ccd_window.hpp"

namespace derovid::bindings {

namespace {

using namespace nb::literals;

using CubeArg = ArrayArg<3>;
using CubeResult = nb::ndarray<nb::numpy, double, nb::ndim<3>>;

// Slice L of the cube as element [L] of an n_slices x rows x cols array.
CubeResult array_from_cube(const arma::cube& cube) {
    const size_t n_slices = cube.n_slices, n_rows = cube.n_rows, n_cols = cube.n_cols;
    ResultMemory memory(cube.n_elem, sizeof(double));
    double* buffer = static_cast<double*>(memory.data());
    for (size_t s = 0; s < n_slices; ++s)
        for (size_t i = 0; i < n_rows; ++i)
            for (size_t j = 0; j < n_cols; ++j)
                buffer[(s * n_rows + i) * n_cols + j] = cube(i, j, s);
    return CubeResult(buffer, {n_slices, n_rows, n_cols}, memory.owner());
}

// Element [L, i, j] of the argument as element (i, j) of slice L.
arma::cube cube_from_array(const CubeArg& array) {
    const auto& view = array.view;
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
    record["cross_products"] = array_from_cube(sums.cross_products);
    record["variance"] = array_from_column(sums.variance);
    record["pairs"] = array_from_column(sums.pairs);
    return record;
}

}  // namespace

}  // namespace derovid::bindings

NB_MODULE(_kernels, m) {
    using namespace derovid;
    using namespace derovid::bindings;
    m.doc() = "derovid._kernels \xE2\x80\x94 private kernels of the derovid package";

    m.def(
        "window_scan_sums",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            const ConversationList converted = conversations_from_list(conversations);
            return window_scan_sums_record(window_scan_sums(converted.lines, max_window, min_overlap));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10,
        "The sums behind ccd_window's lag statistics for a batch of conversations.\n"
        "\n"
        "Returns a dict: cross_products (n_lags x d x d), variance (n_lags) and\n"
        "pairs (n_lags), n_lags = max(max_window, 0) + 1 and d the column count of\n"
        "the first conversation with columns. Sums of disjoint batches add up\n"
        "element by element to the sums of all their conversations; a batch\n"
        "without a conversation with columns has d = 0 and zero sums, and is left\n"
        "out of the addition. window_from_sums turns the total into ccd_window's\n"
        "result.");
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
}
