/*
 * Checks the low-frequency oscillator block by block: parameter conversion, wave shapes, polarity,
 * note restarts, one-shot cycles and random sample-and-hold values. An advance computes the output
 * for the current phase and then steps the phase, so the first output after init belongs to phase
 * 0. The phase is a 32-bit fraction of a cycle that wraps by overflow, and a wrap is what makes
 * sample-and-hold draw a new value. Most tests use rate 128, where four blocks make exactly one
 * cycle.
 */
#include "synth/units/lfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/alloc_counter.h"
#include "synth/core/synth_math.h"

namespace ml {
namespace {

// lfoWave, lfoKeySync, lfoOneShot, lfoRate, lfoPhase, lfoPolarity, lfoAmount.
struct Params {
    // Values are raw floats, selectors included; set does the rounding.
    float values[7];
};

// The fraction keeps the top 23 bits of the phase: 0xFFFFFFFF >> 9 is 8388607, and divided by
// 8388608 that is just below 1.
constexpr float kTopOfWave = 0.99999988079071044921875f;  // fraction of 0xFFFFFFFF

// init resets the phase and stores the seed, while set touches neither, so the two calls don't
// disturb each other.
Lfo makeLfo(const Params& p, uint32_t seed = 0) {
    Lfo lfo{};
    lfo.init(seed);
    lfo.set(p.values);
    return lfo;
}

// Reads the output after each advance and leaves the LFO where it stopped, so a second call
// continues the same run.
std::vector<float> outputs(Lfo& lfo, int count) {
    std::vector<float> result;
    for (int i = 0; i < count; ++i) {
        lfo.advance();
        result.push_back(lfo.output);
    }
    return result;
}

// Each value is used for both rate and phase. The increment is 2^(20 + 10 × value / 128), so 64
// gives 2^25. The start phase is value / 128 of a cycle, so 100 gives 100 × 2^25 = 0xC8000000.
TEST(LfoSet, RateAndStartPhase) {
    struct Case {
        float value;
        uint32_t increment;
        uint32_t startPhase;
    };
    constexpr Case kCases[] = {
        {0.0f, 1u << 20, 0u},
        {32.0f, 5931642u, 0x40000000u},  // 5931641.5 rounds to even
        {64.0f, 1u << 25, 0x80000000u},
        {100.0f, 235720176u, 0xC8000000u},
        {128.0f, 1u << 30, 0u},  // a whole cycle is phase 0 again
        {1.0f, 1106924u, 1u << 25},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        const Lfo lfo = makeLfo({{0, 0, 0, c.value, c.value, 0, 1}});
        EXPECT_EQ(lfo.increment, c.increment);
        EXPECT_EQ(lfo.startPhase, c.startPhase);
    }
}

// A parameter change in the middle of a run must not jump the phase or the random state. The
// output also stays as it was until the next advance.
TEST(LfoSet, RoundsSelectorsAndKeepsRunningState) {
    Lfo lfo = makeLfo({{0, 0, 0, 64, 0, 0, 10}}, 1234u);
    lfo.advance();
    lfo.advance();
    const Lfo before = lfo;
    lfo.set(Params{{2.5f, 0.5f, 1.5f, 100, 64, 1.4f, 20}}.values);
    EXPECT_EQ(lfo.wave, 2);     // ties to even
    EXPECT_EQ(lfo.keySync, 0);  // 0.5 rounds to 0
    EXPECT_EQ(lfo.oneShot, 2);
    EXPECT_EQ(lfo.amplitude, -20.0f);  // 1.4 rounds to Negative
    EXPECT_EQ(lfo.phase, before.phase);
    EXPECT_EQ(lfo.output, before.output);
    EXPECT_EQ(lfo.randomState, before.randomState);
    EXPECT_EQ(lfo.previousPhase, before.previousPhase);
}

// init leaves the last output in place as well; it changes with the next advance.
TEST(LfoInit, ResetsPhaseAndSeedsOnly) {
    Lfo lfo = makeLfo({{4, 1, 1, 50, 30, 2, 40}}, 7u);
    for (int i = 0; i < 5; ++i) lfo.advance();
    const Lfo before = lfo;
    lfo.init(99u);
    EXPECT_EQ(lfo.phase, 0u);
    EXPECT_EQ(lfo.previousPhase, 0u);
    EXPECT_EQ(lfo.randomState, 99u);
    EXPECT_EQ(lfo.increment, before.increment);
    EXPECT_EQ(lfo.startPhase, before.startPhase);
    EXPECT_EQ(lfo.output, before.output);
    EXPECT_EQ(lfo.amplitude, before.amplitude);
}

// Rate 100 steps by 235720176 / 2^32, about 0.0548828 of a cycle, which amount 100 turns into
// 5.48828 per block.
TEST(LfoWaves, SawRisesByOneIncrementPerBlock) {
    Lfo lfo = makeLfo({{0, 0, 0, 100, 0, 0, 100}});
    const std::vector<float> expected = {0.0f, 5.488276481628418f, 10.976564407348633f,
                                         16.464853286743164f, 21.953142166137695f};
    EXPECT_EQ(outputs(lfo, 5), expected);
    EXPECT_NEAR(expected[1], 5.48828f, 1e-5f);
}

// Rate 128 gives four blocks per cycle: phases 0, 1/4, 1/2, 3/4.
TEST(LfoWaves, QuarterCycleValues) {
    constexpr float kSineTop = 0.9999935f;  // fastSine(π/2)
    struct Case {
        float wave;
        float expected[4];
    };
    // Waves rise from 0 to just under 1, and the sine is moved into that range with × 0.5 + 0.5.
    // The triangle's last value is the fraction of 0x7FFFFFFF, one step below a half. The sine
    // entries use fastSine itself because its result is approximate.
    const Case kCases[] = {
        {0, {0.0f, 0.25f, 0.5f, 0.75f}},
        {1, {0.0f, 0.5f, kTopOfWave, 0.4999998807907104f}},
        {2, {0.0f, 0.0f, kTopOfWave, kTopOfWave}},
        {3, {0.5f, kSineTop * 0.5f + 0.5f, fastSine(kPi) * 0.5f + 0.5f,
             fastSine(0.75f * kTwoPi) * 0.5f + 0.5f}},
        {5, {0.0f, 0.25f, 0.5f, 0.75f}},
        {7, {0.0f, 0.25f, 0.5f, 0.75f}},
        {8, {0.0f, 0.25f, 0.5f, 0.75f}},   // modulo 8: Saw
        {10, {0.0f, 0.0f, kTopOfWave, kTopOfWave}},  // modulo 8: Square
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.wave);
        Lfo lfo = makeLfo({{c.wave, 0, 0, 128, 0, 0, 1}});
        // Eight blocks cover two cycles, so the second half also checks the wrap.
        const std::vector<float> got = outputs(lfo, 8);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i], c.expected[i % 4]);
        }
    }
    Lfo square = makeLfo({{2, 0, 0, 128, 0, 0, 100}});
    EXPECT_EQ(outputs(square, 4), (std::vector<float>{0.0f, 0.0f, 99.99998474121094f, 99.99998474121094f}));
}

// Negative flips the sign of the amount. Polarity 2 shifts the wave down by half the amount, so 0
// to 100 becomes −50 to 50. The square wave supplies both extremes, at blocks 0 and 2.
TEST(LfoPolarities, ScaleAndShift) {
    struct Case {
        float polarity;
        float low;   // output at wave value 0
        float high;  // output at wave value 0.99999988
    };
    constexpr Case kCases[] = {
        {0, 0.0f, 99.99998474121094f},
        {1, 0.0f, -99.99998474121094f},
        {2, -50.0f, 49.99998474121094f},
        {3, 0.0f, 99.99998474121094f},  // unknown: Positive
        {128, 0.0f, 99.99998474121094f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.polarity);
        Lfo lfo = makeLfo({{2, 0, 0, 128, 0, c.polarity, 100}});
        const std::vector<float> got = outputs(lfo, 4);
        EXPECT_EQ(got[0], c.low);
        EXPECT_EQ(got[2], c.high);
    }
}

TEST(LfoKeySync, RestartsAtStartPhaseOnlyWhenOn) {
    Lfo synced = makeLfo({{0, 1, 0, 64, 64, 0, 100}});
    Lfo free = makeLfo({{0, 0, 0, 64, 64, 0, 100}});
    for (int i = 0; i < 3; ++i) {
        synced.advance();
        free.advance();
    }
    synced.noteOn();
    free.noteOn();
    EXPECT_EQ(synced.phase, 0x80000000u);
    // The highest possible previous phase makes the next advance see a wrap, which is how
    // sample-and-hold draws at once on a note.
    EXPECT_EQ(synced.previousPhase, 0xFFFFFFFFu);
    // Three blocks of 2^25 each: without key sync the note changes nothing.
    EXPECT_EQ(free.phase, 3u << 25);
    synced.advance();
    EXPECT_EQ(synced.output, 50.0f);

    Lfo sine = makeLfo({{3, 1, 0, 64, 0, 0, 100}});
    outputs(sine, 7);
    sine.noteOn();
    sine.advance();
    EXPECT_EQ(sine.output, 50.0f);
}

// Rate 127 steps by about 0.2368 of a cycle, so the fifth step is the one that would wrap.
// One-shot parks the phase at 0xFFFFFFFF instead, and the output holds at 128 × 0.99999988.
TEST(LfoOneShot, HoldsAtTheEndUntilTheNextNote) {
    Lfo lfo = makeLfo({{0, 1, 1, 127, 0, 0, 128}});
    lfo.noteOn();
    const uint32_t increment = lfo.increment;
    // Rounds the division up, in 64 bits because 2^32 doesn't fit in 32.
    const uint64_t blocksToWrap = ((1ull << 32) + increment - 1) / increment;
    float last = -1.0f;
    for (uint64_t i = 0; i < blocksToWrap; ++i) {
        lfo.advance();
        ASSERT_GT(lfo.output, last) << i;  // one rising cycle
        last = lfo.output;
    }
    EXPECT_EQ(lfo.phase, 0xFFFFFFFFu);
    for (int i = 0; i < 10; ++i) {
        lfo.advance();
        ASSERT_EQ(lfo.output, 127.99998474121094f) << i;
    }
    lfo.noteOn();
    lfo.advance();
    EXPECT_EQ(lfo.output, 0.0f);
}

TEST(LfoOneShot, OffRunsFreely) {
    Lfo lfo = makeLfo({{0, 0, 0, 128, 0, 0, 1}});
    outputs(lfo, 4);
    lfo.advance();  // after the wrap the cycle begins again
    EXPECT_EQ(lfo.output, 0.0f);
}

// init leaves phase and previous phase both at 0, so the first block sees no wrap and plays the
// seed itself. The first draw comes with the fifth block.
TEST(LfoSampleHold, FirstValueIsTheSeedThenOneDrawPerCycle) {
    constexpr uint32_t kSeed = 0x12345678u;
    Lfo lfo = makeLfo({{4, 0, 0, 128, 0, 0, 1}}, kSeed);
    const float first = phaseFraction(kSeed);
    const float second = phaseFraction(noiseStep(kSeed));
    const float third = phaseFraction(noiseStep(noiseStep(kSeed)));
    const std::vector<float> expected = {first, first, first, first, second, second,
                                         second, second, third};
    EXPECT_EQ(outputs(lfo, 9), expected);
}

// Rate 0 needs 4096 blocks per cycle, so the new value can only come from the note and not from a
// natural wrap.
TEST(LfoSampleHold, KeySyncedNoteOnDrawsAtOnce) {
    constexpr uint32_t kSeed = 42u;
    Lfo lfo = makeLfo({{4, 1, 0, 0, 32, 0, 1}}, kSeed);
    outputs(lfo, 2);
    EXPECT_EQ(lfo.output, phaseFraction(kSeed));
    lfo.noteOn();
    lfo.advance();
    EXPECT_EQ(lfo.output, phaseFraction(noiseStep(kSeed)));
    lfo.advance();  // still within the cycle: held
    EXPECT_EQ(lfo.output, phaseFraction(noiseStep(kSeed)));
}

// The generator step and the phase fraction written out here, so that the
// expected values do not come from the helpers the LFO itself uses.
constexpr uint32_t stepByHand(uint32_t s) { return s * 0x0BB38435u + 0x3619636Bu; }
// After the shift 23 bits remain, which a float holds exactly, so the division by 2^23 loses
// nothing.
float fractionByHand(uint32_t s) { return static_cast<float>(s >> 9) / 8388608.0f; }

// A key-synced one-shot draws on its note-on, holds through the cycle and at
// the end of it (the phase parks at 0xFFFFFFFF, which is no wrap), and draws
// again on the next note-on.
TEST(LfoSampleHold, OneShotHoldsItsLastValue) {
    Lfo lfo = makeLfo({{4, 1, 1, 128, 0, 0, 1}}, 5u);
    lfo.noteOn();
    const float firstDraw = fractionByHand(stepByHand(5u));
    // Four blocks play the cycle and eight more run with the phase parked.
    const std::vector<float> got = outputs(lfo, 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], firstDraw) << i;
    lfo.noteOn();
    const float secondDraw = fractionByHand(stepByHand(stepByHand(5u)));
    const std::vector<float> again = outputs(lfo, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(again[i], secondDraw) << i;
    // Without this, a generator that repeats its value would pass both loops.
    EXPECT_NE(firstDraw, secondDraw);
}

// Free-running at rate 128 (a quarter cycle per block), a draw happens exactly
// at every wrap: four blocks per value, three draws in nine blocks.
TEST(LfoSampleHold, FreeRunningDrawsAtEveryWrap) {
    constexpr uint32_t kSeed = 0xCAFEF00Du;
    Lfo lfo = makeLfo({{4, 0, 0, 128, 0, 0, 1}}, kSeed);
    const uint32_t s1 = stepByHand(kSeed), s2 = stepByHand(s1);
    const std::vector<float> expected = {fractionByHand(kSeed), fractionByHand(kSeed), fractionByHand(kSeed),
                                         fractionByHand(kSeed), fractionByHand(s1),     fractionByHand(s1),
                                         fractionByHand(s1),     fractionByHand(s1),     fractionByHand(s2)};
    EXPECT_EQ(outputs(lfo, 9), expected);
}

// The third LFO repeats the first one's seed and shows what it yields without a neighbour, so
// shared random state would make the two drift apart.
TEST(LfoSampleHold, SeparateStatesPerLfo) {
    const Params p = {{4, 0, 0, 128, 0, 0, 1}};
    Lfo a = makeLfo(p, 0x11111111u);
    Lfo b = makeLfo(p, 0x22222222u);
    Lfo aAlone = makeLfo(p, 0x11111111u);
    for (int i = 0; i < 40; ++i) {
        a.advance();
        b.advance();
        aAlone.advance();
        ASSERT_EQ(a.output, aAlone.output) << i;
        // The fraction drops the low 9 bits of the state, so differing outputs at every block
        // depend on these two seeds; other pairs could coincide at times.
        ASSERT_NE(a.output, b.output) << i;
    }
}

TEST(LfoAdvance, AllocatesNothing) {
    Lfo lfo = makeLfo({{3, 1, 0, 90, 10, 2, 64}});
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 1000; ++i) lfo.advance();
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
