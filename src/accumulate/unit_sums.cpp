#include "accumulate/unit_sums.hpp"

#include <stdexcept>
#include <string>

namespace derovid {

void add_rows_by_unit(const double* weights, std::size_t n_rows, std::size_t n_cols, const int64_t* unit,
                      double* sums, std::size_t n_units) {
    for (std::size_t i = 0; i < n_rows; ++i)
        if (unit[i] < 0 || static_cast<uint64_t>(unit[i]) >= n_units)
            throw std::invalid_argument("sums_by_unit: unit[" + std::to_string(i) + "] = " + std::to_string(unit[i]) +
                                        " is not below the " + std::to_string(n_units) + " units");
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* row = weights + i * n_cols;
        double* sum = sums + static_cast<std::size_t>(unit[i]) * n_cols;
        for (std::size_t j = 0; j < n_cols; ++j)
            sum[j] += row[j];
    }
}

}  // namespace derovid
