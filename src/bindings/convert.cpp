#include "bindings/convert.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace derovid::bindings {

namespace {

template <typename Scalar>
nb::capsule buffer_owner(Scalar* buffer) {
    return nb::capsule(buffer, [](void* p) noexcept { delete[] static_cast<Scalar*>(p); });
}

// An element of an array argument. The buffer need not be aligned (a view into
// a byte buffer is a valid float64 array), so it is read bytewise; that is a
// plain load wherever alignment does not matter.
inline double read_element(const double* data, int64_t offset) {
    double value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// A buffer for n_rows x n_cols doubles; std::bad_alloc (MemoryError) when the
// count does not even fit the address space.
double* allocate_matrix_buffer(size_t n_rows, size_t n_cols) {
    if (n_cols != 0 && n_rows > std::numeric_limits<size_t>::max() / sizeof(double) / n_cols)
        throw std::bad_alloc();
    return new double[n_rows * n_cols];
}

}  // namespace

arma::mat matrix_from_array(const MatrixArg& array) {
    const auto& view = array.view;
    const arma::uword n_rows = view.shape(0);
    const arma::uword n_cols = view.shape(1);
    const int64_t row_stride = view.stride(0);
    const int64_t col_stride = view.stride(1);
    const double* data = view.data();

    arma::mat matrix(n_rows, n_cols, arma::fill::none);
    if (matrix.n_elem == 0)  // an empty matrix has no column pointers
        return matrix;
    // Column-major destination: walk each destination column contiguously.
    for (arma::uword j = 0; j < n_cols; ++j) {
        double* out = matrix.colptr(j);
        const double* in = data + static_cast<int64_t>(j) * col_stride;
        for (arma::uword i = 0; i < n_rows; ++i)
            out[i] = read_element(in, static_cast<int64_t>(i) * row_stride);
    }
    return matrix;
}

arma::vec column_from_array(const ColumnArg& array) {
    const auto& view = array.view;
    arma::vec column(view.shape(0), arma::fill::none);
    if (column.n_elem > 0)
        std::memcpy(column.memptr(), view.data(), column.n_elem * sizeof(double));
    return column;
}

namespace {

struct BadCast : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

}  // namespace

void raise_python_or_bad_cast() {
    if (PyErr_Occurred())
        throw nb::python_error();
    throw BadCast();
}

arma::mat matrix_from_object(nb::handle object) {
    MatrixArg array;
    if (!nb::try_cast(object, array, /*convert=*/true))
        raise_python_or_bad_cast();
    return matrix_from_array(array);
}

void require_finite(const arma::mat& matrix, const char* argument_name) {
    if (!matrix.is_finite())
        throw std::invalid_argument(
            std::string(argument_name) +
            " contains NaN or Inf \xE2\x80\x94 filter or impute rows with non-finite values before calling");
}

MatrixResult array_from_matrix(const arma::mat& matrix) {
    const size_t n_rows = matrix.n_rows;
    const size_t n_cols = matrix.n_cols;
    double* buffer = allocate_matrix_buffer(n_rows, n_cols);
    nb::capsule owner = buffer_owner(buffer);
    for (size_t i = 0; i < n_rows; ++i) {
        double* out = buffer + i * n_cols;
        for (size_t j = 0; j < n_cols; ++j)
            out[j] = matrix.at(i, j);
    }
    return MatrixResult(buffer, {n_rows, n_cols}, owner);
}

RowMajorResult::RowMajorResult(size_t n_rows, size_t n_cols)
    : n_rows_(n_rows), n_cols_(n_cols), buffer_(allocate_matrix_buffer(n_rows, n_cols)), owner_(buffer_owner(buffer_)) {}

MatrixResult RowMajorResult::to_array() { return MatrixResult(buffer_, {n_rows_, n_cols_}, owner_); }

ColumnResult array_from_column(const arma::vec& column) {
    double* buffer = new double[column.n_elem];
    nb::capsule owner = buffer_owner(buffer);
    if (column.n_elem > 0)
        std::memcpy(buffer, column.memptr(), column.n_elem * sizeof(double));
    return ColumnResult(buffer, {static_cast<size_t>(column.n_elem)}, owner);
}

IndexResult array_from_indices(const arma::uvec& indices) {
    static_assert(sizeof(arma::uword) == sizeof(int64_t), "index vectors must be 64-bit");
    int64_t* buffer = new int64_t[indices.n_elem];
    nb::capsule owner = buffer_owner(buffer);
    if (indices.n_elem > 0)
        std::memcpy(buffer, indices.memptr(), indices.n_elem * sizeof(int64_t));
    return IndexResult(buffer, {static_cast<size_t>(indices.n_elem)}, owner);
}

nb::list list_from_labels(const std::vector<std::string>& labels) {
    nb::list list;
    for (const std::string& label : labels)
        list.append(nb::str(label.data(), label.size()));
    return list;
}

}  // namespace derovid::bindings
