/*
 * Checks a batch of conversations laid out one after another by start offsets, runs
 * accumulate_stanza_by_line once on an empty matrix so its window checks throw before anything is
 * written, then accumulates each conversation on run_pieces into its own block of rows of out.
 */
#include "accumulate/stanza_batch.hpp"

#include <stdexcept>
#include <string>

#include "accumulate/stanza.hpp"
#include "common/pieces.hpp"

namespace derovid {

void accumulate_stanza_batch(const arma::mat& lines, const int64_t* starts, std::size_t n_conversations,
                             int window_back, int window_forward, bool binary, bool ordered, double* out,
                             unsigned threads) {
    const int64_t n_lines = static_cast<int64_t>(lines.n_cols);
    // With no conversations starts is never read and lines must be empty; otherwise starts holds
    // n_conversations + 1 offsets, for example {0, 3, 7} for two conversations over 7 lines.
    if (n_conversations == 0 ? n_lines != 0 : starts[0] != 0 || starts[n_conversations] != n_lines)
        throw std::invalid_argument("accumulate_stanza_batch: the starts must run from 0 to the " +
                                    std::to_string(n_lines) + " lines");
    for (std::size_t c = 0; c < n_conversations; ++c)
        if (starts[c + 1] < starts[c])
            throw std::invalid_argument("accumulate_stanza_batch: starts[" + std::to_string(c + 1) +
                                        "] is before starts[" + std::to_string(c) + "]");
    // The window's checks, made once before any conversation writes.
    accumulate_stanza_by_line(arma::mat(lines.n_rows, 0), window_back, window_forward, binary, ordered, out);
    const arma::uword n_columns = stanza_column_count(lines.n_rows, ordered);
    run_pieces(n_conversations, threads, [&](std::size_t c) {
        const arma::uword first = static_cast<arma::uword>(starts[c]);
        // This is never negative, since the loop above rejects starts that go back; empty
        // conversations write nothing.
        const arma::uword count = static_cast<arma::uword>(starts[c + 1]) - first;
        if (count == 0)
            return;
        // The conversation's lines in place: read only.
        const arma::mat conversation(const_cast<double*>(lines.colptr(first)), lines.n_rows, count, false, true);
        // The conversation's rows begin at its first line: with 6 columns and starts[c] = 3, they
        // start at out + 18.
        accumulate_stanza_by_line(conversation, window_back, window_forward, binary, ordered,
                                  out + first * n_columns);
    });
}

}  // namespace derovid
