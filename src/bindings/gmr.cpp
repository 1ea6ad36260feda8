/*
 * Registers generalized_means_rotation with the module. Each NumPy argument is copied into an
 * Armadillo matrix or vector, and each index list is widened into an index vector. These are
 * gathered together with the scalar settings into a GmrArguments, which is passed with the point
 * matrix V to the core routine. That routine's result goes back to Python through rotation_record.
 * Because nothing is viewed in place, the core routine works only on its own copies.
 */
#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"
#include "bindings/sequences.hpp"
#include "rotation/generalized_means_rotation.hpp"

namespace derovid::bindings {

using namespace nb::literals;

namespace {

// Sign-extends each int, so a negative entry becomes an index beyond every
// bound and fails the first bounds check that meets it.
arma::uvec indices_from_ints(const std::vector<int>& values) {
    // An index vector the same length as the list, filled in list order.
    arma::uvec indices(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        indices[i] = static_cast<arma::uword>(static_cast<int64_t>(values[i]));
    return indices;
}

}  // namespace

void bind_generalized_means_rotation(nb::module_& m) {
    m.def(
        "generalized_means_rotation",
        [](const MatrixArg& V, const MatrixArg& x_model, const ColumnArg& x_target, const IntSequenceArg& x1_cols,
           bool x_categorical, int x_n_groups, const IntSequenceArg& x_subset, bool has_y,
           const MatrixArg& y_model, const ColumnArg& y_target, const IntSequenceArg& y1_cols, bool y_categorical,
           int y_n_groups, int n_lambda, int k_folds, double lasso_eps) {
            // Every field is filled whether has_y is true or not; the empty y arrays that the
            // docstring asks for become empty matrices and vectors without any element being read.
            GmrArguments arguments;
            arguments.x_model = matrix_from_array(x_model);
            arguments.x_target = column_from_array(x_target);
            // x1_cols, x_subset and y1_cols all pass through the same widening, so a negative
            // entry in any of them becomes an out-of-range index rather than a small number.
            arguments.x1_cols = indices_from_ints(x1_cols.values);
            arguments.x_categorical = x_categorical;
            arguments.x_n_groups = x_n_groups;
            arguments.x_subset = indices_from_ints(x_subset.values);
            arguments.has_y = has_y;
            arguments.y_model = matrix_from_array(y_model);
            arguments.y_target = column_from_array(y_target);
            arguments.y1_cols = indices_from_ints(y1_cols.values);
            arguments.y_categorical = y_categorical;
            arguments.y_n_groups = y_n_groups;
            arguments.n_lambda = n_lambda;
            arguments.k_folds = k_folds;
            arguments.lasso_eps = lasso_eps;
            // V is copied like the other matrices, into a column-major matrix with one row per
            // unit.
            const arma::mat points = matrix_from_array(V);
            return rotation_record(generalized_means_rotation(points, arguments));
        },
        "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a, "x_subset"_a, "has_y"_a,
        "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a, "y_n_groups"_a, "n_lambda"_a = 50,
        "k_folds"_a = 5, "lasso_eps"_a = 0.01,
        "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n"
        "\n"
        "The x axis is the direction in KOVA space most explained by `x_target`\n"
        "after controlling for covariates via Lasso (coordinate descent, k-fold\n"
        "cross-validation). The y axis is either a second GMR axis (has_y=True)\n"
        "or the leading SVD axis of the x-deflated space (has_y=False).\n"
        "\n"
        "All index lists (`x1_cols`, `x_subset`, `y1_cols`) are 0-based ints;\n"
        "an empty `x_subset` means all rows. When has_y is False, pass empty\n"
        "arrays and lists for all the y arguments.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "V            : ndarray (n_units \xC3\x97 n_dims)   KOVA point matrix\n"
        "x_model      : ndarray (n_units \xC3\x97 p)        model matrix for x axis\n"
        "x_target     : ndarray (n_units,)            target variable\n"
        "x1_cols      : list[int]  0-based target column indices in x_model\n"
        "x_categorical: bool\n"
        "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
        "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
        "has_y        : bool  True \xE2\x86\x92 compute second GMR axis; False \xE2\x86\x92 SVD fallback\n"
        "y_model      : ndarray (n_units \xC3\x97 p)  (ignored when has_y=False)\n"
        "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
        "y1_cols      : list[int]              (ignored when has_y=False)\n"
        "y_categorical: bool                   (ignored when has_y=False)\n"
        "y_n_groups   : int                    (ignored when has_y=False)\n"
        "n_lambda     : int    lambda path length (default 50)\n"
        "k_folds      : int    CV folds for lambda selection (default 5)\n"
        "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n"
        "\n"
        "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
        "'SVD3', ..., 'SVDp'].");
}

}  // namespace derovid::bindings
