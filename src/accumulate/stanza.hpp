// Stanza-window accumulation: coded lines to line weights.
#pragma once

#include <armadillo>

namespace derovid {

// Largest 32-bit int: as window_back, the window reaches row 0; as
// window_forward, the last row.
constexpr int kWholeHistory = 2147483647;

// Connection columns of the result: n(n-1)/2 undirected, n^2 directed.
arma::uword stanza_column_count(arma::uword n_codes, bool ordered);

// Line weights of the coded lines in `lines` (codes x lines: column i is line
// i, the transpose of the lines x codes table), one row per line, in the
// undirected layout (ordered == false) or the directed layout (ordered ==
// true), written row-major into `out`, which holds lines.n_cols *
// stanza_column_count(lines.n_rows, ordered) doubles; every element is
// written. Throws std::invalid_argument for a negative window_back, or a
// negative window_forward in the undirected mode, before writing anything.
void accumulate_stanza_by_line(const arma::mat& lines, int window_back, int window_forward, bool binary,
                               bool ordered, double* out);

}  // namespace derovid
