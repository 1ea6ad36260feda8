// A guard for allocations that cannot succeed on this machine.
#pragma once

#include <armadillo>

namespace derovid {

// Throws std::bad_alloc when n_elements elements of element_size bytes would
// exceed the machine's physical memory. Such a request cannot be met, and
// with memory overcommit it would fail late, by the process being killed
// while the memory is first written, rather than by an exception.
void require_memory(arma::uword n_elements, arma::uword element_size);

}  // namespace derovid
