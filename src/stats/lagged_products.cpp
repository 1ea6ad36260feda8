#include "stats/lagged_products.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace derovid {

namespace {

// Vectors of 2, 4 and 8 doubles (the compiler's generic vector extension):
// whatever the instruction set, operations on them compile to the widest
// registers it has.
typedef double Doubles2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Doubles8 __attribute__((vector_size(8 * sizeof(double))));

// Every kernel's tile width (vectors per tile times doubles per vector)
// divides this, so one padding of the output fits them all.
constexpr size_t kWidestTile = 24;
// Lines taken per pass over the tiles: for a few dozen codes they stay in the
// second-level cache while every tile runs over them.
constexpr size_t kLinesPerPass = 2048;
constexpr size_t kCacheLineDoubles = 64 / sizeof(double);

// The centred lines one after the other (line q at q * n_codes), followed by
// zeros, and the n_codes x width output, row-major. Output column k of row i
// sums lines[q * n_codes + i] * lines[q * n_codes + k] over q: for k = L * d + j
// that is code i of line q times code j of line q + L.
struct Problem {
    const double* lines;
    size_t n_codes;
    size_t n_lines;
    size_t width;
    double* out;
};

// Adds the sums over lines [first, end) of a Rows x (Vectors * lanes) tile of
// the output at (row, col), the tile held in registers throughout.
template <typename V, int Rows, int Vectors>
__attribute__((always_inline)) inline void add_tile(const Problem& p, size_t first, size_t end, size_t row,
                                                     size_t col) {
    constexpr size_t lanes = sizeof(V) / sizeof(double);
    V sums[Rows][Vectors] = {};
    const double* earlier = p.lines + first * p.n_codes + row;
    const double* later = p.lines + first * p.n_codes + col;
    for (size_t q = first; q < end; ++q, earlier += p.n_codes, later += p.n_codes) {
        V run[Vectors];
        for (int c = 0; c < Vectors; ++c)
            std::memcpy(&run[c], later + c * lanes, sizeof(V));
        for (int r = 0; r < Rows; ++r) {
            const double code = earlier[r];
            for (int c = 0; c < Vectors; ++c)
                sums[r][c] += code * run[c];
        }
    }
    for (int r = 0; r < Rows; ++r) {
        double* out = p.out + (row + r) * p.width + col;
        for (int c = 0; c < Vectors; ++c) {
            V total;
            std::memcpy(&total, out + c * lanes, sizeof(V));
            total += sums[r][c];
            std::memcpy(out + c * lanes, &total, sizeof(V));
        }
    }
}

// Rows are covered by tiles of MaxRows, then 4, 2 and 1 rows, so no tile
// reads past the codes of a line.
template <typename V, int MaxRows, int Vectors>
__attribute__((always_inline)) inline void add_all_tiles(const Problem& p) {
    constexpr size_t tile_width = Vectors * (sizeof(V) / sizeof(double));
    static_assert(kWidestTile % tile_width == 0, "the output padding must fit the tile width");
    for (size_t first = 0; first < p.n_lines; first += kLinesPerPass) {
        const size_t end = std::min(first + kLinesPerPass, p.n_lines);
        for (size_t col = 0; col < p.width; col += tile_width) {
            size_t row = 0;
            for (; row + MaxRows <= p.n_codes; row += MaxRows)
                add_tile<V, MaxRows, Vectors>(p, first, end, row, col);
            if constexpr (MaxRows > 4) {
                if (p.n_codes - row >= 4) {
                    add_tile<V, 4, Vectors>(p, first, end, row, col);
                    row += 4;
                }
            }
            if (p.n_codes - row >= 2) {
                add_tile<V, 2, Vectors>(p, first, end, row, col);
                row += 2;
            }
            if (p.n_codes - row >= 1)
                add_tile<V, 1, Vectors>(p, first, end, row, col);
        }
    }
}

// One kernel per instruction set, chosen once at run time: the module is
// built for the baseline x86-64 and runs on whatever the machine has. Tile
// sizes fill the register file: 8 x 3 vectors of the 32 AVX-512 registers,
// 4 x 3 of the 16 AVX2 or SSE2 ones.
using Kernel = void (*)(const Problem&);

void baseline_kernel(const Problem& p) { add_all_tiles<Doubles2, 4, 3>(p); }

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) void avx2_kernel(const Problem& p) { add_all_tiles<Doubles4, 4, 3>(p); }

__attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma"))) void avx512_kernel(const Problem& p) {
    add_all_tiles<Doubles8, 8, 3>(p);
}
#endif

Kernel best_kernel() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq"))
        return avx512_kernel;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return avx2_kernel;
#endif
    return baseline_kernel;
}

}  // namespace

arma::mat lagged_products(const arma::mat& lines, const arma::vec& centre, arma::uword n_lags) {
    const size_t n_lines = lines.n_cols;
    const size_t n_codes = lines.n_rows;
    const size_t n_columns = n_codes * n_lags;
    if (centre.n_elem != n_codes)
        throw std::invalid_argument("lagged_products: centre must have one value per code");
    arma::mat products(n_codes, n_columns, arma::fill::zeros);
    if (n_lines == 0 || n_columns == 0)
        return products;

    // The last line's run reaches `width` values past its start: the lines
    // are followed by enough zero lines (at least n_lags - 1 of them, so that
    // no lag reads past its conversation).
    const size_t width = (n_columns + kWidestTile - 1) / kWidestTile * kWidestTile;
    const size_t length = std::max(n_lines * n_codes, (n_lines - 1) * n_codes + width);
    // Starting on a cache line, runs of whole cache lines load in one piece.
    arma::vec storage(length + kCacheLineDoubles, arma::fill::zeros);
    double* centred = storage.memptr();
    centred += (kCacheLineDoubles - reinterpret_cast<std::uintptr_t>(centred) / sizeof(double) % kCacheLineDoubles) %
               kCacheLineDoubles;
    const double* centre_values = centre.memptr();
    for (size_t q = 0; q < n_lines; ++q) {
        const double* line = lines.colptr(q);
        double* centred_line = centred + q * n_codes;
        for (size_t i = 0; i < n_codes; ++i)
            centred_line[i] = line[i] - centre_values[i];
    }
    arma::vec out(n_codes * width, arma::fill::zeros);
    static const Kernel kernel = best_kernel();
    kernel({centred, n_codes, n_lines, width, out.memptr()});

    for (size_t k = 0; k < n_columns; ++k)
        for (size_t i = 0; i < n_codes; ++i)
            products(i, k) = out[i * width + k];
    return products;
}

}  // namespace derovid
