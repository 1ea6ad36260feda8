/*
 * Binds the rotation routines: an SVD rotation, deflation by one axis, two named-axis rotations
 * and the means rotation. Each binding copies its NumPy arguments into Armadillo matrices, calls
 * the core routine and wraps the RotationResult with rotation_record, which orders its keys as
 * rotation, eigenvalues, column_names. The named-axis pair shares one template instantiated with a
 * function pointer. Group pairs for means_rotation are read item by item with fresh references,
 * because converting an index can run Python code that changes the list.
 */
#include "bindings/convert.hpp"
#include "bindings/function_table.hpp"
#include "bindings/records.hpp"
#include "bindings/sequences.hpp"
#include "common/memory.hpp"
#include "rotation/means_rotation.hpp"
#include "rotation/named_axes.hpp"
#include "rotation/svd_rotation.hpp"

namespace derovid::bindings {

using namespace nb::literals;

void bind_kova_svd(nb::module_& m) {
    m.def(
        "kova_svd",
        [](const MatrixArg& points) {
            // kova_svd is the only binding in this file that checks its input for finiteness, on
            // the copy, before the SVD runs.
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
            // Because the result is data minus (data @ axis) @ axis.T, axis needs as many entries
            // as data has columns.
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

namespace {

// The two named-axis rotations share their parameters and conversions.
using NamedAxisRotation = RotationResult (*)(const arma::mat&, const arma::mat&, const std::vector<std::string>&);

// The rotation function is a non-type template argument, so each instantiation is a separate
// capture-free binding lambda. axes_name only renames the second Python argument: weights for
// orthogonal_svd and named_axes for complete_rotation.
template <NamedAxisRotation rotate>
void bind_named_axis_rotation(nb::module_& m, const char* name, const char* axes_name, const char* doc) {
    m.def(
        name,
        [](const MatrixArg& data, const MatrixArg& axes, const std::vector<std::string>& named_labels) {
            arma::mat data_matrix = matrix_from_array(data);
            arma::mat axis_matrix = matrix_from_array(axes);
            return rotation_record(rotate(data_matrix, axis_matrix, named_labels));
        },
        nb::arg("data"), nb::arg(axes_name), nb::arg("named_labels"), doc);
}

}  // namespace

void bind_orthogonal_svd(nb::module_& m) {
    bind_named_axis_rotation<orthogonal_svd>(
        m, "orthogonal_svd", "weights",
        "Orthonormalize named axes via QR, fill the rest from SVD.\n"
        "\n"
        "The named\n"
        "axes in the OUTPUT are the orthonormalized Q columns, not the\n"
        "original `weights` columns \xE2\x80\x94 use complete_rotation() to keep the\n"
        "named axes verbatim.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "data         : ndarray (n_units \xC3\x97 n_dims)\n"
        "weights      : ndarray (n_dims \xC3\x97 k)   \xE2\x80\x94 columns are the named axes\n"
        "named_labels : list[str] of length k  \xE2\x80\x94 labels for the named axes\n"
        "\n"
        "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].");
}

void bind_complete_rotation(nb::module_& m) {
    bind_named_axis_rotation<complete_rotation>(
        m, "complete_rotation", "named_axes",
        "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
        "data deflated by all named axes in parallel:\n"
        "  defA = data - data @ named_axes @ named_axes.T\n"
        "\n"
        "The deflation is parallel: each axis's projection is taken off the\n"
        "undeflated data, not off data already deflated by the other axes.\n"
        "For mutually orthogonal axes this equals sequential deflation.\n"
        "On rank-deficient data (e.g. an all-zero connection column) the\n"
        "trailing axes that come from the deflated data's null space are\n"
        "orthogonalised against the named axes, so the rotation is orthonormal\n"
        "whenever the named axes are.\n"
        "\n"
        "Caller is responsible for ensuring each column of `named_axes` is\n"
        "unit-norm. Orthonormality between columns is NOT assumed.\n"
        "\n"
        "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\n"
        "then 'SVD{k+1}'..'SVDp'.");
}

namespace {

// Sequence items are fetched as new references one at a time: converting an
// index can run Python code (__index__) that mutates the list it came from.
Py_ssize_t sequence_length(nb::handle object) {
    // A non-sequence gets whatever raise_python_or_bad_cast raises. A negative size means __len__
    // failed and left a Python error, which python_error carries up.
    if (!PySequence_Check(object.ptr()))
        raise_python_or_bad_cast();
    const Py_ssize_t length = PySequence_Size(object.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

nb::object sequence_item(nb::handle sequence, Py_ssize_t index) {
    // PySequence_GetItem returns a new reference, and steal makes the returned object own it, so
    // the item stays alive even if the sequence drops it. A null result, such as an index past a
    // sequence that has shrunk, rethrows the pending IndexError.
    PyObject* item = PySequence_GetItem(sequence.ptr(), index);
    if (item == nullptr)
        throw nb::python_error();
    return nb::steal(item);
}

// The integer caster clears an error raised by an item's __index__, so the
// index method is called here and its error, if any, passed on.
uint64_t group_index(nb::handle item) {
    // Ints, exact or subclassed, go straight to try_cast. Any other object with __index__ is
    // converted first with PyNumber_Index, so an error it raises reaches Python unchanged. If
    // try_cast then rejects the number, for instance because it does not fit uint64_t,
    // raise_python_or_bad_cast decides what is thrown.
    nb::object number = nb::borrow(item);
    if (!PyLong_Check(item.ptr()) && PyIndex_Check(item.ptr())) {
        number = nb::steal(PyNumber_Index(item.ptr()));
        if (!number.is_valid())
            throw nb::python_error();
    }
    uint64_t index = 0;
    if (!nb::try_cast<uint64_t>(number, index))
        raise_python_or_bad_cast();
    return index;
}

arma::uvec group_from_object(nb::handle group) {
    const Py_ssize_t length = sequence_length(group);
    // The length comes from the object's __len__, not from data in hand.
    require_memory(static_cast<arma::uword>(length), sizeof(arma::uword));
    arma::uvec indices(static_cast<arma::uword>(length));
    // Each index is fetched by position from the live sequence. If converting one item shortens
    // the sequence, the next fetch fails rather than reading a stale slot. Example: the group [0,
    // 3, 5] gives the uvec {0, 3, 5}.
    for (Py_ssize_t j = 0; j < length; ++j)
        indices[j] = group_index(sequence_item(group, j));
    return indices;
}

std::vector<GroupPair> group_pairs_from_list(const nb::list& group_pairs) {
    std::vector<GroupPair> pairs;
    // Each element must report length 2, and its two items become the pair's first and second
    // groups. Example: [([0, 1], [2, 3])] yields one GroupPair with first {0, 1} and second {2,
    // 3}. An element (0, 1, 2) fails with group_pairs[0] in the message, and an empty list gives
    // no pairs.
    for_each_list_item(group_pairs, [&](size_t i, nb::handle element) {
        if (sequence_length(element) != 2)
            throw std::runtime_error("group_pairs[" + std::to_string(i) + "] must be a length-2 sequence (a, b)");
        GroupPair pair;
        pair.first = group_from_object(sequence_item(element, 0));
        pair.second = group_from_object(sequence_item(element, 1));
        pairs.push_back(std::move(pair));
    });
    return pairs;
}

}  // namespace

void bind_means_rotation(nb::module_& m) {
    m.def(
        "means_rotation",
        [](const MatrixArg& points, const nb::list& group_pairs) {
            // Group pairs are parsed before the points are copied, so a malformed pair fails
            // without the matrix copy.
            const std::vector<GroupPair> pairs = group_pairs_from_list(group_pairs);
            arma::mat point_matrix = matrix_from_array(points);
            return rotation_record(means_rotation(point_matrix, pairs));
        },
        "points"_a, "group_pairs"_a,
        "Means rotation (MR) of KOVA space.\n"
        "\n"
        "For each group pair, computes a normalized mean-difference axis on\n"
        "the progressively-deflated data and finishes with orthogonal_svd.\n"
        "The input is column-centred first (centred, not scaled).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points      : ndarray (n_units \xC3\x97 n_dims)\n"
        "group_pairs : list of length k; each element is (a, b) where a and\n"
        "              b are 0-based integer index sequences into `points`.\n"
        "\n"
        "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n"
        "'SVD{k+1}', ..., 'SVDp'].\n"
        "\n"
        "There is no guard against zero-norm mean-difference vectors: a pair\n"
        "whose group means coincide fails the call rather than giving a NaN axis.");
}

}  // namespace derovid::bindings
