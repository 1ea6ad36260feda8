// Checks shared by the network routines.
#pragma once

#include <armadillo>
#include <stdexcept>
#include <string>

namespace derovid {

// Throws std::invalid_argument "<routine>: input matrices must not contain NaN or Inf".
inline void require_finite_inputs(const arma::mat& first, const arma::mat& second, const char* routine) {
    if (!first.is_finite() || !second.is_finite())
        throw std::invalid_argument(std::string(routine) + ": input matrices must not contain NaN or Inf");
}

}  // namespace derovid
