/*
 * Builds ConnectionKey vectors that name the codes at each end of every connection column, in the
 * undirected and directed layouts the header describes or from caller lists. The generated keys
 * fill their columns in layout order, so entry k of from and to describes column k.
 */
#include "accumulate/connection_keys.hpp"

#include <stdexcept>

#include "common/memory.hpp"
#include <string>

namespace derovid {

namespace {

void require_code_count(int n_codes, const char* routine) {
    if (n_codes < 0)
        throw std::invalid_argument(std::string(routine) + ": n_codes must be >= 0");
}

// Both key vectors, and the two arrays they become.
ConnectionKey allocate_key(arma::uword n_columns) {
    require_memory(n_columns, 4 * sizeof(arma::uword));
    return {arma::uvec(n_columns), arma::uvec(n_columns)};
}

}  // namespace

ConnectionKey undirected_connection_key(int n_codes, bool diagonal) {
    require_code_count(n_codes, "undirected_connection_key");
    const arma::uword n = static_cast<arma::uword>(n_codes);
    // For n = 4 this gives 10 columns with the diagonal and 6 without; the n == 0 case avoids n -
    // 1 wrapping around as an unsigned value.
    const arma::uword n_columns = diagonal ? n * (n + 1) / 2 : (n == 0 ? 0 : n * (n - 1) / 2);

    ConnectionKey key = allocate_key(n_columns);
    arma::uword column = 0;
    for (arma::uword larger = 0; larger < n; ++larger) {
        const arma::uword smaller_end = diagonal ? larger + 1 : larger;
        // Columns are filled in the order b(b-1)/2 + a: with n = 3 and no diagonal, (0,1), (0,2),
        // (1,2) land in columns 0, 1 and 2.
        for (arma::uword smaller = 0; smaller < smaller_end; ++smaller, ++column) {
            key.from[column] = smaller;
            key.to[column] = larger;
        }
    }
    return key;
}

ConnectionKey directed_connection_key(int n_codes) {
    require_code_count(n_codes, "directed_connection_key");
    const arma::uword n = static_cast<arma::uword>(n_codes);
    ConnectionKey key = allocate_key(n * n);
    for (arma::uword response = 0; response < n; ++response) {
        for (arma::uword ground = 0; ground < n; ++ground) {
            // With n = 3, ground 2 and response 1 give column 1*3 + 2 = 5.
            key.from[response * n + ground] = ground;
            key.to[response * n + ground] = response;
        }
    }
    return key;
}

ConnectionKey key_from_lists(const std::vector<int>& from, const std::vector<int>& to) {
    if (from.size() != to.size())
        throw std::invalid_argument("from and to must have the same length");
    ConnectionKey key{arma::uvec(from.size()), arma::uvec(to.size())};
    for (size_t k = 0; k < from.size(); ++k) {
        // The sign is checked before the cast, because a negative int would wrap to a huge index.
        if (from[k] < 0 || to[k] < 0)
            throw std::invalid_argument("key indices must be >= 0");
        key.from[k] = static_cast<arma::uword>(from[k]);
        key.to[k] = static_cast<arma::uword>(to[k]);
    }
    return key;
}

}  // namespace derovid
