// Stanza-window accumulation: coded lines to line weights.
#pragma once

#include <armadillo>

namespace derovid {

// Largest 32-bit int: as window_back, the window reaches row 0; as
// window_forward, the last row.
constexpr int kWholeHistory = 2147483647;

// Connection columns of the result: n(n-1)/2 undirected, n^2 directed.
arma::uword stanza_column_count(arma::uword n_codes, bool ordered);

// Line weights of `codes` (lines x codes), one row per line, in the undirected
// layout (ordered == false) or the directed layout (ordered == true), written
// row-major into `out`, which holds codes.n_rows * stanza_column_count(...)
// doubles; every element is written. Throws std::invalid_argument for a
// negative window_back, or a negative window_forward in the undirected mode,
// before writing anything.
void accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary, bool ordered,
                       double* out);

// The same, returned as a lines x connections matrix.
arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary,
                            bool ordered);

}  // namespace derovid
