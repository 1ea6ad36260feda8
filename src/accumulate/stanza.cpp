#include "accumulate/stanza.hpp"

#include "accumulate/window_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// ---------------------------------------------------------------- presence

// With binary=True and codes that are whole numbers from +0 up (below 2^52,
// none -0), every value is clamped to 0 or 1, and it is 1 exactly when one of
// the products it adds up has two positive factors, as whole numbers neither
// round to 0 nor cancel: undirected, x_a and S_b, P_a and x_b + F_b, or F_a
// and x_b + P_b; directed, off the diagonal x_c and G_r + x_r, on it x_c and
// G_c. A sum of such codes is positive where one of its lines has the code.
// Each line's codes then make a bit mask, each part of a window the union of
// its lines' masks, and where a row has at most 64 values, the row is one
// mask too, written two values at a time: the same values, without their
// arithmetic. Codes that turn out otherwise on the way are accumulated
// again, all rows, by the arithmetic.
constexpr arma::uword kMaskBits = 64;

// The mask of each line (bit k: code k above zero), taken as the rows reach
// the line, so that reading the codes overlaps writing the rows; `through`
// says false once a value is not such a whole number. At most 64 codes.
class LineMasks {
public:
    explicit LineMasks(const arma::mat& lines) : lines_(lines), masks_(lines.n_cols) {}

    const std::vector<std::uint64_t>& masks() const { return masks_; }

    // The masks of lines [0, end) are taken: whether all their codes are whole.
    bool through(arma::uword end) {
        constexpr double kRound = 4503599627370496.0;  // 2^52
        const arma::uword n_codes = lines_.n_rows;
        for (; taken_ < end && whole_; ++taken_) {
            const double* values = lines_.colptr(taken_);
            std::uint64_t mask = 0;
            arma::uword code = 0;
#if defined(__SSE2__)
            const __m128d round = _mm_set1_pd(kRound), zero = _mm_setzero_pd();
            __m128d held = _mm_castsi128_pd(_mm_set1_epi32(-1)), signs = zero;
            for (; code + 2 <= n_codes; code += 2) {
                const __m128d value = _mm_loadu_pd(values + code);
                // Below 2^52 (so not NaN) and unchanged by rounding to an integer.
                held = _mm_and_pd(held, _mm_and_pd(_mm_cmplt_pd(value, round),
                                                   _mm_cmpeq_pd(_mm_sub_pd(_mm_add_pd(value, round), round), value)));
                signs = _mm_or_pd(signs, value);
                mask |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(value, zero))) << code;
            }
            whole_ = _mm_movemask_pd(held) == 3 && _mm_movemask_pd(signs) == 0;
#endif
            for (; code < n_codes; ++code) {
                const double value = values[code];
                whole_ &= value < kRound && (value + kRound) - kRound == value && !std::signbit(value);
                mask |= static_cast<std::uint64_t>(value > 0.0) << code;
            }
            masks_[taken_] = mask;
        }
        return whole_;
    }

private:
    const arma::mat& lines_;
    std::vector<std::uint64_t> masks_;
    arma::uword taken_ = 0;
    bool whole_ = true;
};

// Unions of the masks of lines [first, end), for windows whose bounds never
// move back, kept as WindowSum keeps its sums.
class WindowUnion {
public:
    explicit WindowUnion(const std::vector<std::uint64_t>& masks) : masks_(masks) {}

    std::uint64_t over(arma::uword first, arma::uword end) {
        end = std::max(first, end);
        if (first >= boundary_) {  // boundary at `end`: backward unions of [first, end)
            backward_first_ = first;
            boundary_ = end_ = end;
            backward_.resize(end - first);
            std::uint64_t running = 0;
            for (arma::uword line = end; line-- > first;)
                backward_[line - first] = running |= masks_[line];
            forward_ = 0;
        }
        for (; end_ < end; ++end_)
            forward_ |= masks_[end_];
        return first == end ? 0 : backward_[first - backward_first_] | forward_;
    }

private:
    const std::vector<std::uint64_t>& masks_;
    arma::uword backward_first_ = 0, boundary_ = 0, end_ = 0;
    std::vector<std::uint64_t> backward_;
    std::uint64_t forward_ = 0;
};

// Every pattern of two bits, as the two values.
struct BitPairs {
    double values[4][2];
    constexpr BitPairs() : values() {
        for (int bits = 0; bits < 4; ++bits)
            for (int k = 0; k < 2; ++k)
                values[bits][k] = (bits >> k) & 1 ? 1.0 : 0.0;
    }
};
constexpr BitPairs kBitPairs;

// out[k] = bit k of `bits` as 1.0 or 0.0, for k < n <= 64.
inline void write_bits(std::uint64_t bits, arma::uword n, double* out) {
    arma::uword k = 0;
    for (; k + 2 <= n; k += 2, bits >>= 2)
        std::memcpy(out + k, kBitPairs.values[bits & 3], sizeof kBitPairs.values[0]);
    if (k < n)
        out[k] = bits & 1 ? 1.0 : 0.0;
}

// The first n bits of `bits` (n < 64).
inline std::uint64_t low_bits(std::uint64_t bits, arma::uword n) { return bits & ((std::uint64_t{1} << n) - 1); }

// All of `mask` when bit `k` of `selector` is set, else nothing.
inline std::uint64_t if_bit(std::uint64_t selector, arma::uword k, std::uint64_t mask) {
    return (std::uint64_t{0} - ((selector >> k) & 1)) & mask;
}

// The undirected rows, as accumulate_undirected writes them for these codes;
// at most 11 codes (55 columns). False, with rows written that the caller
// writes again, when a value is not such a whole number.
bool undirected_presence(const arma::mat& lines, int window_back, int window_forward, double* out) {
    const arma::uword n_lines = lines.n_cols;
    const arma::uword n_codes = lines.n_rows;
    const arma::uword n_columns = stanza_column_count(n_codes, false);
    LineMasks line_masks(lines);
    const std::vector<std::uint64_t>& masks = line_masks.masks();
    WindowUnion prior_union(masks), forward_union(masks);
    for (arma::uword i = 0; i < n_lines; ++i, out += n_columns) {
        const arma::uword start = window_start(i, window_back);
        const arma::uword end = window_end(i, n_lines, window_forward);
        if (!line_masks.through(end))
            return false;
        const std::uint64_t x = masks[i];
        const std::uint64_t p = start < i ? prior_union.over(start, i) : 0;
        const std::uint64_t f = i + 1 < end ? forward_union.over(i + 1, end) : 0;
        const std::uint64_t window = x | p | f, focal_forward = x | f, focal_prior = x | p;
        std::uint64_t row = 0;
        for (arma::uword larger = 1, column = 0; larger < n_codes; column += larger, ++larger) {
            const std::uint64_t run =
                if_bit(window, larger, x) | if_bit(focal_forward, larger, p) | if_bit(focal_prior, larger, f);
            row |= low_bits(run, larger) << column;
        }
        write_bits(row, n_columns, out);
    }
    return true;
}

// The directed rows, as accumulate_directed writes them for these codes; at
// most 8 codes (64 columns). False as undirected_presence.
bool directed_presence(const arma::mat& lines, int window_back, double* out) {
    const arma::uword n_codes = lines.n_rows;
    const arma::uword n_columns = n_codes * n_codes;
    LineMasks line_masks(lines);
    const std::vector<std::uint64_t>& masks = line_masks.masks();
    WindowUnion ground_union(masks);
    for (arma::uword i = 0; i < lines.n_cols; ++i, out += n_columns) {
        if (!line_masks.through(i + 1))
            return false;
        const std::uint64_t ground = ground_union.over(window_start(i, window_back), i);
        const std::uint64_t x = masks[i];
        std::uint64_t row = 0;
        for (arma::uword c = 0; c < n_codes; ++c)
            row |= if_bit(x, c, ground | (x & ~(std::uint64_t{1} << c))) << (c * n_codes);
        write_bits(row, n_columns, out);
    }
    return true;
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

    if (binary && stanza_column_count(lines.n_rows, ordered) <= kMaskBits &&
        (ordered ? directed_presence(lines, window_back, out)
                 : undirected_presence(lines, window_back, window_forward, out)))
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
