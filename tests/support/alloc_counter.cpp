/*
 * Replaces the global operator new and delete with malloc and free, so C++ allocations made
 * through these forms move two process-wide atomic counters that tests read before and after a
 * stretch of work.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<int64_t> gLive{0};

void countedFree(void* p) noexcept {
    // Deleting null is legal and no allocation was counted for it, so counting it would push the
    // live total too low.
    if (p != nullptr) gLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void* countedAlloc(std::size_t size) {
    // Counted before malloc runs, so a failed attempt counts here but not in gLive.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhaustion below.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) {
        gLive.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

uint64_t ml::test::allocationCount() noexcept { return gAllocations.load(std::memory_order_relaxed); }
int64_t ml::test::liveAllocations() noexcept { return gLive.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
// The nothrow forms must come from the same heap as the replaced deletes.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving this noexcept function would terminate the program.
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
