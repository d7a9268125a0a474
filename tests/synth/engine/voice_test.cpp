/*
 * Checks a single synth voice in two ways. VoiceFixture drives a Voice directly, running set,
 * advance and render block by block, so a test can change raw parameters and read gains, weights
 * and envelope state with no engine around it. EngineFixture sends MIDI bytes instead, for
 * behaviour that depends on slots: stealing a sounding voice and freeing one whose envelope has
 * ended. Many comparisons are exact float equality, so even a change in rounding can fail them.
 */
#include "synth/engine/voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine_fixture.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;
using test::TestPatch;

// Holds everything a voice needs to run alone: rate tables, the parameter array and the buffers
// render works in. Writing to params has no effect on the voice until the next set.
struct VoiceFixture {
    SampleRateTables tables{};
    Voice voice{};
    float params[kVoiceParamCount];
    float a[kMaxBlockLength];
    float b[kMaxBlockLength];
    StereoFrame mix[kMaxBlockLength];

    explicit VoiceFixture(const TestPatch& patch) {
        // The tables come first because set, noteOn, advance and render all take them.
        tables.compute(44100);
        const uint32_t seeds[2] = {1, 2};
        voice.init(seeds);
        // Patch bytes widen to float, so a test can later store values no byte can hold, such as a
        // pan of 32.5.
        for (int i = 0; i < kVoiceParamCount; ++i) params[i] = patch.bytes[i];
        voice.set(params, tables);
    }
    void noteOn(int32_t note, int32_t velocity) { voice.noteOn(note, velocity, tables); }
    // One control block: set, advance, render into a cleared mix.
    void block() {
        voice.set(params, tables);
        voice.advance(tables);
        for (StereoFrame& f : mix) f = {0.0f, 0.0f};
        voice.render({a, b, mix, nullptr, nullptr}, tables.blockLength, tables);
    }
    // Returns count * blockLength samples of the left channel only, with voice state carried from
    // one block to the next.
    std::vector<float> blocks(int32_t count) {
        std::vector<float> out;
        for (int32_t i = 0; i < count; ++i) {
            block();
            for (int32_t s = 0; s < tables.blockLength; ++s) out.push_back(mix[s].left);
        }
        return out;
    }
};

// Constant-power panning: left = sqrt(1 - pan / 128), right = sqrt(pan / 128),
// the values below worked out once in double precision and rounded to float.
TEST(VoiceSet, PanGains) {
    struct Case { float pan; float left; float right; };
    // Example: pan 32 gives 32 / 128 = 0.25, so left is sqrt(0.75) = 0.8660 and right is
    // sqrt(0.25) = 0.5. The squares of both gains sum to 1 at each position.
    const Case kCases[] = {{0.0f, 1.0f, 0.0f},
                           {1.0f, 0.996086061000824f, 0.0883883461356163f},
                           {32.0f, 0.8660253882408142f, 0.5f},
                           {32.5f, 0.8637672066688538f, 0.503891110420227f},  // a route moves pan off the grid
                           {64.0f, 0.7071067690849304f, 0.7071067690849304f},
                           {96.0f, 0.5f, 0.8660253882408142f},
                           {127.0f, 0.0883883461356163f, 0.996086061000824f},
                           {128.0f, 0.0f, 1.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.pan);
        VoiceFixture f(basicPatch());
        f.params[kVoicePan] = c.pan;
        f.voice.set(f.params, f.tables);
        EXPECT_EQ(f.voice.panLeft, c.left);
        EXPECT_EQ(f.voice.panRight, c.right);
    }
}

TEST(VoiceRender, FilterRoutingAndBalance) {
    TestPatch twoFilters = basicPatch();
    twoFilters.bytes[2] = 1;  // oscillator 1: TriSaw, rich in harmonics
    twoFilters.bytes[20] = 1;   // filter 1 low-pass
    twoFilters.bytes[21] = 50;
    twoFilters.bytes[23] = 3;   // filter 2 high-pass
    twoFilters.bytes[24] = 70;
    // Plays four blocks of the same note on a fresh voice, so two results differ only through
    // routing, balance and filter order.
    auto play = [&](uint8_t routing, uint8_t balance, bool swapFilters) {
        TestPatch p = twoFilters;
        p.bytes[26] = routing;
        p.bytes[27] = balance;
        if (swapFilters) {
            // Exchanges bytes 20 to 22 with 23 to 25. Under routing 0, which sounds filter 1
            // alone, the swapped patch gives the reference sound of filter 2.
            for (int i = 0; i < 3; ++i) std::swap(p.bytes[20 + i], p.bytes[23 + i]);
        }
        VoiceFixture f(p);
        f.noteOn(60, 100);
        return f.blocks(4);
    };
    const std::vector<float> filter1 = play(0, 64, false);
    const std::vector<float> filter2 = play(0, 64, true);
    // At balance 0 the weights are 1 and 0, so the parallel routing must match filter 1 alone bit
    // for bit; balance 128 mirrors this for filter 2.
    EXPECT_EQ(play(2, 0, false), filter1);
    EXPECT_EQ(play(2, 128, false), filter2);
    const std::vector<float> both = play(2, 64, false);
    EXPECT_NE(both, filter1);
    EXPECT_NE(both, filter2);
    // Any routing other than 0 and 2 runs the two filters in series.
    const std::vector<float> serial = play(1, 64, false);
    EXPECT_EQ(play(3, 64, false), serial);
    EXPECT_NE(serial, filter1);

    VoiceFixture weights(twoFilters);
    struct Case { float balance; float w1; float w2; };
    // The expected weights fit min(1, (128 - balance) / 64) and min(1, balance / 64). Balance 32
    // gives 1.5 capped to 1, and 0.5; at 64 both filters are at full weight.
    for (const Case& c : {Case{0, 1, 0}, Case{128, 0, 1}, Case{64, 1, 1}, Case{32, 1, 0.5f}, Case{96, 0.5f, 1}}) {
        SCOPED_TRACE(c.balance);
        weights.params[kFilterBalance] = c.balance;
        weights.voice.set(weights.params, weights.tables);
        EXPECT_EQ(weights.voice.filter1Weight, c.w1);
        EXPECT_EQ(weights.voice.filter2Weight, c.w2);
    }
}

// With no oscillator running, the mix still holds 2^-18 on both sides from the very first sample,
// where the gain ramp is at 0. The offset is therefore not scaled by the voice's gain.
TEST(VoiceRender, SilentVoiceAddsTheGuardOffset) {
    TestPatch p = basicPatch();
    p.bytes[2] = 0;  // every oscillator off
    VoiceFixture f(p);
    f.noteOn(60, 100);
    f.block();
    for (int32_t i = 0; i < f.tables.blockLength; ++i) {
        ASSERT_EQ(f.mix[i].left, 0x1p-18f);
        ASSERT_EQ(f.mix[i].right, 0x1p-18f);
    }
}

TEST(VoiceAmplitude, RampFollowsEnvelopeOne) {
    VoiceFixture f(basicPatch());  // attack 0, envGain 127, retrigger 2
    // Changed after the constructor's set, so the explicit set below has to run before advance can
    // use it.
    f.params[34] = 128.0f;         // sustain at the top: the level stays at 128
    f.noteOn(60, 100);
    EXPECT_EQ(f.voice.gain, 0.0f);
    f.voice.set(f.params, f.tables);
    f.voice.advance(f.tables);
    EXPECT_EQ(f.voice.envelopes[0].output, 127.0f);
    // The target gain is output / 128 = 127 / 128, and 0.0078125 is 1 / 128: the rise from 0 is
    // spread evenly over the 128 samples of a block.
    EXPECT_EQ(f.voice.gainStep, (127.0f / 128.0f) * 0.0078125f);
    // The first block fades in linearly from 0: sample i is scaled by i steps.
    for (StereoFrame& fr : f.mix) fr = {0.0f, 0.0f};
    f.voice.render({f.a, f.b, f.mix, nullptr, nullptr}, 128, f.tables);
    // Sample 0 is scaled by a gain of 0, which leaves just the guard offset.
    EXPECT_EQ(f.mix[0].left, 0x1p-18f);
    EXPECT_NEAR(f.voice.gain, 127.0f / 128.0f, 1e-6f);
    f.blocks(3);
    EXPECT_NEAR(f.voice.gain, 127.0f / 128.0f, 1e-6f);
    // Once the target is reached the step only corrects rounding: an error of 1e-6 spread over 128
    // samples is about 7.8e-9, within the tolerance.
    EXPECT_NEAR(f.voice.gainStep, 0.0f, 1e-8f);
}

TEST(VoiceNoteOn, ClearsTheDcFilter) {
    VoiceFixture f(basicPatch());
    f.voice.dcFilter.x1 = 0.5f;
    f.voice.dcFilter.y1 = 0.25f;
    // Mode 0 keeps envelope level, phase and gain across a note-on, so the clearing seen here
    // cannot come from a retrigger reset.
    f.params[kRetriggerMode] = 0;
    f.voice.set(f.params, f.tables);
    f.noteOn(60, 100);
    EXPECT_EQ(f.voice.dcFilter.x1, 0.0f);
    EXPECT_EQ(f.voice.dcFilter.y1, 0.0f);
}

// A slow attack leaves the stolen voice half way up when the next note takes it.
TEST(VoiceRetrigger, StolenVoiceKeepsWhatItsModeDoesNotReset) {
    for (uint8_t mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TestPatch p = basicPatch();
        // With one voice allowed, the second note has to take slot 0 from the first.
        p.polyphony = 1;
        p.bytes[32] = 64;  // attack 2 per block
        p.bytes[58] = mode;
        EngineFixture f;
        f.start({p});
        f.send({0x90, 60, 100});
        // Stops 30 samples into the sixth block, so the gain is caught part way along a ramp. At 2
        // per block the level is near 12, well short of 128, and the stage is still Attack.
        f.render(128 * 5 + 30);
        // A copy, because the next note overwrites this same slot; the reference taken after it
        // then shows the new state before any further block runs.
        const Voice before = f.engine->voices[0];
        ASSERT_EQ(before.envelopes[0].stage, EnvelopeStage::Attack);
        ASSERT_GT(before.envelopes[0].level, 0.0f);
        f.send({0x90, 64, 100});
        const Voice& after = f.engine->voices[0];
        EXPECT_EQ(f.slotOf(0, 64), 0);
        EXPECT_EQ(after.envelopes[0].stage, EnvelopeStage::Attack);
        EXPECT_EQ(after.oscillators[0].basePitch, 64.0f);
        if (mode == 0) {
            EXPECT_EQ(after.envelopes[0].level, before.envelopes[0].level);
            EXPECT_EQ(after.oscillators[0].phase, before.oscillators[0].phase);
            EXPECT_EQ(after.gain, before.gain);
        } else if (mode == 2) {
            // Level and gain restart together, so the new note fades in from silence.
            EXPECT_EQ(after.envelopes[0].level, 0.0f);
            EXPECT_EQ(after.gain, 0.0f);
            EXPECT_EQ(after.oscillators[0].phase, 0u);
        } else {  // 1, and any other nonzero mode, restart only the phases
            EXPECT_EQ(after.envelopes[0].level, before.envelopes[0].level);
            EXPECT_EQ(after.gain, before.gain);
            EXPECT_EQ(after.oscillators[0].phase, 0u);
        }
    }
}

TEST(VoiceLifetime, FinishedVoiceFreesItsSlot) {
    TestPatch p = basicPatch();
    p.bytes[36] = 30;  // a short release
    EngineFixture f;
    f.start({p});
    f.send({0x90, 60, 100});
    f.render(128 * 10);
    f.send({0x80, 60, 0});
    int32_t blocks = 0;
    // The bound turns a voice that never ends into a failed check rather than an endless loop.
    while (f.voicesOn(0) == 1 && blocks < 2000) {
        f.render(128);
        ++blocks;
    }
    EXPECT_EQ(f.voicesOn(0), 0);
    // More than ten blocks shows that the note faded through its release and was not cut at the
    // note-off.
    EXPECT_GT(blocks, 10);
    EXPECT_EQ(f.engine->voices[0].envelopes[0].stage, EnvelopeStage::Off);
    // A silent channel reads (0, 0) and outputs nothing more.
    float left, right;
    f.engine->getChannelLevel(0, left, right);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(right, 0.0f);

    // A decaying sustain ends the voice although the key is held.
    TestPatch fading = basicPatch();
    fading.bytes[34] = 0;  // sustain level 0
    fading.bytes[33] = 10;
    EngineFixture g;
    g.start({fading});
    g.send({0x90, 60, 100});
    blocks = 0;
    while (g.voicesOn(0) == 1 && blocks < 2000) {
        g.render(128);
        ++blocks;
    }
    EXPECT_EQ(g.voicesOn(0), 0);
    // No note-off was sent, so the gate is still 1 in the freed slot: the envelope alone ended the
    // voice.
    EXPECT_EQ(g.engine->voices[0].gate, 1);
}

TEST(VoiceLifetime, NoteOnAndOffBeforeOneBlockAreNeverHeard) {
    TestPatch p = basicPatch();
    p.bytes[32] = 64;  // the level starts at 0 and does not reach 128 at once
    EngineFixture f;
    f.start({p});
    f.send({0x90, 60, 127, 0x80, 60, 0});
    // The slot stays assigned after the note-off and is given up only once rendering runs.
    EXPECT_EQ(f.voicesOn(0), 1);
    // The zeros are exact, so not even the guard offset of a rendered voice shows in the output.
    for (float v : f.render(1000)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(f.voicesOn(0), 0);
}

TEST(EngineAllocation, FinishedReleaseLeavesAFreeSlot) {
    TestPatch p = basicPatch();
    p.polyphony = 2;
    p.bytes[36] = 0;  // release ends at the first step
    EngineFixture f;
    f.start({p});
    f.send({0x90, 60, 100, 62, 100});
    f.render(256);
    f.send({0x80, 62, 0});
    f.render(128);
    // The ended voice no longer counts toward the limit of 2, so note 64 can start beside note 60
    // without taking its slot.
    EXPECT_EQ(f.voicesOn(0), 1);
    f.send({0x90, 64, 100});
    EXPECT_GE(f.slotOf(0, 60), 0);  // nothing was stolen
    EXPECT_GE(f.slotOf(0, 64), 0);
    EXPECT_EQ(f.voicesOn(0), 2);
}

}  // namespace
}  // namespace ml
