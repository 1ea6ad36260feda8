// Stanza-window accumulation: coded lines to line weights.
#pragma once

#include <armadillo>

namespace derovid {

// Largest 32-bit int: as window_back, the window reaches row 0; as
// window_forward, the last row.
constexpr int kWholeHistory = 2147483647;

// Line weights of `codes` (lines x codes): one row per line, in the undirected
// layout (ordered == false) or the directed layout (ordered == true). Throws
// std::invalid_argument for a negative window_back, or a negative
// window_forward in the undirected mode.
arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary,
                            bool ordered);

}  // namespace derovid
