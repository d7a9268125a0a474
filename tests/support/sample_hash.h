#pragma once
// The hash the stored renders are checked against: FNV-1a over the samples'
// bit patterns, little-endian, left then right.

#include <cstdint>
#include <cstring>

namespace ml::test {

struct Fnv {
    uint64_t h = 14695981039346656037ull;
    void add(float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        for (int i = 0; i < 4; ++i) {
            h ^= (bits >> (8 * i)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
};

}  // namespace ml::test
