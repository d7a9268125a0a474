#pragma once
// What the instrument's tests share: the test bank, songs made from it, the
// player's render of a song and its messages as MIDI for the plugin.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "authoring/patch_bank.h"
#include "lv2_host.h"
#include "player/song_image_writer.h"
#include "support/test_songs.h"

namespace ml::test {

using Events = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

constexpr const char* kTestBankFile = MEADOWLIGHTS_SOURCE_DIR "/tests/lv2/data/test_bank.toml";

// The test bank as the authoring code reads it.
authoring::Bank testBank();

// An empty song with the bank's blocks: no events yet, 125 ms per beat of
// 96 ticks, so events fall on frames no cycle length divides.
SongData songWith(const authoring::Bank& bank);

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
};

// The player's output for `song` over `frames` frames, with the LFO seed the
// plugin uses, and the messages it handed the engine.
Rendered playerRender(const SongData& song, int32_t rate, uint64_t frames, MessageRecorder& recorder);

// The player's message buffers as the MIDI a host would send for them:
// running status spelled out, controllers and programs mapped back through
// the bank to MIDI controller and program numbers.
Events midiOf(const MessageRecorder& recorder, const authoring::Bank& bank);

// Loads a bank file into the plugin through its bank parameter, as a host's
// file dialog does; the cycle that loads it renders `frames` frames.
void loadBank(PluginHost& host, const std::string& path, uint32_t frames = 64);

// Fails with the first frame that differs and both values.
void expectSameSamples(const std::vector<float>& expectedLeft, const std::vector<float>& expectedRight,
                       const std::vector<float>& left, const std::vector<float>& right);

double peakOf(const std::vector<float>& samples);

}  // namespace ml::test
