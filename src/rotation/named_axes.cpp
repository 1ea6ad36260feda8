/*
 * Builds n_dims x n_dims rotations whose leading columns are named axes and completes the rest
 * from kova_svd. orthogonal_svd orthonormalises the weights by QR and runs kova_svd on the data
 * projected onto Q's remaining columns. complete_rotation keeps the named axes as given and runs
 * kova_svd on the data minus their projections. It fills the remaining columns from those axes,
 * then from unit vectors, each made orthogonal through an AcceptedBasis to everything already
 * accepted. Both check shapes first and label the columns past the named ones with svd_label.
 */
#include "rotation/named_axes.hpp"

#include <stdexcept>

#include "rotation/svd_rotation.hpp"

namespace derovid {

namespace {

// Throws std::runtime_error, prefixed with the routine name, on a shape mismatch.
void check_named_axes(const std::string& routine, const std::string& axes_name, const arma::mat& data,
                      const arma::mat& axes, const std::vector<std::string>& named_labels) {
    if (axes.n_rows != data.n_cols)
        throw std::runtime_error(routine + ": data.n_cols must equal " + axes_name + ".n_rows");
    if (named_labels.size() != axes.n_cols)
        throw std::runtime_error(routine + ": named_labels.size() must equal " + axes_name + ".n_cols");
}

// The first fill-in after 2 named labels gets svd_label(2).
void append_labels(RotationResult& result, const std::vector<std::string>& named_labels, arma::uword n_dims) {
    result.column_names = named_labels;
    for (arma::uword i = named_labels.size(); i < n_dims; ++i)
        result.column_names.push_back(svd_label(i));
}

// Orthonormal columns spanning every direction accepted so far; the first
// `size` columns of `vectors` are filled.
struct AcceptedBasis {
    arma::mat vectors;
    arma::uword size = 0;

    explicit AcceptedBasis(arma::uword n_dims) : vectors(n_dims, n_dims, arma::fill::zeros) {}

    // Removes the accepted directions from v (classical Gram-Schmidt step).
    void project_out(arma::vec& v) const {
        if (size > 0) {
            const auto accepted = vectors.head_cols(size);
            v -= accepted * (accepted.t() * v);
        }
    }

    void append(const arma::vec& candidate) {
        arma::vec w = candidate;
        // The second pass recovers the orthogonality that the first loses to
        // cancellation when w lies nearly inside the accepted span.
        project_out(w);
        project_out(w);
        const double norm = w.n_elem > 0 ? arma::norm(w, 2) : 0.0;
        // Remainders of at most 1e-10 are dropped silently, so a named axis parallel to an earlier
        // one adds nothing; nothing is added once n_dims directions are held.
        if (norm > 1e-10 && size < vectors.n_cols) {
            vectors.col(size) = w / norm;
            ++size;
        }
    }
};

}  // namespace

RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels) {
    check_named_axes("orthogonal_svd", "weights", data, weights, named_labels);
    const arma::uword n_named = weights.n_cols;
    if (n_named == 0)
        return kova_svd(data);

    const arma::uword n_dims = data.n_cols;
    arma::mat q, r;
    // On failure Q stays empty and the column selection below reports it.
    arma::qr(q, r, weights);

    RotationResult result;
    result.rotation.zeros(n_dims, n_dims);
    result.eigenvalues.zeros(n_dims);
    // These columns span the weights' columns when the weights have full column rank, but may
    // differ from them in sign and scale; their eigenvalues stay 0.
    result.rotation.cols(0, n_named - 1) = q.cols(0, n_named - 1);

    if (n_named < n_dims) {
        const arma::mat complement = q.cols(n_named, n_dims - 1);
        // kova_svd works in complement coordinates, and multiplying by complement maps its axes
        // back to the full space.
        const RotationResult inner = kova_svd(data * complement);
        result.rotation.cols(n_named, n_dims - 1) = complement * inner.rotation;
        result.eigenvalues.tail(n_dims - n_named) = inner.eigenvalues;
    }
    append_labels(result, named_labels, n_dims);
    return result;
}

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels) {
    check_named_axes("complete_rotation", "named_axes", data, named_axes, named_labels);
    const arma::uword n_named = named_axes.n_cols;
    if (n_named == 0)
        return kova_svd(data);

    const arma::uword n_dims = data.n_cols;
    // Parallel deflation: every projection comes off the data as passed in.
    const arma::mat deflated = data - data * named_axes * named_axes.t();
    const RotationResult inner = kova_svd(deflated);

    RotationResult result;
    result.rotation.zeros(n_dims, n_dims);
    result.eigenvalues.zeros(n_dims);
    // The named axes are copied unchanged, with eigenvalue 0.
    result.rotation.cols(0, n_named - 1) = named_axes;

    if (n_named < n_dims) {
        const arma::uword n_missing = n_dims - n_named;
        // Seeding the basis with the named axes keeps every fill-in orthogonal to them.
        AcceptedBasis basis(n_dims);
        for (arma::uword i = 0; i < n_named; ++i)
            basis.append(named_axes.col(i));

        const double largest = inner.eigenvalues.n_elem > 0 ? inner.eigenvalues.max() : 0.0;
        // The cutoff is relative: with largest eigenvalue 4, inner eigenvalues up to 4e-14 count
        // as null.
        const double tolerance = largest * 1e-14;

        arma::uword filled = 0;
        // Runs two project-and-normalise passes, and a remainder below 1e-8 rejects the vector.
        // Accepted vectors join the basis, so later offers are made orthogonal to them too.
        auto offer = [&](arma::vec v, double eigenvalue, bool orthogonalise) {
            if (filled >= n_missing)
                return;
            if (orthogonalise) {
                for (int pass = 0; pass < 2; ++pass) {
                    basis.project_out(v);
                    const double norm = arma::norm(v, 2);
                    if (norm < 1e-8)
                        return;
                    v /= norm;
                }
            }
            result.rotation.col(n_named + filled) = v;
            result.eigenvalues[n_named + filled] = eigenvalue;
            ++filled;
            basis.append(v);
        };

        // Axes of the deflated data's null space also span the named
        // directions, so those under the tolerance are orthogonalised.
        for (arma::uword i = 0; i < inner.rotation.n_cols && filled < n_missing; ++i)
            offer(inner.rotation.col(i), inner.eigenvalues[i], tolerance >= inner.eigenvalues[i]);
        // Unit vectors with eigenvalue 0 fill whatever columns the inner axes left.
        for (arma::uword i = 0; i < n_dims && filled < n_missing; ++i) {
            arma::vec unit(n_dims, arma::fill::zeros);
            unit[i] = 1.0;
            offer(unit, 0.0, true);
        }
    }
    append_labels(result, named_labels, n_dims);
    return result;
}

}  // namespace derovid
