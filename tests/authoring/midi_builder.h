#pragma once
// Builds Standard MIDI Files byte by byte for tests: tracks are raw event
// bytes after variable-length delta times, so a test can write running
// status, odd metas or broken data exactly as a file would hold them.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ml::test {

inline void appendVarLength(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = static_cast<uint8_t>(v & 0x7F);
    while ((v >>= 7) != 0) bytes[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(bytes[--n]);
}

inline void appendBig(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Track {
    std::vector<uint8_t> bytes;

    // Delta time, then the event's bytes as given (status optional).
    Track& at(uint32_t delta, std::initializer_list<uint8_t> event) {
        appendVarLength(bytes, delta);
        bytes.insert(bytes.end(), event);
        return *this;
    }
    Track& tempo(uint32_t delta, uint32_t microseconds) {
        return at(delta, {0xFF, 0x51, 0x03, static_cast<uint8_t>(microseconds >> 16),
                          static_cast<uint8_t>(microseconds >> 8), static_cast<uint8_t>(microseconds)});
    }
    Track& end(uint32_t delta = 0) { return at(delta, {0xFF, 0x2F, 0x00}); }
};

inline std::vector<uint8_t> midiFile(uint16_t format, uint16_t division, const std::vector<Track>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    appendBig(out, format, 2);
    appendBig(out, static_cast<uint32_t>(tracks.size()), 2);
    appendBig(out, division, 2);
    for (const Track& t : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        appendBig(out, static_cast<uint32_t>(t.bytes.size()), 4);
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    }
    return out;
}

}  // namespace ml::test
