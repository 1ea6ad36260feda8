// Rows of the unit table: numbers as Arrow's CSV writer writes them, texts
// quoted.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/csv_rows.hpp"

using namespace derovid;

namespace {

std::string formatted(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

}  // namespace

TEST_CASE("doubles take positional notation for decimal exponents -6 to 9, exponent notation otherwise") {
    // The cases sit on each side of both switches: 1e-6 stays positional while 1e-7 does not, and
    // 1e9 stays positional while 1e10 does not. Positive exponents carry a plus sign. The digits
    // are the fewest that read back as the same double, so 0.30000000000000004 keeps all of its
    // digits, and -0.0 keeps its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"}, {-0.0, "-0"}, {1.0, "1"}, {100.0, "100"}, {1.5, "1.5"}, {0.1, "0.1"},
        {1e-6, "0.000001"}, {1.5e-6, "0.0000015"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"},
        {1e9, "1000000000"}, {123456789.125, "123456789.125"}, {1e10, "1e+10"}, {1.234e10, "1.234e+10"},
        {1e21, "1e+21"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.0 / 3.0, "0.3333333333333333"}, {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"}};
    for (const auto& [value, text] : cases)
        CHECK(formatted(value) == text);
}

TEST_CASE("rows quote texts, doubling their quotes, then integers, then doubles") {
    // Offsets 0, 1 and 5 cut the bytes into two texts, a and b"c,; the comma needs the quotes and
    // the quote inside is doubled.
    const int64_t offsets[] = {0, 1, 5};
    const char bytes[] = "ab\"c,";
    const int64_t lines[] = {3, -7};
    const double values[] = {0.25, -1e-7};
    std::string out;
    // The values array is passed as two double columns, so each double appears twice in its row;
    // -1e-7 shows that rows use the same notation switch.
    append_csv_rows(out, {TextColumn{offsets, bytes}}, {lines}, {values, values}, 0, 2);
    CHECK(out == "\"a\",3,0.25,0.25\n\"b\"\"c,\",-7,-1e-7,-1e-7\n");
    std::string one;
    // Row 1 up to row 1 is an empty range, so nothing is appended.
    append_csv_rows(one, {TextColumn{offsets, bytes}}, {lines}, {values}, 1, 1);
    CHECK(one.empty());
}
