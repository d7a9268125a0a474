#pragma once
// Counts calls of the global operator new, so a test can show that a stretch
// of rendering allocates nothing.
#include <cstdint>

namespace ml::test {
uint64_t allocationCount() noexcept;
}
