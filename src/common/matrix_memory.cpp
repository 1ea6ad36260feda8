#include "common/matrix_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace derovid {

namespace {

// Armadillo's own alignment for blocks of 1 KiB and more. Every block is
// preceded by a header of that size saying where it came from.
constexpr std::size_t kAlignment = 32;
struct Header {
    std::size_t mapping_length;  // 0 for a block from the heap
};
static_assert(sizeof(Header) <= kAlignment, "the header must fit ahead of an aligned block");

// From this size on a block gets its own mapping, which goes back to the
// system when the block is freed (beyond the few kept below), whatever was
// allocated after it. Below it the heap serves, which reuses memory that is
// in place already.
constexpr std::size_t kOwnMapping = std::size_t{256} << 10;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) & ~(unit - 1); }

Header* header_of(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - kAlignment); }

void* block_at(void* base, std::size_t mapping_length) {
    static_cast<Header*>(base)->mapping_length = mapping_length;
    return static_cast<char*>(base) + kAlignment;
}

void* heap_block(std::size_t total) {
    void* base = nullptr;
    if (posix_memalign(&base, kAlignment, total) != 0)
        return nullptr;
    return block_at(base, 0);
}

// Freshly mapped memory is zeroed by the system at its first touch, which for
// a block of a few MiB takes as long as a small call's whole computation. A
// few freed mappings are therefore kept for the next blocks of about their
// size: what stays mapped after release is bounded by kCachedBytes.
constexpr std::size_t kCachedBytes = std::size_t{12} << 20;
constexpr int kCachedBlocks = 8;

class MappingCache {
public:
    // A kept mapping of at least `length` bytes and at most a quarter more,
    // or nullptr.
    void* take(std::size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        int best = -1;
        for (int i = 0; i < count_; ++i)
            if (lengths_[i] >= length && lengths_[i] - length <= length / 4 &&
                (best < 0 || lengths_[i] < lengths_[best]))
                best = i;
        if (best < 0)
            return nullptr;
        void* base = bases_[best];
        remove(best);
        return base;
    }

    // Keeps the mapping if it fits, the oldest ones making room; false when
    // it is not kept.
    bool keep(void* base, std::size_t length) {
        if (length > kCachedBytes)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        while (count_ > 0 && (count_ == kCachedBlocks || bytes_ + length > kCachedBytes)) {
            munmap(bases_[0], lengths_[0]);
            remove(0);
        }
        bases_[count_] = base;
        lengths_[count_] = length;
        bytes_ += length;
        ++count_;
        return true;
    }

private:
    void remove(int i) {
        bytes_ -= lengths_[i];
        for (int j = i + 1; j < count_; ++j) {
            bases_[j - 1] = bases_[j];
            lengths_[j - 1] = lengths_[j];
        }
        --count_;
    }

    std::mutex mutex_;
    void* bases_[kCachedBlocks] = {};
    std::size_t lengths_[kCachedBlocks] = {};
    std::size_t bytes_ = 0;
    int count_ = 0;
};

MappingCache& mapping_cache() {
    static MappingCache* cache = new MappingCache;  // outlives every static matrix
    return *cache;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Whether a mapping starts on a huge page: from 2 MiB on, and below when its
// last partial huge page, taken whole, adds at most a quarter to the memory
// used. Huge pages cut the page faults at first touch 512-fold.
bool on_huge_pages(std::size_t total) { return round_up(total, kHugePage) - total <= total / 4; }

void* new_mapping(std::size_t length, bool huge_pages) {
    if (!huge_pages) {
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            return nullptr;
        // One call puts the pages in place instead of a fault per page
        // (kernels before 5.14 reject the advice, which changes nothing).
        madvise(base, length, MADV_POPULATE_WRITE);
        return base;
    }
    // Over-reserve by one huge page and keep the aligned stretch.
    const std::size_t reserved = length + kHugePage;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start)
        munmap(raw, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + length), start + reserved - (aligned + length));
    void* base = reinterpret_cast<void*>(aligned);
    madvise(base, length, MADV_HUGEPAGE);  // advice only: a kernel without huge pages ignores it
    return base;
}

void* mapped_block(std::size_t total) {
    const bool huge_pages = on_huge_pages(total);
    const std::size_t length = round_up(total, huge_pages ? kHugePage : kPage);
    void* base = mapping_cache().take(length);
    if (base == nullptr && (base = new_mapping(length, huge_pages)) == nullptr)
        return nullptr;
    return block_at(base, length);
}

}  // namespace

void* acquire_memory(std::size_t bytes) noexcept {
    if (bytes > std::numeric_limits<std::size_t>::max() - kAlignment - 2 * kHugePage)
        return nullptr;
    const std::size_t total = bytes + kAlignment;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer watches the heap only: every block comes from there.
    return heap_block(total);
#else
    return total < kOwnMapping ? heap_block(total) : mapped_block(total);
#endif
}

void release_memory(void* block) noexcept {
    if (block == nullptr)
        return;
    Header* header = header_of(block);
    const std::size_t length = header->mapping_length;
    if (length == 0)
        std::free(header);
    else if (!mapping_cache().keep(header, length))
        munmap(header, length);
}

}  // namespace derovid
