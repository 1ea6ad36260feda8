// Lag scan over coded conversations that picks a window size.
#pragma once

#include <armadillo>
#include <vector>

namespace derovid {

struct CcdWindowResult {
    int window_size = 1;
    int peak_lag = 0;
    arma::vec lag;
    arma::vec frob;
    arma::vec frob_sq_unbiased;
    arma::vec frob_unbiased_signed;
    arma::vec total_weight;
};

// For each lag L = 0..max(max_window, 0): the pooled cross-covariance between
// the codes (columns) of line t and line t + L over the conversations with at
// least `min_overlap` line pairs at L, its Frobenius norm, the squared norm
// less its expectation for unrelated lines, and the pooled pair count. The
// peak is the largest positive signed value at a lag >= 1; the window is the
// first lag from the peak on where that value has halved. Throws
// std::logic_error when contributing conversations differ in column count and
// std::out_of_range when a conversation contributes with no line pair
// (min_overlap <= 0).
CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int max_window, int min_overlap);

}  // namespace derovid
