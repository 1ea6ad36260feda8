#include "bindings/convert.hpp"

#include "common/finite.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

// Fresh memory costs a page fault per page at its first touch, which for a
// large matrix takes longer than filling it. Transparent huge pages cut the
// faults 512-fold; the kernel backs only whole 2 MiB-aligned stretches of a
// range with them.
constexpr size_t kHugePage = size_t{1} << 21;

size_t huge_page_floor(size_t bytes) { return bytes & ~(kHugePage - 1); }

void advise_huge_pages(void* data, size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = huge_page_floor(begin + bytes);
    if (last > first)  // advice only: a kernel without huge pages ignores it
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void advise_huge_pages(arma::mat& matrix) { advise_huge_pages(matrix.memptr(), matrix.n_elem * sizeof(double)); }

// Below huge-page sizes, the pages of a fresh buffer are faulted in by one
// call rather than one trap each (a walk over them when they are in place
// already). Kernels before 5.14 reject the advice, which changes nothing.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
constexpr size_t kPrefaultWorthwhile = size_t{64} << 10;

void prefault(void* data, size_t bytes) {
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (bytes >= kPrefaultWorthwhile && last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// An element of an array argument. The buffer need not be aligned (a view into
// a byte buffer is a valid float64 array), so it is read bytewise; that is a
// plain load wherever alignment does not matter.
inline double read_element(const double* data, int64_t offset) {
    double value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

bool is_aligned(const double* data) { return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0; }

nb::capsule matrix_buffer_owner(double* buffer) {
    return nb::capsule(buffer, [](void* p) noexcept { std::free(p); });
}

// A buffer for n_rows x n_cols doubles, released with std::free;
// std::bad_alloc (MemoryError) when the count does not even fit the address
// space or the memory is not there. From 2 MiB on, the buffer starts on a
// huge page and its last partial huge page is taken whole when that adds at
// most a quarter to the memory used.
double* allocate_matrix_buffer(size_t n_rows, size_t n_cols) {
    if (n_cols != 0 && n_rows > std::numeric_limits<size_t>::max() / sizeof(double) / n_cols)
        throw std::bad_alloc();
    const size_t bytes = std::max<size_t>(n_rows * n_cols * sizeof(double), 1);
    const size_t whole = huge_page_floor(bytes + kHugePage - 1);
    const size_t length = whole - bytes <= bytes / 4 ? whole : bytes;
    void* buffer = nullptr;
    if (length >= kHugePage) {
        if (posix_memalign(&buffer, kHugePage, length) != 0)
            throw std::bad_alloc();
        advise_huge_pages(buffer, length);
    } else if ((buffer = std::malloc(bytes)) == nullptr) {
        throw std::bad_alloc();
    } else {
        prefault(buffer, bytes);
    }
    return static_cast<double*>(buffer);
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
    advise_huge_pages(matrix);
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
    if (matrix.n_elem > 0) {
        advise_huge_pages(matrix);
        std::memcpy(matrix.memptr(), view.data(), matrix.n_elem * sizeof(double));
    }
    return matrix;
}

arma::mat transposed_view_of_array(const MatrixArg& array) {
    const auto& view = array.view;
    if (view.shape(0) == 0 || view.shape(1) == 0)
        return arma::mat(view.shape(1), view.shape(0));
    if (!is_aligned(view.data()))  // Armadillo reads whole doubles: copy
        return transposed_matrix_from_array(array);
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
    if (!all_finite(matrix.memptr(), matrix.n_elem))
        throw std::invalid_argument(
            std::string(argument_name) +
            " contains NaN or Inf \xE2\x80\x94 filter or impute rows with non-finite values before calling");
}

MatrixResult array_from_matrix(const arma::mat& matrix) {
    const size_t n_rows = matrix.n_rows;
    const size_t n_cols = matrix.n_cols;
    double* buffer = allocate_matrix_buffer(n_rows, n_cols);
    nb::capsule owner = matrix_buffer_owner(buffer);
    for (size_t i = 0; i < n_rows; ++i) {
        double* out = buffer + i * n_cols;
        for (size_t j = 0; j < n_cols; ++j)
            out[j] = matrix.at(i, j);
    }
    return MatrixResult(buffer, {n_rows, n_cols}, owner);
}

MatrixResult array_from_transposed(const arma::mat& matrix) {
    RowMajorResult result(matrix.n_cols, matrix.n_rows);
    if (matrix.n_elem > 0)
        std::memcpy(result.data(), matrix.memptr(), matrix.n_elem * sizeof(double));
    return result.to_array();
}

RowMajorResult::RowMajorResult(size_t n_rows, size_t n_cols)
    : n_rows_(n_rows),
      n_cols_(n_cols),
      buffer_(allocate_matrix_buffer(n_rows, n_cols)),
      owner_(matrix_buffer_owner(buffer_)) {}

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
