// The memory behind every matrix and every result array. The build includes
// this header ahead of each source file, so that Armadillo, which reads the
// two macros below, allocates all its matrices here.
//
// Small blocks come from the C heap. Large blocks get mappings of their own,
// released to the system when freed: taken from the heap, a large temporary
// that is freed after a small result was allocated above it stays resident
// for as long as the result lives, and the heap grows by its size with every
// such result held (the C library's adaptive threshold moves large blocks
// onto the heap once one of them has been freed).
#pragma once

#include <cstddef>

namespace derovid {

// A block of at least `bytes` bytes, 32-byte aligned, or nullptr when the
// memory is not available.
void* acquire_memory(std::size_t bytes) noexcept;

// Frees a block from acquire_memory (nullptr is ignored).
void release_memory(void* block) noexcept;

}  // namespace derovid

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::derovid::acquire_memory
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::derovid::release_memory
