// A list of conversations (2-D arrays, lines x codes), read in place.
#pragma once

#include <armadillo>
#include <vector>

#include "bindings/convert.hpp"

namespace derovid::bindings {

struct ConversationList {
    std::vector<MatrixArg> arrays;  // hold the buffers the lines are read from
    std::vector<arma::mat> lines;   // codes x lines, one line per column
};

// Converts every item, in list order and before anything is computed, as a
// 2-D array argument is converted (implicit conversion on); an item that does
// not convert throws as raise_python_or_bad_cast does. Each conversation's lines
// are then read in place (transposed_view_of_array): the call holds the
// arrays, and the interpreter, for as long as it reads them.
ConversationList conversations_from_list(const nb::list& list);

}  // namespace derovid::bindings
