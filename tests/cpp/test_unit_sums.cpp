// Line weights added up by unit.
#include <doctest/doctest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "accumulate/unit_sums.hpp"

using namespace derovid;

TEST_CASE("each unit's rows are added in row order, into what its sums hold") {
    // 0.1 + 0.2 + 0.3 differs from 0.1 + (0.2 + 0.3): the order shows.
    const std::vector<double> weights = {0.1, 1.0, 5.0, 2.0, 0.2, 3.0, 0.3, 4.0};
    // Rows 0, 2 and 3 go to unit 0 and row 1 goes to unit 1. The weights hold two columns per row,
    // and sums holds two per unit.
    const std::vector<int64_t> unit = {0, 1, 0, 0};
    std::vector<double> sums(2 * 2, 0.0);
    // Unit 1's second sum starts at 10, so adding 2.0 gives 12.
    sums[3] = 10.0;
    add_rows_by_unit(weights.data(), 4, 2, unit.data(), sums.data(), 2);
    CHECK(sums[0] == ((0.1 + 0.2) + 0.3));
    CHECK(sums[1] == ((1.0 + 3.0) + 4.0));
    CHECK(sums[2] == 5.0);
    CHECK(sums[3] == 12.0);
}

TEST_CASE("a unit number outside the sums is refused before anything is added") {
    const std::vector<double> weights = {1.0, 2.0, 3.0};
    std::vector<double> sums(2, 0.0);
    // Unit 2 lies past the two sums and -1 lies before them. Row 0 is valid, yet the sums stay
    // zero.
    for (const std::vector<int64_t>& unit : {std::vector<int64_t>{0, 1, 2}, std::vector<int64_t>{0, -1, 1}}) {
        CHECK_THROWS_AS(add_rows_by_unit(weights.data(), 3, 1, unit.data(), sums.data(), 2), std::invalid_argument);
        CHECK(sums == std::vector<double>{0.0, 0.0});
    }
    add_rows_by_unit(weights.data(), 0, 1, nullptr, sums.data(), 0);  // no rows: nothing read
    CHECK(sums == std::vector<double>{0.0, 0.0});
}
