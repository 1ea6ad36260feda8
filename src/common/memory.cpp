/*
 * Rejects element counts whose bytes would exceed physical memory; the limit is computed once, on
 * first use.
 */
#include "common/memory.hpp"

#include <unistd.h>

#include <limits>
#include <new>

namespace derovid {

namespace {

arma::uword physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // When sysconf cannot tell, no request is rejected.
    if (pages <= 0 || page_size <= 0)
        return std::numeric_limits<arma::uword>::max();
    return static_cast<arma::uword>(pages) * static_cast<arma::uword>(page_size);
}

}  // namespace

void require_memory(arma::uword n_elements, arma::uword element_size) {
    // Dividing avoids overflow. With 16 GiB and 8-byte elements, more than 2^31 elements throw.
    static const arma::uword limit = physical_memory_bytes();
    if (element_size != 0 && n_elements > limit / element_size)
        throw std::bad_alloc();
}

}  // namespace derovid
