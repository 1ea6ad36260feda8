/*
 * Moves data between NumPy arrays and Armadillo matrices in both directions. An argument is copied
 * element by element through its strides, copied as one block into the transposed layout, or
 * viewed in place when its buffer is aligned. A result is written into memory that a capsule owns
 * from the moment it is allocated, and it reaches NumPy as a row-major array over that same
 * memory. The finite checks and the helper for a list item that fails to convert live here too.
 */
#include "bindings/convert.hpp"

#include "common/finite.hpp"
#include "common/matrix_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace derovid::bindings {

namespace {

// An element of an array argument. The buffer need not be aligned (a view into
// a byte buffer is a valid float64 array), so it is read bytewise; that is a
// plain load wherever alignment does not matter.
inline double read_element(const double* data, int64_t offset) {
    double value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// A view into a byte buffer can start at any address, so only the remainder against
// alignof(double) tells whether the buffer can back an Armadillo matrix.
bool is_aligned(const double* data) { return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0; }

}  // namespace

arma::mat matrix_from_array(const MatrixArg& array) {
    const auto& view = array.view;
    const arma::uword n_rows = view.shape(0);
    const arma::uword n_cols = view.shape(1);
    // Offsets are computed in signed 64-bit; for a C-ordered 3 x 4 array the row stride is 4 and
    // the column stride is 1, so element (2, 1) is at 2*4 + 1 = 9.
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

arma::mat transposed_matrix_from_array(const MatrixArg& array) {
    const auto& view = array.view;
    arma::mat matrix(view.shape(1), view.shape(0), arma::fill::none);
    // C order keeps each row's elements together, and read column-major the same memory is the
    // n_cols x n_rows transpose: [a b c; d e f] is stored as a b c d e f, which 3 x 2 reads as
    // columns (a b c) and (d e f).
    if (matrix.n_elem > 0)
        std::memcpy(matrix.memptr(), view.data(), matrix.n_elem * sizeof(double));
    return matrix;
}

arma::mat transposed_view_of_array(const MatrixArg& array) {
    const auto& view = array.view;
    // There is no buffer to wrap, so the result is an owned empty matrix with the transposed
    // shape.
    if (view.shape(0) == 0 || view.shape(1) == 0)
        return arma::mat(view.shape(1), view.shape(0));
    if (!is_aligned(view.data()))  // Armadillo reads whole doubles: copy
        return transposed_matrix_from_array(array);
    // Uses the array's own memory with strict set, so the matrix can never reallocate away from
    // it; the const_cast only satisfies Armadillo's signature, and the matrix must only be read.
    return arma::mat(const_cast<double*>(view.data()), view.shape(1), view.shape(0), /*copy_aux_mem=*/false,
                     /*strict=*/true);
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
    // Rethrowing the pending error keeps the Python exception that the failed conversion raised.
    if (PyErr_Occurred())
        throw nb::python_error();
    throw BadCast();
}

namespace {

[[noreturn]] void throw_not_finite(const char* argument_name) {
    throw std::invalid_argument(
        std::string(argument_name) +
        " contains NaN or Inf \xE2\x80\x94 filter or impute rows with non-finite values before calling");
}

}  // namespace

void require_finite(const arma::mat& matrix, const char* argument_name) {
    if (!all_finite(matrix.memptr(), matrix.n_elem))
        throw_not_finite(argument_name);
}

MatrixResult finite_copy_of_array(const MatrixArg& array, const char* argument_name) {
    const auto& view = array.view;
    RowMajorResult copy(view.shape(0), view.shape(1));
    const double* in = view.data();
    double* out = copy.data();
    const size_t n_elements = view.shape(0) * view.shape(1);
    // Finiteness is decided over the same single pass as the copy; if the check fails, the throw
    // drops the copy and its capsule frees the memory.
    FiniteCheck check;
    for (size_t k = 0; k < n_elements; ++k) {
        const double value = read_element(in, static_cast<int64_t>(k));
        out[k] = value;
        check.add(value);
    }
    if (!check.all_finite())
        throw_not_finite(argument_name);
    return copy.to_array();
}

ResultMemory::ResultMemory(size_t n_elements, size_t element_size) : data_(nullptr) {
    // Checked before multiplying: with element_size 8, any n_elements above max/8 would wrap the
    // byte count.
    if (element_size != 0 && n_elements > std::numeric_limits<size_t>::max() / element_size)
        throw std::bad_alloc();
    // At least one byte, so that an empty array still gets a block and a null pointer means only
    // failure; the unique_ptr frees the block if creating the capsule throws.
    std::unique_ptr<void, void (*)(void*) noexcept> block(acquire_memory(std::max<size_t>(n_elements * element_size, 1)),
                                                         release_memory);
    if (!block)
        throw std::bad_alloc();
    owner_ = nb::capsule(block.get(), release_memory);
    // Released only after the capsule holds the block, so the memory is never without an owner.
    data_ = block.release();
}

namespace {

size_t element_count(size_t n_rows, size_t n_cols) {
    if (n_cols != 0 && n_rows > std::numeric_limits<size_t>::max() / n_cols)
        throw std::bad_alloc();
    return n_rows * n_cols;
}

}  // namespace

RowMajorResult::RowMajorResult(size_t n_rows, size_t n_cols)
    : n_rows_(n_rows), n_cols_(n_cols), memory_(element_count(n_rows, n_cols), sizeof(double)) {}

arma::mat RowMajorResult::by_column() {
    if (n_rows_ == 0 || n_cols_ == 0)
        return arma::mat(n_cols_, n_rows_);
    // Writes through this matrix land directly in the NumPy array's buffer.
    return arma::mat(data(), n_cols_, n_rows_, /*copy_aux_mem=*/false, /*strict=*/true);
}

MatrixResult RowMajorResult::to_array() const {
    // The array shares the capsule, which keeps the memory alive as long as the array exists.
    return MatrixResult(memory_.data(), {n_rows_, n_cols_}, memory_.owner());
}

MatrixResult array_from_matrix(const arma::mat& matrix) {
    const size_t n_rows = matrix.n_rows;
    const size_t n_cols = matrix.n_cols;
    RowMajorResult result(n_rows, n_cols);
    double* buffer = result.data();
    // Writes each output row contiguously and reads the column-major source with a stride.
    for (size_t i = 0; i < n_rows; ++i) {
        double* out = buffer + i * n_cols;
        for (size_t j = 0; j < n_cols; ++j)
            out[j] = matrix.at(i, j);
    }
    return result.to_array();
}

MatrixResult array_from_transposed(const arma::mat& matrix) {
    RowMajorResult result(matrix.n_cols, matrix.n_rows);
    if (matrix.n_elem > 0)
        std::memcpy(result.data(), matrix.memptr(), matrix.n_elem * sizeof(double));
    return result.to_array();
}

ColumnResult array_from_column(const arma::vec& column) {
    const size_t length = column.n_elem;
    ResultMemory memory(length, sizeof(double));
    if (length > 0)
        std::memcpy(memory.data(), column.memptr(), length * sizeof(double));
    return ColumnResult(memory.data(), {length}, memory.owner());
}

IndexResult array_from_indices(const arma::uvec& indices) {
    // The memcpy below copies raw bytes, so both element types must be the same size.
    static_assert(sizeof(arma::uword) == sizeof(int64_t), "index vectors must be 64-bit");
    const size_t length = indices.n_elem;
    ResultMemory memory(length, sizeof(int64_t));
    if (length > 0)
        std::memcpy(memory.data(), indices.memptr(), length * sizeof(int64_t));
    return IndexResult(memory.data(), {length}, memory.owner());
}

nb::list list_from_labels(const std::vector<std::string>& labels) {
    nb::list list;
    for (const std::string& label : labels)
        list.append(nb::str(label.data(), label.size()));
    return list;
}

}  // namespace derovid::bindings
