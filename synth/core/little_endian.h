#pragma once
// Render path: readLe32 only (appendLe32 allocates).
//
// The 32-bit little-endian numbers of the song image and its blocks (counts,
// sizes, offsets, tempos), read from and written to bytes one at a time, so
// neither alignment nor the machine's byte order matters.

#include <cstdint>
#include <vector>

namespace ml {

inline uint32_t readLe32(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

}  // namespace ml
