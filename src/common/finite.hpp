// A fast test for non-finite values.
#pragma once

#include <cstddef>

namespace derovid {

// Whether no value is NaN or +-inf. x - x is +0 for every finite x and NaN
// otherwise, and a NaN survives the running sums: the scan needs no branch
// and runs four independent sums.
inline bool all_finite(const double* values, std::size_t n) {
    double sum0 = 0.0, sum1 = 0.0, sum2 = 0.0, sum3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        sum0 += values[k] - values[k];
        sum1 += values[k + 1] - values[k + 1];
        sum2 += values[k + 2] - values[k + 2];
        sum3 += values[k + 3] - values[k + 3];
    }
    for (; k < n; ++k)
        sum0 += values[k] - values[k];
    return (sum0 + sum1) + (sum2 + sum3) == 0.0;
}

}  // namespace derovid
