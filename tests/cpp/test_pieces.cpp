// Independent pieces of work on a few threads.
#include <doctest/doctest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pieces.hpp"

using namespace derovid;

TEST_CASE("every piece runs once, whatever the number of threads") {
    for (unsigned threads : {0u, 1u, 2u, 4u, 64u}) {
        for (std::size_t n_pieces : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(n_pieces);
            run_pieces(n_pieces, threads, [&](std::size_t k) { runs[k].fetch_add(1); });
            for (std::size_t k = 0; k < n_pieces; ++k)
                CHECK(runs[k].load() == 1);
        }
    }
}

TEST_CASE("the failure of the lowest failing piece is the one rethrown") {
    for (unsigned threads : {1u, 2u, 4u}) {
        std::atomic<std::size_t> started{0};
        // Pieces 3 and 5 fail; on one thread 5 is never reached.
        auto work = [&](std::size_t k) {
            started.fetch_add(1);
            if (k == 3 || k == 5)
                throw std::runtime_error("piece " + std::to_string(k));
        };
        CHECK_THROWS_WITH_AS(run_pieces(10000, threads, work), "piece 3", std::runtime_error);
        // The pieces not yet taken when a piece failed are not started.
        CHECK(started.load() < 10000);
    }
}
