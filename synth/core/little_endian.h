#pragma once
// Render path: readLe32 and storeLe32 (appendLe32 allocates).
//
// The 32-bit little-endian numbers of the song image and its blocks (counts,
// sizes, offsets, tempos) and of the WAV header, read from and written to
// bytes one at a time, so neither alignment nor the machine's byte order
// matters.

#include <cstdint>
#include <vector>

namespace ml {

inline uint32_t readLe32(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void storeLe32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace ml
