#pragma once
// Songs that keep many voices busy on all 16 channels, played straight into
// an engine control block by control block: for comparing the engine's render
// paths byte for byte, and for the benchmarks. Every oscillator and filter
// mode, every filter routing, voice and strip distortions, aux buses sent up
// and returned from both sides, the speech channel and the master section
// are in use; LFOs and envelopes modulate filters and pitch, so parameters
// change from block to block. Header only: the benchmarks include it too.

#include <cstdint>
#include <string>
#include <vector>

#include "support/patch_builder.h"
#include "synth/engine/synth_engine.h"

namespace ml::test {

struct BusySong {
    std::vector<uint8_t> patchMap;
    std::vector<uint8_t> globals;
    SpeechTextTable texts{};
    // messages[b]: the buffer (ended by 0xFD) processed before control block
    // b, or empty.
    std::vector<std::vector<uint8_t>> messages;
};

// Patch for channel c. `polyphony` limits the channel's voices.
inline TestPatch busyPatch(int32_t c, uint8_t polyphony) {
    TestPatch p = basicPatch();
    uint8_t* b = p.bytes;
    b[0] = static_cast<uint8_t>(20 + 6 * c);           // pan
    b[2] = static_cast<uint8_t>(1 + c % 5);            // osc 1: TriSaw, Pulse, Sine, Noise, PhaseMod
    b[6] = static_cast<uint8_t>(16 + 7 * c);           // colour
    b[7] = 70;
    b[8] = static_cast<uint8_t>((c * 3 + 2) % 6);      // osc 2: modes 0..5
    b[9] = static_cast<uint8_t>(c % 3 == 0 ? 1 : 0);   // ring modulation on some
    b[11] = 70, b[12] = 90, b[13] = 50;
    b[14] = static_cast<uint8_t>(c % 4 == 1 ? 2 : 0);  // osc 3: a pulse on some
    b[19] = 30;
    b[20] = static_cast<uint8_t>(c % 8);               // filter 1: every mode
    b[21] = static_cast<uint8_t>(50 + 4 * c);
    b[22] = static_cast<uint8_t>(30 + 5 * c);
    b[23] = static_cast<uint8_t>((c * 3 + 5) % 8);     // filter 2
    b[24] = static_cast<uint8_t>(90 - 3 * c);
    b[25] = 60;
    b[26] = static_cast<uint8_t>(c % 4);               // routing 0..3
    b[27] = static_cast<uint8_t>(30 + 4 * c);          // balance
    // Voice distortion on half the channels: shapers, crusher, decimator and
    // three of its filter modes.
    constexpr uint8_t kVoiceDistortion[kChannelCount] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 10, 0, 7, 0, 0};
    b[28] = kVoiceDistortion[c];
    b[29] = 40, b[30] = 90, b[31] = 70;
    b[32] = 4, b[33] = 70, b[34] = 100, b[35] = 60, b[36] = 50, b[37] = 110;  // envelope 1
    b[38] = 30, b[39] = 50, b[40] = 40, b[41] = 64, b[42] = 40, b[43] = 100;  // envelope 2
    b[44] = static_cast<uint8_t>(c % 5), b[47] = 90, b[50] = 40;              // LFO 1
    b[51] = 3, b[54] = 60, b[56] = 1, b[57] = 20;                             // LFO 2: sine
    b[58] = static_cast<uint8_t>(c % 3);               // retrigger modes
    // Strip: volume, reverb and delay sends, effects on some channels.
    b[59] = 90;
    b[64] = static_cast<uint8_t>(20 + 3 * c);
    b[65] = static_cast<uint8_t>(c % 2 == 0 ? 30 : 0);
    b[66] = static_cast<uint8_t>(c % 2);               // effect order
    b[67] = static_cast<uint8_t>(c % 3 == 2 ? 70 : 0); // bass boost
    b[68] = static_cast<uint8_t>(c % 4 == 3 ? 1 + c % 11 : 0);
    b[69] = 50, b[70] = 90, b[71] = 70;
    if (c % 5 == 1) {  // chorus in the strip's delay
        b[72] = 80, b[73] = 70, b[74] = 20, b[75] = 24, b[76] = 40, b[77] = 30, b[78] = 64;
    }
    if (c % 4 == 0) {  // compressor
        b[79] = 1, b[80] = 1, b[81] = 1, b[82] = 2, b[83] = 90, b[84] = 20, b[85] = 30, b[86] = 40, b[87] = 64;
    }
    // Aux buses: channels 2 and 10 send on bus 1, 5 and 11 on bus 2; channel
    // 3 returns bus 2 (hearing 5 and 11 never), 7 returns bus 1, 12 returns
    // bus 2; voices of channel 8 read bus 1, of channel 13 bus 2.
    if (c == 2 || c == 10) b[62] = 100;
    if (c == 5 || c == 11) b[63] = 90;
    if (c == 3 || c == 12) b[61] = 110;
    if (c == 7) b[60] = 120;
    if (c == 8) b[14] = 6, b[19] = 90;
    if (c == 13) b[14] = 7, b[19] = 90;
    p.polyphony = polyphony;
    p.routes = {{10, 100, 21},   // LFO 1 opens filter 1
                {9, 90, 4},      // envelope 2 bends osc 1
                {11, 80, 24},    // LFO 2 moves filter 2
                {1, 100, 30},    // controller 1 on the distortion
                {0, 90, 37}};    // velocity on envelope 1's gain
    return p;
}

// Every channel starts a note every `period` control blocks (staggered) and
// holds it for `hold` blocks; channel 15 also selects texts and sings.
inline BusySong busySong(int32_t blocks, int32_t period, int32_t hold, uint8_t polyphony) {
    BusySong song;
    std::vector<TestPatch> patches;
    for (int32_t c = 0; c < kChannelCount; ++c) patches.push_back(busyPatch(c, polyphony));
    song.patchMap = buildPatchMap(patches);
    song.globals = songGlobals();
    song.texts.texts[0] = "mEH_ dOW_ lAA_AYts SHAA_AYn";
    song.texts.texts[1] = "blUW_ mUW_n wIY_ sIH_ng";
    song.messages.assign(static_cast<size_t>(blocks), {});
    const auto add = [&song, blocks](int32_t block, std::initializer_list<uint8_t> bytes) {
        if (block >= blocks) return;
        std::vector<uint8_t>& m = song.messages[static_cast<size_t>(block)];
        m.insert(m.end(), bytes);
    };
    for (int32_t c = 0; c < kChannelCount; ++c) add(0, {static_cast<uint8_t>(0xC0 | c), static_cast<uint8_t>(c)});
    for (int32_t block = 0; block < blocks; ++block) {
        for (int32_t c = 0; c < kChannelCount; ++c) {
            if ((block + 3 * c) % period != 0) continue;
            const uint8_t key = static_cast<uint8_t>(36 + (block / period * 7 + 5 * c) % 48);
            add(block, {static_cast<uint8_t>(0x90 | c), key, static_cast<uint8_t>(60 + (block + c) % 60)});
            add(block + hold, {static_cast<uint8_t>(0x80 | c), key, 0});
        }
        if (block % 97 == 0) add(block, {0xB0, 1, static_cast<uint8_t>(block % 128)});
        if (block % 150 == 75) add(block, {0xBF, 4, static_cast<uint8_t>((block / 150) % 2)});
    }
    for (std::vector<uint8_t>& m : song.messages) {
        if (!m.empty()) m.push_back(0xFD);
    }
    return song;
}

// About 37 voices busy on the 16 channels.
inline BusySong denseSong(int32_t blocks) { return busySong(blocks, 24, 60, 8); }
// All 64 voices busy: four held notes a channel, restarted in turn.
inline BusySong fullSong(int32_t blocks) { return busySong(blocks, 20, 120, 4); }

inline void startBusySong(SynthEngine& engine, const BusySong& song, int32_t rate = 44100) {
    engine.setRandomSeed(777);
    engine.init(song.patchMap.data(), rate);
    engine.setGlobals(song.globals.data());
    engine.setSpeechTexts(song.texts);
    engine.setMeterMode(1);
}

// Renders control block `block` of the song (its messages first) into out
// (2 × N floats).
inline void renderBusyBlock(SynthEngine& engine, const BusySong& song, size_t block, float* out) {
    if (!song.messages[block].empty()) engine.processMessages(song.messages[block].data());
    engine.render(out, engine.controlBlockLength(), nullptr, false);
}

}  // namespace ml::test
