#pragma once
// Counts calls of the global operator new, so a test can show that a stretch
// of rendering allocates nothing.
#include <cstdint>

namespace ml::test {
uint64_t allocationCount() noexcept;
// Blocks from operator new not yet given back to operator delete: a count
// that keeps growing over repeated work is a leak.
int64_t liveAllocations() noexcept;
}
