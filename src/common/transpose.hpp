// Transposition that is safe for matrices without elements.
#pragma once

#include <armadillo>

namespace derovid {

// A^T. Armadillo's transpose addresses the first element of a 1 x 0 or 0 x 1
// matrix, which has no memory behind it; an empty matrix is answered here.
inline arma::mat transposed(const arma::mat& matrix) {
    if (matrix.n_elem == 0)
        return arma::mat(matrix.n_cols, matrix.n_rows);
    return matrix.t();
}

}  // namespace derovid
