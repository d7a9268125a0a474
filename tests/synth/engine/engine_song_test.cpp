// A small song that uses every strip effect and the whole master section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "synth/engine/synth_engine.h"
#include "support/sample_hash.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;
using test::TestPatch;

// The order of the push_back calls fixes the program numbers 0 to 4 that playSong relies on. The
// aux buses chain the programs: 0 sends to aux 1, which 1 and 4 take in, and those two send to aux
// 2, which 2 and 3 take in.
std::vector<TestPatch> songPatches() {
    std::vector<TestPatch> patches;
    // 0: saw lead through a resonant low-pass, arctan strip distortion, chorus, peak compressor.
    TestPatch lead = basicPatch();
    const uint8_t leadVoice[] = {1, 0, 64, 70, 90, 100};
    std::memcpy(lead.bytes + 2, leadVoice, 6);
    lead.bytes[20] = 1, lead.bytes[21] = 70, lead.bytes[22] = 90;
    lead.bytes[44] = 3, lead.bytes[47] = 80, lead.bytes[50] = 60;  // LFO 1: sine
    lead.bytes[64] = 90, lead.bytes[65] = 70;                        // reverb and delay sends
    lead.bytes[67] = 80;                                             // bass boost
    lead.bytes[68] = 1, lead.bytes[69] = 60, lead.bytes[70] = 100, lead.bytes[71] = 70;
    const uint8_t chorus[] = {90, 80, 40, 50, 60, 70, 100};
    std::memcpy(lead.bytes + 72, chorus, 7);
    // The two block copies meet without a gap: the chorus fills bytes 72 to 78 and these nine fill
    // 79 to 87, where the channel parameters end.
    const uint8_t peak[] = {1, 0, 1, 10, 40, 100, 20, 60, 70};
    std::memcpy(lead.bytes + 79, peak, 9);
    lead.bytes[62] = 100;  // aux 1 send
    // A route is source, amount, destination, and amount 64 means zero. The second one adds
    // velocity · (110 − 64) / 64, so velocity 110 adds 79.0625 to byte 37 before the clamp to
    // 0..128.
    lead.routes = {{10, 100, 21}, {0, 110, 37}, {8, 90, 64}, {12, 70, 0}, {7, 122, 59}};
    patches.push_back(lead);
    // 1: pulse pad, parallel ladder filters, clip distortion, RMS stereo compressor, delay first.
    TestPatch pad = basicPatch();
    pad.bytes[2] = 2, pad.bytes[6] = 40, pad.bytes[7] = 90;
    pad.bytes[8] = 5, pad.bytes[13] = 40;  // oscillator 2 phase-modulates
    pad.bytes[20] = 6, pad.bytes[21] = 80, pad.bytes[22] = 60;
    pad.bytes[23] = 2, pad.bytes[24] = 60, pad.bytes[25] = 70;
    pad.bytes[26] = 2, pad.bytes[27] = 40;
    pad.bytes[28] = 1, pad.bytes[29] = 60, pad.bytes[30] = 100;
    pad.bytes[60] = 127;  // aux 1 return
    pad.bytes[63] = 90;   // aux 2 send
    pad.bytes[66] = 1;
    pad.bytes[68] = 2, pad.bytes[69] = 80, pad.bytes[70] = 90, pad.bytes[71] = 50;
    const uint8_t flanger[] = {40, 20, 3, 5, 90, 100, 30};
    std::memcpy(pad.bytes + 72, flanger, 7);
    const uint8_t rms[] = {2, 1, 0, 5, 30, 110, 40, 70, 80};
    std::memcpy(pad.bytes + 79, rms, 9);
    pad.routes = {{11, 30, 24}, {9, 100, 4}, {1, 127, 50}};
    patches.push_back(pad);
    // 2: noise percussion, bit crusher and decimator in the strip, filter distortion.
    TestPatch drum = basicPatch();
    drum.bytes[2] = 4, drum.bytes[6] = 100, drum.bytes[7] = 127;
    drum.bytes[33] = 30, drum.bytes[34] = 0;
    drum.bytes[28] = 7, drum.bytes[30] = 90, drum.bytes[31] = 80;  // filter distortion high-pass
    drum.bytes[61] = 127;  // aux 2 return
    drum.bytes[68] = 3, drum.bytes[70] = 2, drum.bytes[71] = 3;
    drum.bytes[64] = 127;
    drum.polyphony = 4;
    patches.push_back(drum);
    TestPatch decimated = drum;
    decimated.bytes[68] = 4, decimated.bytes[70] = 90;
    decimated.bytes[79] = 1, decimated.bytes[82] = 128, decimated.bytes[83] = 10;
    patches.push_back(decimated);
    // The copy keeps the pad's routes, aux levels and RMS compressor; the lines below replace the
    // strip effect and the first oscillator's mode.
    TestPatch filtered = pad;
    filtered.bytes[68] = 10, filtered.bytes[70] = 100, filtered.bytes[71] = 100;  // ladder in the strip
    filtered.bytes[2] = 6;  // aux 1 as the oscillator source
    patches.push_back(filtered);
    return patches;
}

using test::Fnv;

// A hash of each second of the song (eight beats) at 44100 and 48000 Hz.
// Written down once, from the render of the engine as it stood when the
// song's effects were last changed on purpose; any unit of the strip or of
// the master section that changes one sample of what it gives changes these. A deliberate change of the sound updates them
// with the hash the failure prints.
struct Stored {
    int32_t rate;
    uint64_t seconds[3];
};
constexpr Stored kStored[] = {
    {44100, {0xbb2c416d3e5ee8b3ull, 0x1f83829bed183672ull, 0x1e5b040f08ab65f5ull}},
    {48000, {0x911602be3df41d5bull, 0x063a5599d5c7c518ull, 0xcabcc82f5c27947cull}},
};

TEST(EngineSong, EveryEffectGivesTheStoredRender) {
    for (const Stored& stored : kStored) {
        const int32_t rate = stored.rate;
        SCOPED_TRACE(rate);
        EngineFixture f;
        f.start(songPatches(), rate, test::songGlobals());
        f.engine->setMeterMode(1);
        f.send({0xC1, 1, 0xC2, 2, 0xC3, 3, 0xC4, 4, 0xB0, 1, 90, 0xB1, 1, 127});
        const int32_t step = rate / 8;
        float peak = 0.0f;
        Fnv second;
        for (int32_t beat = 0; beat < 24; ++beat) {
            const uint8_t note = static_cast<uint8_t>(48 + (beat * 5) % 24);
            f.send({0x90, note, 110, 0x91, static_cast<uint8_t>(note - 12), 90, 0x92, 40, 127, 0x93, 50, 127, 0x94,
                    static_cast<uint8_t>(note + 7), 100});
            if (beat % 3 == 2) {
                f.send({0x80, note, 0, 0xB1, 123, 0, 0x82, 40, 0, 0x83, 50, 0});
            }
            const std::vector<float> out = f.render(step);
            for (const float x : out) {
                second.add(x);
                peak = std::max(peak, std::fabs(x));
            }
            if (beat % 8 == 7) {
                EXPECT_EQ(second.h, stored.seconds[beat / 8])
                    << "second " << beat / 8 << " differs from the stored render; its hash is now 0x" << std::hex
                    << second.h;
                second = Fnv{};
            }
        }
        EXPECT_GT(peak, 0.01f) << "the song is silent";
    }
}

}  // namespace
}  // namespace ml
