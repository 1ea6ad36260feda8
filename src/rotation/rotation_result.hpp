// The result every rotation returns: axes as columns, one eigenvalue (a
// variance) and one label per axis.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

namespace derovid {

struct RotationResult {
    arma::mat rotation;
    arma::vec eigenvalues;
    std::vector<std::string> column_names;
};

// "SVD" followed by the 1-based axis position: SVD1, SVD2, ..., SVD10.
inline std::string svd_label(arma::uword axis_index) { return "SVD" + std::to_string(axis_index + 1); }

}  // namespace derovid
