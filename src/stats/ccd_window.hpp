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

// The sums the lag statistics are made of, for the lags L = 0 .. n. Sums over
// disjoint batches of conversations add up to the sums over all of them.
struct WindowScanSums {
    // Slice L: sum over the contributing conversations of the d x d centred
    // cross-products between the codes of line t and line t + L.
    arma::cube cross_products;
    // Sum of m_L * var_earlier * var_later (the blocks' total sample variances).
    arma::vec variance;
    // Sum of the line-pair counts m_L.
    arma::vec pairs;
};

// The sums for the lags L = 0..max(max_window, 0) over the conversations with
// at least `min_overlap` line pairs at L. Each conversation comes with its
// lines as columns (codes x lines: the memory of a C-ordered lines x codes
// array). d is the code count of the first conversation with codes; without
// one, the sums are d = 0 (0 x 0 slices) and all zero. Each conversation is
// centred at its code means first, so that a constant offset does not cancel
// away the digits that matter. Throws std::logic_error when a contributing
// conversation has another code count, and std::out_of_range when one would
// contribute without a line pair (min_overlap <= 0), as a lag-by-lag scan
// meets them. With threads > 1 the conversations are scanned on that many
// threads (run_pieces) and the sums are bit for bit the serial ones.
WindowScanSums window_scan_sums(const std::vector<arma::mat>& lines_by_conversation, int max_window,
                                int min_overlap, unsigned threads = 1);

// The lag statistics and the chosen window from summed sums: at each lag with
// pairs N > 0, the pooled cross-covariance E / N, its Frobenius norm, the
// squared norm less V / N^2 (its expectation for unrelated lines) and N. The
// peak is the largest positive signed value at a lag >= 1; the window is the
// first lag from the peak on where that value has halved. Throws
// std::invalid_argument when the slices are not square or the lag counts
// differ.
CcdWindowResult window_from_sums(const arma::cube& cross_products, const arma::vec& variance,
                                 const arma::vec& pairs);

// window_from_sums of window_scan_sums.
CcdWindowResult ccd_window(const std::vector<arma::mat>& lines_by_conversation, int max_window, int min_overlap);

}  // namespace derovid
