/*
 * Adds each row-major weight row into the sum row of its unit, splitting the columns among
 * threads.
 */
#include "accumulate/unit_sums.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/pieces.hpp"

namespace derovid {

void add_rows_by_unit(const double* weights, std::size_t n_rows, std::size_t n_cols, const int64_t* unit,
                      double* sums, std::size_t n_units, unsigned threads) {
    // Every unit is checked before any sum is touched.
    for (std::size_t i = 0; i < n_rows; ++i)
        if (unit[i] < 0 || static_cast<uint64_t>(unit[i]) >= n_units)
            throw std::invalid_argument("sums_by_unit: unit[" + std::to_string(i) + "] = " + std::to_string(unit[i]) +
                                        " is not below the " + std::to_string(n_units) + " units");
    // Splitting by columns means no two pieces write the same sum element; there is always at
    // least one piece, even for zero threads or columns.
    const std::size_t n_pieces = std::max<std::size_t>(1, std::min<std::size_t>(threads, n_cols));
    run_pieces(n_pieces, threads, [&](std::size_t piece) {
        // With 10 columns and 3 pieces, the ranges are [0,3), [3,6) and [6,10).
        const std::size_t first = n_cols * piece / n_pieces, end = n_cols * (piece + 1) / n_pieces;
        for (std::size_t i = 0; i < n_rows; ++i) {
            const double* row = weights + i * n_cols;
            double* sum = sums + static_cast<std::size_t>(unit[i]) * n_cols;
            for (std::size_t j = first; j < end; ++j)
                sum[j] += row[j];
        }
    });
}

}  // namespace derovid
