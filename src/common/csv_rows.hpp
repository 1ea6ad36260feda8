#pragma once
// Rows of a CSV table of text and number columns, formatted as Arrow's CSV
// writer formats them, so that a table written here reads back and compares
// byte for byte with one written by pyarrow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace derovid {

// A column of texts held as Arrow holds them: UTF-8 bytes, text i being
// bytes[offsets[i], offsets[i + 1]).
struct TextColumn {
    const int64_t* offsets;
    const char* bytes;
};

// A double as Arrow's CSV writer writes it: the shortest digits that read
// back to it, in positional notation for decimal exponents -6 to 9 and in
// exponent notation otherwise (1e-7, 1e+10); "nan", "inf", "-inf"; "-0".
void append_double(std::string& out, double value);

// Rows first … last - 1 of the table: the text columns quoted (a quote
// doubled), then the integer columns, then the double columns, separated
// by commas, each row ended by a newline.
void append_csv_rows(std::string& out, const std::vector<TextColumn>& texts,
                     const std::vector<const int64_t*>& integers, const std::vector<const double*>& doubles,
                     std::size_t first, std::size_t last);

}  // namespace derovid
