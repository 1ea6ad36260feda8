// Independent pieces of work on a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace derovid {

// Calls work(k) once for every piece k = 0 ... n_pieces - 1, on at most
// `threads` threads, the calling one among them (threads <= 1: all on the
// calling thread, in order). The threads take the pieces in turn and live
// for this call only, so nothing outlives it and a fork never meets them.
// Each piece must write only what it alone owns; what the pieces make is
// then the same whatever the number of threads. When pieces throw, the
// pieces not yet taken are not started and the exception of the lowest
// such piece is rethrown here once every thread has stopped.
void run_pieces(std::size_t n_pieces, unsigned threads, const std::function<void(std::size_t)>& work);

}  // namespace derovid
