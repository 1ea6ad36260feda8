#include "network/node_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/transpose.hpp"

#include "common/memory.hpp"

namespace derovid {

namespace {

// Rows with a smaller total are scaled up by 1/floor rather than normalised.
constexpr double norm_floor = 0.0001;

void require_self_weight(double self_weight, const char* routine) {
    if (!std::isfinite(self_weight) || self_weight < 0.0)
        throw std::invalid_argument(std::string(routine) + ": self_weight must be finite and >= 0");
}

std::string column_count_message(const char* routine, arma::uword n_columns, const char* expected) {
    return std::string(routine) + ": line_weights has " + std::to_string(n_columns) + " columns, which is not " +
           expected + " for any n_codes";
}

// Adds each unit's line weights to the node weights of the two codes that
// each connection joins (times `share`), a self-connection once (times
// self_weight), then divides the unit's node weights by the larger of their
// L1 norm and the floor. Every node weight receives its terms in connection
// order, and the norm sums the codes in order.
template <arma::uword Units>
void credit_units(const arma::mat& lines_by_unit, const ConnectionKey& key, double share, double self_weight,
                  arma::uword first_unit, arma::mat& weights) {
    const arma::uword n_codes = weights.n_rows;
    const arma::uword n_columns = key.from.n_elem;
    const arma::uword* from = key.from.memptr();
    const arma::uword* to = key.to.memptr();
    const double* values[Units];
    double* unit_weights[Units];
    for (arma::uword u = 0; u < Units; ++u) {
        values[u] = lines_by_unit.colptr(first_unit + u);
        unit_weights[u] = weights.colptr(first_unit + u);
    }
    // The units' sums are independent: interleaving them keeps the adder busy
    // while each one waits for its previous term.
    for (arma::uword k = 0; k < n_columns; ++k) {
        if (from[k] == to[k]) {
            for (arma::uword u = 0; u < Units; ++u)
                unit_weights[u][from[k]] += self_weight * values[u][k];
        } else {
            for (arma::uword u = 0; u < Units; ++u) {
                const double credit = share * values[u][k];
                unit_weights[u][from[k]] += credit;
                unit_weights[u][to[k]] += credit;
            }
        }
    }
    for (arma::uword u = 0; u < Units; ++u) {
        double total = 0.0;
        for (arma::uword code = 0; code < n_codes; ++code)
            total += std::abs(unit_weights[u][code]);
        const double divisor = std::max(total, norm_floor);
        for (arma::uword code = 0; code < n_codes; ++code)
            unit_weights[u][code] /= divisor;
    }
}

arma::mat credit_connections(const arma::mat& lines_by_unit, const ConnectionKey& key, arma::uword n_codes,
                             double share, double self_weight) {
    const arma::uword n_units = lines_by_unit.n_cols;
    arma::mat weights(n_codes, n_units, arma::fill::zeros);
    // Columns of an empty matrix have no memory to point at; without line
    // weights every node weight stays zero.
    if (weights.n_elem == 0 || lines_by_unit.n_elem == 0)
        return weights;
    constexpr arma::uword kBlock = 4;
    arma::uword unit = 0;
    for (; unit + kBlock <= n_units; unit += kBlock)
        credit_units<kBlock>(lines_by_unit, key, share, self_weight, unit, weights);
    for (; unit < n_units; ++unit)
        credit_units<1>(lines_by_unit, key, share, self_weight, unit, weights);
    return weights;
}

}  // namespace

arma::mat node_weights_by_unit(const arma::mat& lines_by_unit) {
    const arma::uword n_columns = lines_by_unit.n_rows;
    const double root = std::ceil(std::sqrt(2.0 * static_cast<double>(n_columns)));
    const auto n_codes = static_cast<arma::uword>(root * root - 2.0 * static_cast<double>(n_columns));
    if (n_codes * (n_codes == 0 ? 0 : n_codes - 1) / 2 != n_columns)
        throw std::invalid_argument(column_count_message("node_weights", n_columns, "choose(n_codes, 2)"));
    return credit_connections(lines_by_unit, undirected_connection_key(static_cast<int>(n_codes), false), n_codes,
                              0.5, 0.0);
}

arma::mat directed_node_weights_by_unit(const arma::mat& lines_by_unit, double self_weight) {
    require_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_columns = lines_by_unit.n_rows;
    const auto n_codes = static_cast<arma::uword>(std::ceil(std::sqrt(static_cast<double>(n_columns))));
    if (n_codes * n_codes != n_columns)
        throw std::invalid_argument(
            column_count_message("directed_node_weights", n_columns, "n_codes\xC2\xB2"));
    return credit_connections(lines_by_unit, directed_connection_key(static_cast<int>(n_codes)), n_codes, 1.0,
                              self_weight);
}

arma::mat node_weights_by_key_by_unit(const arma::mat& lines_by_unit, const ConnectionKey& key, int n_codes,
                                      double self_weight) {
    const arma::uword n_columns = lines_by_unit.n_rows;
    if (key.from.n_elem != n_columns || key.to.n_elem != n_columns)
        throw std::invalid_argument("node_weights_by_key: the key has " + std::to_string(key.from.n_elem) +
                                    " columns; line_weights has " + std::to_string(n_columns));
    const auto code_count = static_cast<arma::uword>(n_codes);
    if (n_codes < 1 || (n_columns > 0 && (key.from.max() >= code_count || key.to.max() >= code_count)))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    require_self_weight(self_weight, "node_weights_by_key");
    // n_codes is the caller's: the weights and their copy for the caller.
    require_memory(lines_by_unit.n_cols, 2 * sizeof(double) * code_count);
    return credit_connections(lines_by_unit, key, code_count, 1.0, self_weight);
}

arma::mat node_weights(const arma::mat& line_weights) {
    return transposed(node_weights_by_unit(transposed(line_weights)));
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    return transposed(directed_node_weights_by_unit(transposed(line_weights), self_weight));
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int n_codes,
                              double self_weight) {
    return transposed(node_weights_by_key_by_unit(transposed(line_weights), key, n_codes, self_weight));
}

}  // namespace derovid
