#include "accumulate/stanza.hpp"

#include <stdexcept>

namespace derovid {

namespace {

// Column sums of rows first .. last (inclusive) of `codes`, in row order;
// zeros when first > last.
void window_column_sums(const arma::mat& codes, arma::uword first, arma::uword last, arma::rowvec& sums) {
    sums.zeros();
    if (first > last)
        return;
    for (arma::uword code = 0; code < codes.n_cols; ++code) {
        const double* column = codes.colptr(code);
        double total = 0.0;
        for (arma::uword row = first; row <= last; ++row)
            total += column[row];
        sums[code] = total;
    }
}

arma::uword window_start(arma::uword focal_row, int window_back) {
    if (window_back == kWholeHistory)
        return 0;
    if (window_back == 0)
        return focal_row;
    const arma::uword back = static_cast<arma::uword>(window_back);
    return focal_row + 1 >= back ? focal_row + 1 - back : 0;
}

arma::uword window_end(arma::uword focal_row, arma::uword n_rows, int window_forward) {
    if (window_forward == kWholeHistory || focal_row + static_cast<arma::uword>(window_forward) >= n_rows)
        return n_rows - 1;
    return focal_row + static_cast<arma::uword>(window_forward);
}

// out[b(b-1)/2 + a] op= sums[a] * sums[b] over a < b.
template <bool Subtract>
void apply_pair_products(const arma::rowvec& sums, double* out) {
    const arma::uword n_codes = sums.n_elem;
    arma::uword column = 0;
    for (arma::uword larger = 1; larger < n_codes; ++larger) {
        for (arma::uword smaller = 0; smaller < larger; ++smaller, ++column) {
            const double product = sums[smaller] * sums[larger];
            if (Subtract)
                out[column] -= product;
            else
                out[column] = product;
        }
    }
}

void accumulate_undirected(const arma::mat& codes, int window_back, int window_forward, arma::mat& out) {
    const arma::uword n_rows = codes.n_rows;
    const arma::uword n_columns = out.n_cols;
    arma::rowvec window_sums(codes.n_cols), prior_sums(codes.n_cols), forward_sums(codes.n_cols);
    arma::rowvec row_values(n_columns);

    for (arma::uword focal = 0; focal < n_rows; ++focal) {
        const arma::uword start = window_start(focal, window_back);
        const arma::uword end = window_end(focal, n_rows, window_forward);

        window_column_sums(codes, start, end, window_sums);
        apply_pair_products<false>(window_sums, row_values.memptr());

        // The prior part is every window row before the focal row, so that
        // prior, focal and forward parts always partition the window.
        if (window_back > 1 && focal >= 1 && start < focal) {
            window_column_sums(codes, start, focal - 1, prior_sums);
            apply_pair_products<true>(prior_sums, row_values.memptr());
        }
        if (window_forward > 0 && end > focal) {
            window_column_sums(codes, focal + 1, end, forward_sums);
            apply_pair_products<true>(forward_sums, row_values.memptr());
        }
        out.row(focal) = row_values;
    }
}

void accumulate_directed(const arma::mat& codes, int window_back, arma::mat& out) {
    const arma::uword n_rows = codes.n_rows;
    const arma::uword n_codes = codes.n_cols;
    arma::rowvec ground(n_codes), response(n_codes);
    arma::rowvec row_values(out.n_cols);

    for (arma::uword focal = 0; focal < n_rows; ++focal) {
        const arma::uword start = window_start(focal, window_back);
        if (start < focal)
            window_column_sums(codes, start, focal - 1, ground);
        else
            ground.zeros();
        response = codes.row(focal);

        for (arma::uword r = 0; r < n_codes; ++r) {
            for (arma::uword c = 0; c < n_codes; ++c) {
                const double within_line = r != c ? 0.5 * (response[r] * response[c]) : 0.0;
                row_values[c * n_codes + r] = ground[r] * response[c] + within_line;
            }
        }
        out.row(focal) = row_values;
    }
}

}  // namespace

arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward, bool binary,
                            bool ordered) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (!ordered && window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");

    const arma::uword n_codes = codes.n_cols;
    const arma::uword n_columns = ordered ? n_codes * n_codes : (n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2);
    arma::mat out(codes.n_rows, n_columns, arma::fill::zeros);

    if (ordered)
        accumulate_directed(codes, window_back, out);
    else
        accumulate_undirected(codes, window_back, window_forward, out);

    if (binary)
        out.transform([](double value) { return value > 0.0 ? 1.0 : value; });
    return out;
}

}  // namespace derovid
