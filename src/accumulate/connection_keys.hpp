// Connection-column layouts of line weights and the keys that name them.
//
// Undirected: pair (a, b), a < b, in column b(b-1)/2 + a (with the diagonal,
// a <= b in column b(b+1)/2 + a). Directed: column j*n + i is ground i ->
// response j.
#pragma once

#include <armadillo>
#include <vector>

namespace derovid {

struct ConnectionKey {
    arma::uvec from;
    arma::uvec to;
};

// Key of the undirected layout for n_codes codes; throws std::invalid_argument
// for a negative n_codes.
ConnectionKey undirected_connection_key(int n_codes, bool diagonal);

// Key of the directed layout for n_codes codes; throws std::invalid_argument
// for a negative n_codes.
ConnectionKey directed_connection_key(int n_codes);

// A caller-supplied key; throws std::invalid_argument for lists of unequal
// length or a negative entry. Indices are not compared with any code count.
ConnectionKey key_from_lists(const std::vector<int>& from, const std::vector<int>& to);

}  // namespace derovid
