#pragma once
// A heap-allocated engine with a hand-built patch map, for engine tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "support/patch_builder.h"
#include "synth/engine/synth_engine.h"

namespace ml::test {

struct EngineFixture {
    std::unique_ptr<SynthEngine> engine = std::make_unique<SynthEngine>();
    std::vector<uint8_t> patchMap;

    // Fixed LFO seed, so two fixtures started alike render alike.
    void start(const std::vector<TestPatch>& patches, int32_t rate = 44100,
               const std::vector<uint8_t>& globals = quietGlobals()) {
        patchMap = buildPatchMap(patches);
        engine->setRandomSeed(12345);
        ASSERT_TRUE(engine->init(patchMap.data(), rate));
        if (!globals.empty()) engine->setGlobals(globals.data());
    }

    // Sends the bytes as one message buffer, with the 0xFD appended.
    void send(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> buffer(bytes);
        buffer.push_back(0xFD);
        engine->processMessages(buffer.data());
    }

    // Interleaved frames, replacing.
    std::vector<float> render(int32_t frames) {
        std::vector<float> out(2 * static_cast<size_t>(frames));
        engine->render(out.data(), frames, nullptr, false);
        return out;
    }

    int32_t voicesOn(int32_t channel) const {
        int32_t counts[kChannelCount + 1];
        engine->getVoiceCounts(counts);
        return counts[channel];
    }

    // Slot holding the held or released note on the channel, or −1.
    int32_t slotOf(int32_t channel, int32_t note) const {
        for (int32_t s = 0; s < kVoiceCount; ++s) {
            if (engine->slotChannel[s] == channel && engine->voices[s].note == note) return s;
        }
        return -1;
    }
};

}  // namespace ml::test
