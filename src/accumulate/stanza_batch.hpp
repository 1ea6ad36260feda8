// The stanza accumulation of a batch of conversations on a few threads.
#pragma once

#include <armadillo>
#include <cstddef>
#include <cstdint>

namespace derovid {

// Line weights of a batch of conversations held one after the other in
// `lines` (codes x lines, as accumulate_stanza_by_line takes them):
// conversation c is lines starts[c] ... starts[c + 1] - 1, for c = 0 ...
// n_conversations - 1. Each conversation is accumulated on its own by
// accumulate_stanza_by_line into its own rows of `out` (lines.n_cols rows of
// stanza_column_count columns, row-major), on up to `threads` threads, so
// the weights are bit for bit those of one call per conversation. Throws
// std::invalid_argument, before writing anything, when the starts do not run
// from 0 to lines.n_cols without going back, or for a window
// accumulate_stanza_by_line refuses.
void accumulate_stanza_batch(const arma::mat& lines, const int64_t* starts, std::size_t n_conversations,
                             int window_back, int window_forward, bool binary, bool ordered, double* out,
                             unsigned threads);

}  // namespace derovid
