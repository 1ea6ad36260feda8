// Conversions between Python arguments/results and Armadillo values, shared by
// every wrapper of the module.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

namespace nb = nanobind;

namespace derovid::bindings {

// The array types the module's signatures name. Arguments are read through a
// const view so that read-only buffers (pandas copy-on-write, memory maps) are
// accepted like any other array; the module only ever reads its inputs.
template <size_t Dims>
using WritableArrayArg = nb::ndarray<double, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;
template <size_t Dims>
using ReadArrayView = nb::ndarray<const double, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;

template <size_t Dims>
struct ArrayArg {
    ReadArrayView<Dims> view;
};
using MatrixArg = ArrayArg<2>;
using ColumnArg = ArrayArg<1>;

using MatrixResult = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using ColumnResult = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexResult = nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>;

arma::mat matrix_from_array(const MatrixArg& array);

// The transpose of the 2-D argument (columns x rows), which for a C-ordered
// array is one contiguous copy: column i of the result is row i of the array.
arma::mat transposed_matrix_from_array(const MatrixArg& array);

// The transpose of the 2-D argument read in place, without a copy: a read-only
// matrix over the array's own buffer, for a routine that only reads it while
// the call holds the interpreter (and the argument) for its whole length.
arma::mat transposed_view_of_array(const MatrixArg& array);
arma::vec column_from_array(const ColumnArg& array);

// A list item that does not convert: throws the pending Python error if the
// failed conversion set one, else std::bad_cast with the text "bad cast"
// (the library's own std::bad_cast says "std::bad_cast").
[[noreturn]] void raise_python_or_bad_cast();

// Throws std::invalid_argument naming the argument when `matrix` holds NaN or ±inf.
void require_finite(const arma::mat& matrix, const char* argument_name);

// A new result array holding the 2-D argument as it is, checked as
// require_finite checks while it is copied (one pass over the argument).
MatrixResult finite_copy_of_array(const MatrixArg& array, const char* argument_name);

// The memory of a new result array: the capsule that passes to NumPy with
// the array owns it from its allocation on and frees it when the array goes
// (or when anything throws before the array exists). std::bad_alloc
// (MemoryError) when the size does not fit the address space or the memory
// is not there.
class ResultMemory {
public:
    ResultMemory(size_t n_elements, size_t element_size);
    void* data() const { return data_; }
    const nb::capsule& owner() const { return owner_; }

private:
    void* data_;
    nb::capsule owner_;
};

MatrixResult array_from_matrix(const arma::mat& matrix);

// The transpose of `matrix` (columns x rows): one contiguous copy.
MatrixResult array_from_transposed(const arma::mat& matrix);

// A result matrix that a core routine writes in place and that then passes to
// NumPy without a further copy. The NumPy array is row-major, so column-major
// the buffer holds its transpose: `by_column()` is that n_cols x n_rows
// matrix over the buffer.
class RowMajorResult {
public:
    RowMajorResult(size_t n_rows, size_t n_cols);
    double* data() { return static_cast<double*>(memory_.data()); }
    arma::mat by_column();
    MatrixResult to_array() const;

private:
    size_t n_rows_, n_cols_;
    ResultMemory memory_;
};
ColumnResult array_from_column(const arma::vec& column);
IndexResult array_from_indices(const arma::uvec& indices);
nb::list list_from_labels(const std::vector<std::string>& labels);

}  // namespace derovid::bindings

namespace nanobind::detail {

// Renders the writable array's name in signatures, but loads through the const
// caster so that read-only arrays convert too.
template <size_t Dims>
struct type_caster<derovid::bindings::ArrayArg<Dims>> {
    using ViewCaster = make_caster<derovid::bindings::ReadArrayView<Dims>>;

    NB_TYPE_CASTER(derovid::bindings::ArrayArg<Dims>,
                   make_caster<derovid::bindings::WritableArrayArg<Dims>>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        ViewCaster view_caster;
        if (!view_caster.from_python(src, flags, cleanup))
            return false;
        value.view = std::move(view_caster.value);
        return true;
    }

    static handle from_cpp(const derovid::bindings::ArrayArg<Dims>&, rv_policy, cleanup_list*) noexcept {
        return handle();
    }
};

}  // namespace nanobind::detail
