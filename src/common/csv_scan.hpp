// Where the rows of CSV text end, for cutting a file into pieces of whole rows.
#pragma once

#include <cstddef>

namespace derovid {

// The offset just after the last row end in data[0, size), read from the
// start of a row, or 0 when no row ends there. The dialect is the CSV
// reader's default: fields separated by ',', a field that starts with '"'
// quoted up to the next lone '"' ('""' stands for one), and rows ended by
// "\n", "\r\n" or "\r" outside quotes. A '\r' that is the last byte may be
// the first half of "\r\n", and so ends no row here.
std::size_t after_last_row(const char* data, std::size_t size);

}  // namespace derovid
