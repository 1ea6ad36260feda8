#include "accumulate/stanza.hpp"

#include "accumulate/window_sums.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace derovid {

namespace {

// ---------------------------------------------------------------- windows

arma::uword window_start(arma::uword focal, int window_back) {
    if (window_back == kWholeHistory)
        return 0;
    if (window_back == 0)
        return focal;
    const arma::uword back = static_cast<arma::uword>(window_back);
    return focal + 1 >= back ? focal + 1 - back : 0;
}

// One past the last line of the window.
arma::uword window_end(arma::uword focal, arma::uword n_lines, int window_forward) {
    if (window_forward == kWholeHistory || focal + static_cast<arma::uword>(window_forward) >= n_lines)
        return n_lines;
    return focal + static_cast<arma::uword>(window_forward) + 1;
}

// ---------------------------------------------------------------- writing

// How the binary clamp (every positive value becomes 1; zero, negative values
// and NaN stay) is applied as values are written.
enum class Clamp {
    none,   // binary=False
    any,    // the clamp as stated, for any values
    whole,  // values that are whole numbers and never NaN: min(value, 1) is the clamp
};

template <Clamp Kind>
inline double clamped(double value) {
    if (Kind == Clamp::any)
        return value > 0.0 ? 1.0 : value;
    if (Kind == Clamp::whole)
        return std::min(value, 1.0);
    return value;
}

#if defined(__SSE2__)
template <Clamp Kind>
inline __m128d clamped(__m128d value) {
    if (Kind == Clamp::any) {
        const __m128d positive = _mm_cmpgt_pd(value, _mm_setzero_pd());
        return _mm_or_pd(_mm_and_pd(positive, _mm_set1_pd(1.0)), _mm_andnot_pd(positive, value));
    }
    if (Kind == Clamp::whole)  // lane by lane as std::min(value, 1.0)
        return _mm_min_pd(value, _mm_set1_pd(1.0));
    return value;
}
#endif

// out[a] = u0[a] v0, then plus or minus (Subtract) u1[a] v1, then u2[a] v2,
// for a < n and the first Terms pairs of factors, clamped as Kind says: the
// same operations in the same order, two at a time where SSE2 is there.
template <int Terms, bool Subtract, Clamp Kind>
void products(const double* const* u, const double* v, arma::uword n, double* out) {
    const auto one = [&](arma::uword a) {
        double value = u[0][a] * v[0];
        for (int term = 1; term < Terms; ++term)
            value = Subtract ? value - u[term][a] * v[term] : value + u[term][a] * v[term];
        out[a] = clamped<Kind>(value);
    };
#if defined(__SSE2__)
    __m128d times[Terms];
    for (int term = 0; term < Terms; ++term)
        times[term] = _mm_set1_pd(v[term]);
    arma::uword a = 0;
    for (; a + 2 <= n; a += 2) {
        __m128d value = _mm_mul_pd(_mm_loadu_pd(u[0] + a), times[0]);
        for (int term = 1; term < Terms; ++term) {
            const __m128d product = _mm_mul_pd(_mm_loadu_pd(u[term] + a), times[term]);
            value = Subtract ? _mm_sub_pd(value, product) : _mm_add_pd(value, product);
        }
        _mm_storeu_pd(out + a, clamped<Kind>(value));
    }
    if (a < n)
        one(a);
#else
    for (arma::uword a = 0; a < n; ++a)
        one(a);
#endif
}

// The pair terms of one undirected row: for a < b, column b(b-1)/2 + a holds
// the products of u_k[a] and v_k[b] as `products` combines them.
template <int Terms, bool Subtract, Clamp Kind>
void pair_terms(const double* const* u, const double* const* v, arma::uword n_codes, double* out) {
    for (arma::uword larger = 1; larger < n_codes; ++larger) {
        double times[Terms];
        for (int term = 0; term < Terms; ++term)
            times[term] = v[term][larger];
        products<Terms, Subtract, Kind>(u, times, larger, out);
        out += larger;
    }
}

// Row i holds, for a < b in column b(b-1)/2 + a, S_a S_b - P_a P_b - F_a F_b,
// with x the focal line and P, F the sums of the window lines before and
// after it (the prior part always covers every window line before the focal
// line, so that prior, focal and forward parts partition the window) and
// S = P + x + F. For codes that are never negative the same count is taken as
//     x_a S_b + P_a (x_b + F_b) + F_a (x_b + P_b),
// a sum of non-negative products: no two large products cancel to leave a
// small count, so each value is good to a few units in its last place. With
// codes of mixed sign neither form is better in general and the first is
// kept. An empty part is left out of either form, so that an infinite value
// in one part never meets the zero sum of another.
template <class Sums, Clamp Kind>
void accumulate_undirected(const arma::mat& lines, int window_back, int window_forward, bool non_negative,
                           double* out) {
    const arma::uword n_lines = lines.n_cols;
    const arma::uword n_codes = lines.n_rows;
    const arma::uword n_columns = stanza_column_count(n_codes, false);
    Sums prior_sum(lines), forward_sum(lines);
    std::vector<double> window(n_codes), focal_forward(n_codes), focal_prior(n_codes);

    for (arma::uword focal = 0; focal < n_lines; ++focal, out += n_columns) {
        const arma::uword start = window_start(focal, window_back);
        const arma::uword end = window_end(focal, n_lines, window_forward);
        const bool has_prior = start < focal, has_forward = focal + 1 < end;
        const double* x = lines.colptr(focal);
        const double* p = has_prior ? prior_sum.over(start, focal) : nullptr;
        const double* f = has_forward ? forward_sum.over(focal + 1, end) : nullptr;

        if (!has_prior && !has_forward) {
            const double* factors[] = {x};
            pair_terms<1, false, Kind>(factors, factors, n_codes, out);
            continue;
        }
        if (has_prior != has_forward) {  // one part, r, beside the focal line
            const double* r = has_prior ? p : f;
            for (arma::uword code = 0; code < n_codes; ++code)
                window[code] = r[code] + x[code];
            if (non_negative) {
                const double* u[] = {x, r}, * v[] = {window.data(), x};
                pair_terms<2, false, Kind>(u, v, n_codes, out);
            } else {
                const double* u[] = {window.data(), r};
                pair_terms<2, true, Kind>(u, u, n_codes, out);
            }
            continue;
        }
        for (arma::uword code = 0; code < n_codes; ++code) {
            window[code] = (p[code] + x[code]) + f[code];
            focal_forward[code] = x[code] + f[code];
            focal_prior[code] = p[code] + x[code];
        }
        if (non_negative) {
            const double* u[] = {x, p, f}, * v[] = {window.data(), focal_forward.data(), focal_prior.data()};
            pair_terms<3, false, Kind>(u, v, n_codes, out);
        } else {
            const double* u[] = {window.data(), p, f};
            pair_terms<3, true, Kind>(u, u, n_codes, out);
        }
    }
}

// Column c*g + r of row i holds G_r x_c, plus x_r x_c / 2 when r != c: G sums
// the window lines before the focal line (the ground), x is the focal line
// (the response). Off the diagonal it is taken as (G_r + x_r / 2) x_c, one
// product per value. Clamping whole, never negative codes, which off the
// diagonal give 0 or at least 1/2, the product is taken twice over,
// (2 G_r + x_r) x_c, so that min(value, 1) is the clamp there too.
template <class Sums, Clamp Kind>
void accumulate_directed(const arma::mat& lines, int window_back, double* out) {
    const arma::uword n_lines = lines.n_cols;
    const arma::uword n_codes = lines.n_rows;
    Sums ground_sum(lines);
    std::vector<double> factor(n_codes);

    for (arma::uword focal = 0; focal < n_lines; ++focal) {
        const double* ground = ground_sum.over(window_start(focal, window_back), focal);
        const double* response = lines.colptr(focal);
        for (arma::uword r = 0; r < n_codes; ++r)
            factor[r] = Kind == Clamp::whole ? (ground[r] + ground[r]) + response[r] : ground[r] + 0.5 * response[r];
        const double* factors[] = {factor.data()};
        for (arma::uword c = 0; c < n_codes; ++c) {
            // The self-connection is written over afterwards, so that the
            // loop over grounds has no branch.
            double* column = out + c * n_codes;
            products<1, false, Kind>(factors, response + c, n_codes, column);
            column[c] = clamped<Kind>(ground[c] * response[c] + 0.0);
        }
        out += n_codes * n_codes;
    }
}

template <class Sums, Clamp Kind>
void accumulate(const arma::mat& lines, int window_back, int window_forward, bool ordered, bool non_negative,
                double* out) {
    if (ordered)
        accumulate_directed<Sums, Kind>(lines, window_back, out);
    else
        accumulate_undirected<Sums, Kind>(lines, window_back, window_forward, non_negative, out);
}

template <class Sums>
void accumulate(const arma::mat& lines, int window_back, int window_forward, bool ordered, Clamp kind,
                bool non_negative, double* out) {
    if (kind == Clamp::none)
        accumulate<Sums, Clamp::none>(lines, window_back, window_forward, ordered, non_negative, out);
    else if (kind == Clamp::any)
        accumulate<Sums, Clamp::any>(lines, window_back, window_forward, ordered, non_negative, out);
    else
        accumulate<Sums, Clamp::whole>(lines, window_back, window_forward, ordered, non_negative, out);
}

}  // namespace

arma::uword stanza_column_count(arma::uword n_codes, bool ordered) {
    if (ordered)
        return n_codes * n_codes;
    return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
}

void accumulate_stanza_by_line(const arma::mat& lines, int window_back, int window_forward, bool binary,
                               bool ordered, double* out) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (!ordered && window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");
    if (lines.n_cols == 0 || stanza_column_count(lines.n_rows, ordered) == 0)
        return;

    const CodeValues codes = inspect_codes(lines);
    // Whole numbers stay whole through exact sums and their products; the
    // directed form needs them never negative as well.
    const bool whole = codes.exact_sums && codes.integers && (!ordered || codes.non_negative);
    const Clamp kind = !binary ? Clamp::none : whole ? Clamp::whole : Clamp::any;
    if (codes.exact_sums)
        accumulate<RunningSum>(lines, window_back, window_forward, ordered, kind, codes.non_negative, out);
    else
        accumulate<WindowSum>(lines, window_back, window_forward, ordered, kind, codes.non_negative, out);
}

}  // namespace derovid
