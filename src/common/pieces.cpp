/*
 * Runs numbered pieces on short-lived helper threads plus the caller. A shared atomic counter
 * hands out indices. A failure flag stops further taking, and a mutex guards the kept exception,
 * which is rethrown after every helper joins.
 */
#include "common/pieces.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace derovid {

void run_pieces(std::size_t n_pieces, unsigned threads, const std::function<void(std::size_t)>& work) {
    // Clamped to 1 ... n_pieces: threads = 8 with 3 pieces starts 3. Zero pieces take the
    // sequential path, which calls nothing.
    const std::size_t n_threads = std::min<std::size_t>(std::max(threads, 1u), n_pieces);
    if (n_threads <= 1) {
        for (std::size_t k = 0; k < n_pieces; ++k)
            work(k);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::size_t failed_piece = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;
    auto take_pieces = [&] {
        // After a failure no new piece starts, but pieces already running finish.
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t k = next.fetch_add(1);
            if (k >= n_pieces)
                return;
            try {
                work(k);
            } catch (...) {
                const std::lock_guard<std::mutex> held(failure_lock);
                // Keeping the lowest failing index, not the earliest in time, makes the rethrown
                // exception less dependent on scheduling.
                if (k < failed_piece) {
                    failed_piece = k;
                    failure = std::current_exception();
                }
                failed.store(true);
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(n_threads - 1);
    try {
        for (std::size_t t = 1; t < n_threads; ++t)
            helpers.emplace_back(take_pieces);
    } catch (...) {
        // A thread that cannot start leaves its share to the others.
    }
    // The caller takes pieces too, so all get done even if no helper started.
    take_pieces();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace derovid
