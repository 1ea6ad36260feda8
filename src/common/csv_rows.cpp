#include "common/csv_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace derovid {

namespace {

// Arrow's writer puts a double in positional notation when its decimal
// exponent lies in [kLowestPositional, kHighestPositional).
constexpr int kLowestPositional = -6;
constexpr int kHighestPositional = 10;

void append_integer(std::string& out, int64_t value) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

void append_quoted(std::string& out, const char* text, std::size_t length) {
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
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip digits in exponent notation: [-]d[.ddd]e±XX.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc())
        throw std::runtime_error("append_double: a double did not fit its buffer");
    const char* cursor = buffer;
    if (*cursor == '-') {
        out.push_back('-');
        ++cursor;
    }
    char digits[20];
    int n_digits = 0;
    for (; *cursor != 'e'; ++cursor)
        if (*cursor != '.')
            digits[n_digits++] = *cursor;
    int exponent = 0;
    const char* sign = cursor + 1;  // '+' or '-', which from_chars does not take
    std::from_chars(sign + 1, written.ptr, exponent);
    if (*sign == '-')
        exponent = -exponent;
    if (exponent >= kLowestPositional && exponent < kHighestPositional) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(n_digits));
        } else if (n_digits <= exponent + 1) {
            out.append(digits, static_cast<std::size_t>(n_digits));
            out.append(static_cast<std::size_t>(exponent + 1 - n_digits), '0');
        } else {
            out.append(digits, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits + exponent + 1, static_cast<std::size_t>(n_digits - exponent - 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n_digits > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(n_digits - 1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    append_integer(out, std::abs(exponent));
}

void append_csv_rows(std::string& out, const std::vector<TextColumn>& texts,
                     const std::vector<const int64_t*>& integers, const std::vector<const double*>& doubles,
                     std::size_t first, std::size_t last) {
    for (std::size_t row = first; row < last; ++row) {
        bool separate = false;
        for (const TextColumn& column : texts) {
            if (separate)
                out.push_back(',');
            separate = true;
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
