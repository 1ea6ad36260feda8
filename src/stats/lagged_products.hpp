// Lagged cross-products of the lines of one conversation, all lags at once.
#pragma once

#include <armadillo>

namespace derovid {

// For the conversation X with its T lines as columns (d codes x T lines),
// centred at `centre` (z_q = X.col(q) - centre), and the lags
// L = 0 .. n_lags - 1: the d x (d * n_lags) matrix P whose block L (columns
// L*d .. L*d + d - 1) is the sum over q < T - L of z_q z_{q+L}^T, that is
// P(i, L*d + j) sums code i of a line times code j of the line L later. Lags
// at or past T give zero blocks. `centre` must have d elements.
//
// The lags share one pass over the lines: a line's codes followed by the codes
// of the next n_lags - 1 lines form one contiguous run, so every lag comes out
// of the same register-blocked product.
arma::mat lagged_products(const arma::mat& lines, const arma::vec& centre, arma::uword n_lags);

}  // namespace derovid
