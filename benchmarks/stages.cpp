// Stage timings of the module's node positions and accumulation, for the
// profiles in benchmarks/README.md. Build and run from the repository root
// after ./dev setup:
//
//   g++ -O3 -std=c++17 -DARMA_DONT_USE_WRAPPER -DARMA_USE_BLAS -DARMA_USE_LAPACK \
//       -include src/common/matrix_memory.hpp -Isrc benchmarks/stages.cpp build/cp*/libderovid_core.a \
//       /usr/lib/x86_64-linux-gnu/openblas-serial/libopenblas.so \
//       -Wl,-rpath,/usr/lib/x86_64-linux-gnu/openblas-serial -o build/stages && build/stages
//
// (Code that uses Armadillo together with the core must take its matrix
// memory from the same allocator: hence the included header.)
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "accumulate/stanza.hpp"
#include "common/finite.hpp"
#include "network/node_positions.hpp"
#include "network/node_weights.hpp"

namespace {

// Best of `reps` runs, in microseconds.
template <class F>
double best_us(F&& f, int reps = 51) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Fresh memory on huge pages, as the module allocates results from 2 MiB on:
// mapped anew each time, so that its first touch costs what it costs a result.
class FreshBuffer {
public:
    explicit FreshBuffer(size_t bytes) : length_(((bytes >> 21) + 2) << 21) {
        base_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED)
            std::abort();
        const auto aligned = (reinterpret_cast<std::uintptr_t>(base_) + (1u << 21) - 1) & ~std::uintptr_t{(1u << 21) - 1};
        data_ = reinterpret_cast<double*>(aligned);
        madvise(data_, length_ - (1u << 21), MADV_HUGEPAGE);
    }
    ~FreshBuffer() {
        asm volatile("" : : "r"(data_) : "memory");  // the writes count
        munmap(base_, length_);
    }
    double* data() { return data_; }

private:
    size_t length_;
    void* base_;
    double* data_;
};

}  // namespace

int main() {
    arma::arma_rng::set_seed(1);
    const arma::mat lines = arma::floor(arma::randu<arma::mat>(45, 5000) * 6);
    const arma::mat points = arma::randn<arma::mat>(45, 5000);
    const arma::mat weights = derovid::node_weights_by_unit(lines);
    const arma::mat nodes = arma::randn<arma::mat>(10, 20);
    std::printf("node_positions, 5,000 units x 45 connections, 20 of 45 dimensions (best of 51, us)\n");
    std::printf("  whole core fit                 %8.0f\n",
                best_us([&] { auto fit = derovid::node_positions_by_unit(lines, points, 20); }));
    std::printf("  finiteness of both arguments   %8.0f\n", best_us([&] {
                    volatile bool ok = derovid::all_finite(lines.memptr(), lines.n_elem) &&
                                       derovid::all_finite(points.memptr(), points.n_elem);
                }));
    std::printf("  node weights                   %8.0f\n",
                best_us([&] { auto w = derovid::node_weights_by_unit(lines); }));
    std::printf("  W^T W                          %8.0f\n", best_us([&] { arma::mat g = weights * weights.t(); }));
    std::printf("  W^T points[:, :20]             %8.0f\n",
                best_us([&] { arma::mat r = weights * points.head_rows(20).t(); }));
    std::printf("  centroids W nodes              %8.0f\n", best_us([&] { arma::mat c = nodes.t() * weights; }));
    std::printf("  points copy into a fresh result %7.0f\n", best_us([&] {
                    FreshBuffer out(points.n_elem * sizeof(double));
                    std::memcpy(out.data(), points.memptr(), points.n_elem * sizeof(double));
                }));

    const arma::mat codes = arma::conv_to<arma::mat>::from(arma::randu<arma::mat>(8, 200000) < 0.25);
    std::printf("accumulate_stanza, 200,000 lines x 8 codes, window 4 (best of 9, ms)\n");
    for (const bool ordered : {false, true}) {
        const size_t n = codes.n_cols * derovid::stanza_column_count(codes.n_rows, ordered);
        FreshBuffer warm(n * sizeof(double));
        std::memset(warm.data(), 0, n * sizeof(double));
        const double in_place =
            best_us([&] { derovid::accumulate_stanza_by_line(codes, 4, 0, true, ordered, warm.data()); }, 9);
        const double fresh = best_us([&] {
            FreshBuffer out(n * sizeof(double));
            derovid::accumulate_stanza_by_line(codes, 4, 0, true, ordered, out.data());
        }, 9);
        const double fill = best_us([&] {
            FreshBuffer out(n * sizeof(double));
            std::memset(out.data(), 1, n * sizeof(double));
        }, 9);
        std::printf("  %-10s into a written buffer %6.1f, into a fresh one %6.1f; memset of a fresh one %6.1f\n",
                    ordered ? "directed" : "undirected", in_place / 1e3, fresh / 1e3, fill / 1e3);
    }
}
