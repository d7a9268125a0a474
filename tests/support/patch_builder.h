#pragma once
// Builds patch maps and globals blocks for engine tests.
#include <cstdint>
#include <cstring>
#include <vector>

#include "synth/engine/patch.h"

namespace ml::test {

struct TestPatch {
    uint8_t bytes[kPolyphonyByte];  // parameter bytes 0..87
    uint8_t polyphony;
    std::vector<ModRoute> routes;
};

// A plain audible sound: a sine on oscillator 1, no filters, a quick attack,
// full sustain, a short release, the channel at full volume, every effect off.
inline TestPatch basicPatch() {
    TestPatch p{};
    constexpr uint8_t kBytes[kPolyphonyByte] = {
        64, 64,                    // pan, transpose
        3, 0, 64, 64, 64, 64,      // oscillator 1: sine
        0, 0, 64, 64, 64, 0,       // oscillator 2: off
        0, 0, 64, 64, 64, 0,       // oscillator 3: off
        0, 64, 0, 0, 64, 0,        // filters bypassed
        0, 64,                     // routing, balance
        0, 32, 64, 64,             // voice distortion off
        0, 64, 127, 64, 20, 127,   // envelope 1
        0, 64, 127, 64, 20, 127,   // envelope 2
        0, 0, 0, 64, 0, 0, 0,      // LFO 1
        0, 0, 0, 64, 0, 0, 0,      // LFO 2
        2,                         // retrigger mode
        127, 0, 0, 0, 0, 0, 0, 0,  // volume, aux returns/sends, reverb/delay send, effect order
        0,                         // bass boost
        0, 32, 64, 64,             // channel distortion off
        64, 64, 10, 10, 0, 0, 64,  // channel delay bypassed
        0, 0, 0, 0, 64, 0, 64, 64, 64,  // compressor off
    };
    std::memcpy(p.bytes, kBytes, sizeof(kBytes));
    p.polyphony = 16;
    return p;
}

// Offset table (one entry per patch, programs 0..n−1) followed by the patches.
inline std::vector<uint8_t> buildPatchMap(const std::vector<TestPatch>& patches) {
    std::vector<uint8_t> map(4 * patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
        const uint32_t offset = static_cast<uint32_t>(map.size());
        for (int b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
        const TestPatch& p = patches[i];
        map.insert(map.end(), p.bytes, p.bytes + kPolyphonyByte);
        map.push_back(p.polyphony);
        map.push_back(static_cast<uint8_t>(p.routes.size()));
        for (const ModRoute& r : p.routes) {
            map.push_back(r.source);
            map.push_back(r.amount);
            map.push_back(r.destination);
        }
    }
    return map;
}

// Globals that add nothing: reverb dark and silent, delay bypassed, low cut
// at its weakest, high cut off, master compressor off.
inline std::vector<uint8_t> quietGlobals() {
    return {0, 0, 0, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 64, 0, 64, 64, 64, 0};
}

// The embedded song's globals block: every master unit in use.
inline std::vector<uint8_t> songGlobals() {
    return {52, 127, 34, 64, 82, 87, 79, 80, 12, 0, 64, 12, 98, 1, 1, 1, 2, 101, 13, 24, 64, 40, 0};
}

}  // namespace ml::test
