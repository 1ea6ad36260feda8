#pragma once
// Rows of line weights added up by unit.
#include <cstddef>
#include <cstdint>

namespace derovid {

// Adds row i of `weights` (n_rows x n_cols, row by row) into row unit[i] of
// `sums` (n_units x n_cols, row by row), taking the rows in order: each
// unit's sum is ((0 + w_a) + w_b) + ... over its rows a < b < ..., the sums a
// product with a units x lines indicator gives. With threads > 1 the columns
// are shared out among that many threads, each adding its own columns in the
// same order: the same sums bit for bit. Throws std::invalid_argument, before
// adding anything, when a unit number is outside 0 ... n_units - 1.
void add_rows_by_unit(const double* weights, std::size_t n_rows, std::size_t n_cols, const int64_t* unit,
                      double* sums, std::size_t n_units, unsigned threads = 1);

}  // namespace derovid
