#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"
#include "rotation/svd_rotation.hpp"

namespace derovid::bindings {

using namespace nb::literals;

void bind_kova_svd(nb::module_& m) {
    m.def(
        "kova_svd",
        [](const MatrixArg& points) {
            arma::mat point_matrix = matrix_from_array(points);
            require_finite(point_matrix, "points");
            return rotation_record(kova_svd(point_matrix));
        },
        "points"_a,
        "SVD rotation: the rotation of a principal-components analysis with no\n"
        "centring, no scaling and zero tolerance.\n"
        "\n"
        "Caller is responsible for centering upstream.\n"
        "Eigenvalues are stored as sdev^2 (squared standard deviations).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points : ndarray (n_units \xC3\x97 n_dims)\n"
        "\n"
        "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n"
        "\n"
        "No sign convention: the signs are those of LAPACK's SVD.\n"
        "A deterministic sign rule may be added later.");
}

void bind_deflate(nb::module_& m) {
    m.def(
        "deflate",
        [](const MatrixArg& data, const ColumnArg& axis) {
            arma::mat data_matrix = matrix_from_array(data);
            arma::vec axis_vector = column_from_array(axis);
            return array_from_matrix(deflate(data_matrix, axis_vector));
        },
        "data"_a, "axis"_a,
        "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
        "  data - (data @ axis) @ axis.T\n"
        "\n"
        "Caller is responsible for normalizing `axis`.\n"
        "\n"
        "Returns a matrix of the same shape as `data`.");
}

}  // namespace derovid::bindings
