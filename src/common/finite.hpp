// A fast test for non-finite values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace derovid {

// Collects, one value at a time, whether any value was NaN or +-inf. A double
// is not finite exactly when its eleven exponent bits are all set; adding one
// to the lowest of them then carries into the sign bit, and nowhere else. The
// collection is integer OR, which the compiler turns into vector code with no
// dependence between values (a floating-point sum would have to keep its
// order).
class FiniteCheck {
public:
    void add(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        carries_ |= (bits & kExponent) + kExponentOne;
    }
    bool all_finite() const { return (carries_ & kSign) == 0; }

private:
    static constexpr std::uint64_t kExponent = 0x7FF0000000000000;
    static constexpr std::uint64_t kExponentOne = 0x0010000000000000;
    static constexpr std::uint64_t kSign = 0x8000000000000000;
    std::uint64_t carries_ = 0;
};

// Whether no value is NaN or +-inf.
inline bool all_finite(const double* values, std::size_t n) {
    FiniteCheck check;
    for (std::size_t k = 0; k < n; ++k)
        check.add(values[k]);
    return check.all_finite();
}

}  // namespace derovid
