/*
 * Writes rows of CSV text from column arrays: text columns as quoted fields, then 64-bit integers,
 * then doubles, in that fixed column order on every row. append_double prints the shortest
 * round-trip digits, in positional form for decimal exponents from -6 through 9 and in exponent
 * form otherwise. Rows are appended to one string, and no header is written.
 */
#include "common/csv_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace derovid {

namespace {

// Arrow's writer puts a double in positional notation when its decimal
// exponent lies in [kLowestPositional, kHighestPositional).
constexpr int kLowestPositional = -6;
constexpr int kHighestPositional = 10;

void append_integer(std::string& out, int64_t value) {
    // 24 bytes hold any int64_t in decimal, which is at most 20 characters including the sign.
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

void append_quoted(std::string& out, const char* text, std::size_t length) {
    // Every field is quoted, even one with no special characters, and each inner quote is doubled:
    // the text a"b is written as "a""b".
    out.push_back('"');
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '"')
            out.push_back('"');
        out.push_back(text[i]);
    }
    out.push_back('"');
}

}  // namespace

void append_double(std::string& out, double value) {
    // NaN and infinities are written as the bare, unquoted words nan, inf and -inf.
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip digits in exponent notation: [-]d[.ddd]e±XX.
    char scientific[32];
    const auto written = std::to_chars(scientific, scientific + sizeof scientific, value,
                                       std::chars_format::scientific);
    if (written.ec != std::errc())
        throw std::runtime_error("append_double: a double did not fit its buffer");
    // Scan back from the end to the 'e'. The sign follows it, and the exponent digits start two
    // places past it. Example: 1234.5 prints as 1.2345e+03, giving exponent 3.
    const char* e = written.ptr - 1;
    while (*e != 'e')
        --e;
    int exponent = 0;
    std::from_chars(e + 2, written.ptr, exponent);  // from_chars takes no '+'
    if (e[1] == '-')
        exponent = -exponent;
    const char* lead = scientific;
    const bool negative = *lead == '-';
    if (negative)
        ++lead;
    // The digits without the point: lead[0], then those after it.
    char digits[24];
    digits[0] = lead[0];
    // A single digit has no point, so lead + 1 is already the 'e' and n_after is 0. Otherwise the
    // digits run from lead + 2 up to the 'e'. For 1.2345e+03, digits is 12345 and n_digits is 5.
    const int n_after = lead + 1 < e ? static_cast<int>(e - (lead + 2)) : 0;
    std::memcpy(digits + 1, lead + 2, static_cast<std::size_t>(n_after));
    const int n_digits = 1 + n_after;

    char text[48];
    char* at = text;
    if (negative)
        *at++ = '-';
    // Examples: 1.2e-04 becomes 0.00012 (0., three zeros, then 12); 1e+09 becomes 1000000000 (one
    // digit padded with nine zeros); 1.2345e+03 becomes 1234.5 (four digits, the point, then 5).
    // Integral values get no trailing .0, so 5 prints as 5.
    if (exponent >= kLowestPositional && exponent < kHighestPositional) {
        if (exponent < 0) {
            *at++ = '0';
            *at++ = '.';
            std::memset(at, '0', static_cast<std::size_t>(-exponent - 1));
            at += -exponent - 1;
            std::memcpy(at, digits, static_cast<std::size_t>(n_digits));
            at += n_digits;
        } else if (n_digits <= exponent + 1) {
            std::memcpy(at, digits, static_cast<std::size_t>(n_digits));
            at += n_digits;
            std::memset(at, '0', static_cast<std::size_t>(exponent + 1 - n_digits));
            at += exponent + 1 - n_digits;
        } else {
            std::memcpy(at, digits, static_cast<std::size_t>(exponent + 1));
            at += exponent + 1;
            *at++ = '.';
            std::memcpy(at, digits + exponent + 1, static_cast<std::size_t>(n_digits - exponent - 1));
            at += n_digits - exponent - 1;
        }
    } else {
        *at++ = digits[0];
        // Outside that range the mantissa is kept as is and the exponent is written without zero
        // padding: 1.5e-07 becomes 1.5e-7, and 1e+10 stays 1e+10.
        if (n_digits > 1) {
            *at++ = '.';
            std::memcpy(at, digits + 1, static_cast<std::size_t>(n_digits - 1));
            at += n_digits - 1;
        }
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        at = std::to_chars(at, text + sizeof text, std::abs(exponent)).ptr;
    }
    out.append(text, static_cast<std::size_t>(at - text));
}

void append_csv_rows(std::string& out, const std::vector<TextColumn>& texts,
                     const std::vector<const int64_t*>& integers, const std::vector<const double*>& doubles,
                     std::size_t first, std::size_t last) {
    // Room for most rows at once: a double takes at most 24 characters.
    out.reserve(out.size() + (last - first) * (texts.size() * 16 + integers.size() * 8 + doubles.size() * 24 + 1));
    for (std::size_t row = first; row < last; ++row) {
        bool separate = false;
        for (const TextColumn& column : texts) {
            // separate starts false on each row, so a comma goes before every field except the
            // first, whichever kinds of columns are present.
            if (separate)
                out.push_back(',');
            separate = true;
            // offsets has one more entry than there are rows: a row's text is the bytes from
            // offsets[row] up to offsets[row + 1], so the rows first to last - 1 need offsets up
            // to index last.
            const int64_t start = column.offsets[row];
            append_quoted(out, column.bytes + start, static_cast<std::size_t>(column.offsets[row + 1] - start));
        }
        for (const int64_t* column : integers) {
            if (separate)
                out.push_back(',');
            separate = true;
            append_integer(out, column[row]);
        }
        for (const double* column : doubles) {
            if (separate)
                out.push_back(',');
            separate = true;
            append_double(out, column[row]);
        }
        out.push_back('\n');
    }
}

}  // namespace derovid
