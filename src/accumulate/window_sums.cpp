#include "accumulate/window_sums.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace derovid {

namespace {

// v is an odd integer times 2^e; v finite and not zero.
int lowest_bit_exponent(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased != 0)
        significand |= std::uint64_t{1} << 52;
    return (biased == 0 ? 1 : biased) - 1075 + __builtin_ctzll(significand);
}

// One pass over all values: the largest magnitude, and whether every value
// is a whole number, none has its sign bit set, and none is NaN.
struct ValueRange {
    double largest = 0.0;
    bool integers = true, unsigned_values = true, any_nan = false;
};

ValueRange value_range(const double* values, arma::uword n) {
    // Adding and taking away 2^52 rounds a magnitude below 2^52 to an integer,
    // so only integers come back unchanged (infinity does too, and is caught
    // by the largest magnitude).
    constexpr double kRound = 4503599627370496.0;  // 2^52
    ValueRange range;
    arma::uword k = 0;
#if defined(__SSE2__)
    const __m128d round = _mm_set1_pd(kRound), sign = _mm_set1_pd(-0.0), zero = _mm_setzero_pd();
    __m128d largest = zero, fractional = zero, signs = zero, nan = zero;
    for (; k + 2 <= n; k += 2) {
        const __m128d value = _mm_loadu_pd(values + k);
        const __m128d magnitude = _mm_andnot_pd(sign, value);
        largest = _mm_max_pd(largest, magnitude);
        fractional = _mm_or_pd(fractional, _mm_cmpneq_pd(_mm_sub_pd(_mm_add_pd(magnitude, round), round), magnitude));
        signs = _mm_or_pd(signs, value);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(value, value));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, largest);
    range.largest = std::max(lanes[0], lanes[1]);
    range.integers = _mm_movemask_pd(fractional) == 0;
    range.unsigned_values = _mm_movemask_pd(signs) == 0;
    range.any_nan = _mm_movemask_pd(nan) != 0;
#endif
    for (; k < n; ++k) {
        const double magnitude = std::abs(values[k]);
        range.largest = std::max(range.largest, magnitude);
        range.integers &= (magnitude + kRound) - kRound == magnitude;
        range.unsigned_values &= !std::signbit(values[k]);
        range.any_nan |= std::isnan(values[k]);
    }
    return range;
}

}  // namespace

CodeValues inspect_codes(const arma::mat& lines) {
    const ValueRange range = value_range(lines.memptr(), lines.n_elem);
    const double total = range.largest * static_cast<double>(lines.n_cols);  // rounding never lowers it past 2^m
    double limit = std::ldexp(1.0, 53);  // whole numbers are multiples of 2^0
    if (!range.integers && !range.any_nan) {
        // Finer powers of two only lower the limit, so the search stops once
        // the limit falls to the total. A value whose multiple by 2^-lowest is
        // whole needs no closer look (2^-lowest is finite while lowest > -1024).
        constexpr double kRound = 4503599627370496.0;  // 2^52
        const double* values = lines.memptr();
        int lowest = 0;
        double scale = 1.0;
        for (arma::uword k = 0; k < lines.n_elem && total < limit; ++k) {
            const double value = values[k];
            if (value == 0.0 || !std::isfinite(value))
                continue;
            const double scaled = std::abs(value) * scale;
            if (scale != 0.0 && (scaled + kRound) - kRound == scaled)
                continue;
            const int exponent = lowest_bit_exponent(value);
            if (exponent < lowest) {
                lowest = exponent;
                limit = std::ldexp(1.0, 53 + lowest);
                scale = lowest > -1024 ? std::ldexp(1.0, -lowest) : 0.0;  // 0: every value looked at
            }
        }
    }
    CodeValues codes;
    codes.non_negative = range.unsigned_values;
    codes.integers = range.integers;
    codes.exact_sums = !range.any_nan && total < limit;
    return codes;
}

}  // namespace derovid
