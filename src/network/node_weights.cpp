#include "network/node_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/transpose.hpp"

#include "common/memory.hpp"

namespace derovid {

namespace {

typedef double Doubles2 __attribute__((vector_size(2 * sizeof(double))));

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

// Each node weight is a sum of terms factor * line weight, taken in
// connection order: half a column (`share`) for each of the two codes it
// joins, a self-connection self_weight times. The terms of every code are
// listed once, so a unit's node weights are summed in registers rather than
// scattered into memory column by column.
struct CreditPlan {
    std::vector<arma::uword> first;   // code c's terms are first[c] .. first[c + 1] - 1
    std::vector<arma::uword> column;  // the line weight each term takes
    std::vector<double> factor;       // and what it is multiplied by
};

CreditPlan credit_plan(const ConnectionKey& key, arma::uword n_codes, double share, double self_weight) {
    const arma::uword n_columns = key.from.n_elem;
    CreditPlan plan;
    plan.first.assign(n_codes + 1, 0);
    for (arma::uword k = 0; k < n_columns; ++k) {
        ++plan.first[key.from[k] + 1];
        if (key.to[k] != key.from[k])
            ++plan.first[key.to[k] + 1];
    }
    for (arma::uword code = 0; code < n_codes; ++code)
        plan.first[code + 1] += plan.first[code];
    plan.column.resize(plan.first[n_codes]);
    plan.factor.resize(plan.first[n_codes]);
    std::vector<arma::uword> next(plan.first.begin(), plan.first.end() - 1);
    const auto add = [&](arma::uword code, arma::uword k, double factor) {
        plan.column[next[code]] = k;
        plan.factor[next[code]++] = factor;
    };
    for (arma::uword k = 0; k < n_columns; ++k) {
        if (key.from[k] == key.to[k]) {
            add(key.from[k], k, self_weight);
        } else {
            add(key.from[k], k, share);
            add(key.to[k], k, share);
        }
    }
    return plan;
}

// Divides a unit's node weights by the larger of their L1 norm (codes in
// order) and the floor.
void normalise_unit(double* unit_weights, arma::uword n_codes) {
    double total = 0.0;
    for (arma::uword code = 0; code < n_codes; ++code)
        total += std::abs(unit_weights[code]);
    const double divisor = std::max(total, norm_floor);
    for (arma::uword code = 0; code < n_codes; ++code)
        unit_weights[code] /= divisor;
}

// Two units per vector, 2 * Pairs units at a time: the pairs' sums are
// independent, which keeps the adder busy while each waits for its last term.
template <arma::uword Pairs>
void credit_units(const arma::mat& lines_by_unit, const CreditPlan& plan, arma::uword first_unit,
                  arma::mat& weights) {
    constexpr arma::uword Units = 2 * Pairs;
    const arma::uword n_codes = weights.n_rows;
    const double* values[Units];
    double* unit_weights[Units];
    for (arma::uword u = 0; u < Units; ++u) {
        values[u] = lines_by_unit.colptr(first_unit + u);
        unit_weights[u] = weights.colptr(first_unit + u);
    }
    for (arma::uword code = 0; code < n_codes; ++code) {
        Doubles2 sums[Pairs];
        for (arma::uword q = 0; q < Pairs; ++q)
            sums[q] = Doubles2{0.0, 0.0};
        for (arma::uword term = plan.first[code]; term < plan.first[code + 1]; ++term) {
            const arma::uword k = plan.column[term];
            const Doubles2 factor = {plan.factor[term], plan.factor[term]};
            for (arma::uword q = 0; q < Pairs; ++q) {
                const Doubles2 credit = factor * Doubles2{values[2 * q][k], values[2 * q + 1][k]};
                sums[q] += credit;
            }
        }
        for (arma::uword q = 0; q < Pairs; ++q) {
            unit_weights[2 * q][code] = sums[q][0];
            unit_weights[2 * q + 1][code] = sums[q][1];
        }
    }
    for (arma::uword u = 0; u < Units; ++u)
        normalise_unit(unit_weights[u], n_codes);
}

void credit_unit(const arma::mat& lines_by_unit, const CreditPlan& plan, arma::uword unit, arma::mat& weights) {
    const double* values = lines_by_unit.colptr(unit);
    double* unit_weights = weights.colptr(unit);
    for (arma::uword code = 0; code < weights.n_rows; ++code) {
        double sum = 0.0;
        for (arma::uword term = plan.first[code]; term < plan.first[code + 1]; ++term) {
            const double credit = plan.factor[term] * values[plan.column[term]];
            sum += credit;
        }
        unit_weights[code] = sum;
    }
    normalise_unit(unit_weights, weights.n_rows);
}

arma::mat credit_connections(const arma::mat& lines_by_unit, const ConnectionKey& key, arma::uword n_codes,
                             double share, double self_weight) {
    const arma::uword n_units = lines_by_unit.n_cols;
    // Columns of an empty matrix have no memory to point at; without line
    // weights every node weight stays zero.
    if (n_codes == 0 || n_units == 0 || lines_by_unit.n_elem == 0)
        return arma::mat(n_codes, n_units, arma::fill::zeros);
    arma::mat weights(n_codes, n_units, arma::fill::none);
    const CreditPlan plan = credit_plan(key, n_codes, share, self_weight);
    constexpr arma::uword kPairs = 4;
    arma::uword unit = 0;
    for (; unit + 2 * kPairs <= n_units; unit += 2 * kPairs)
        credit_units<kPairs>(lines_by_unit, plan, unit, weights);
    for (; unit < n_units; ++unit)
        credit_unit(lines_by_unit, plan, unit, weights);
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
