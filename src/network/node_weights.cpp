#include "network/node_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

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

// Adds each line-weight column to the node-weight columns of the two codes it
// joins (times `share`), a self-connection once (times self_weight), then
// normalises the rows. Whole columns keep the per-element order of the sums
// that a row-by-row walk would give.
arma::mat credit_connections(const arma::mat& line_weights, const ConnectionKey& key, arma::uword n_codes,
                             double share, double self_weight) {
    arma::mat weights(line_weights.n_rows, n_codes, arma::fill::zeros);
    if (weights.n_rows == 0)  // columns of an empty matrix have no memory to point at
        return weights;
    for (arma::uword k = 0; k < key.from.n_elem; ++k) {
        const arma::uword from = key.from[k];
        const arma::uword to = key.to[k];
        if (from == to) {
            weights.col(from) += self_weight * line_weights.col(k);
        } else {
            weights.col(from) += share * line_weights.col(k);
            weights.col(to) += share * line_weights.col(k);
        }
    }

    arma::vec divisors = arma::sum(arma::abs(weights), 1);
    for (double& divisor : divisors)
        divisor = std::max(divisor, norm_floor);
    weights.each_col() /= divisors;
    return weights;
}

}  // namespace

arma::mat node_weights(const arma::mat& line_weights) {
    const arma::uword n_columns = line_weights.n_cols;
    const double root = std::ceil(std::sqrt(2.0 * static_cast<double>(n_columns)));
    const auto n_codes = static_cast<arma::uword>(root * root - 2.0 * static_cast<double>(n_columns));
    if (n_codes * (n_codes == 0 ? 0 : n_codes - 1) / 2 != n_columns)
        throw std::invalid_argument(column_count_message("node_weights", n_columns, "choose(n_codes, 2)"));
    return credit_connections(line_weights, undirected_connection_key(static_cast<int>(n_codes), false), n_codes,
                              0.5, 0.0);
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    require_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_columns = line_weights.n_cols;
    const auto n_codes = static_cast<arma::uword>(std::ceil(std::sqrt(static_cast<double>(n_columns))));
    if (n_codes * n_codes != n_columns)
        throw std::invalid_argument(
            column_count_message("directed_node_weights", n_columns, "n_codes\xC2\xB2"));
    return credit_connections(line_weights, directed_connection_key(static_cast<int>(n_codes)), n_codes, 1.0,
                              self_weight);
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int n_codes,
                              double self_weight) {
    const arma::uword n_columns = line_weights.n_cols;
    if (key.from.n_elem != n_columns || key.to.n_elem != n_columns)
        throw std::invalid_argument("node_weights_by_key: the key has " + std::to_string(key.from.n_elem) +
                                    " columns; line_weights has " + std::to_string(n_columns));
    const auto code_count = static_cast<arma::uword>(n_codes);
    if (n_codes < 1 || (n_columns > 0 && (key.from.max() >= code_count || key.to.max() >= code_count)))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    require_self_weight(self_weight, "node_weights_by_key");
    // n_codes is the caller's: the weights and their copy for the caller.
    require_memory(line_weights.n_rows, 2 * sizeof(double) * code_count);
    return credit_connections(line_weights, key, code_count, 1.0, self_weight);
}

}  // namespace derovid
