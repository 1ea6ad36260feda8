/*
 * Finds where the last complete CSV row ends by walking the bytes once through a four-state
 * machine, tracking whether the current field is unquoted, quoted, or just past a quote inside
 * quotes.
 */
#include "common/csv_scan.hpp"

namespace derovid {

std::size_t after_last_row(const char* data, std::size_t size) {
    enum class State { field_start, unquoted, quoted, quote_in_quoted };
    State state = State::field_start;
    std::size_t last = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state) {
        case State::quoted:
            if (c == '"')
                state = State::quote_in_quoted;
            continue;
        // A quote inside a quoted field is undecided until the next byte shows whether it was
        // doubled or closed the field.
        case State::quote_in_quoted:
            if (c == '"') {  // a doubled quote: one quote within the field
                state = State::quoted;
                continue;
            }
            break;  // the quote closed the field: c is read as outside quotes
        case State::field_start:
            if (c == '"') {
                state = State::quoted;
                continue;
            }
            break;
        case State::unquoted:
            break;
        }
        if (c == ',') {
            state = State::field_start;
        } else if (c == '\n' || c == '\r') {
            // "\r\n" counts as one row end. For "a,b\r\nc\r" (7 bytes), i skips from 3 to 4, so
            // last becomes 5. The final '\r' at i = 6 stops the scan without moving last, so 5 is
            // returned.
            if (c == '\r' && i + 1 < size && data[i + 1] == '\n')
                ++i;
            else if (c == '\r' && i + 1 == size)
                break;
            last = i + 1;
            state = State::field_start;
        } else {
            state = State::unquoted;
        }
    }
    return last;
}

}  // namespace derovid
