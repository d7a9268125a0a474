/*
 * Checks how Envelope turns six parameter values into steps and factors, and how advance then
 * moves stage, level and output one block at a time. Tests build an envelope through makeEnvelope,
 * which applies the parameters and then forces a stage and level, so a transition can be tested
 * without playing up to it. The base settings give steps that floats hold exactly, which lets many
 * checks use equality. Longer runs count blocks against the number that the logarithm of the level
 * ratio predicts.
 */
#include "synth/units/envelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/alloc_counter.h"

namespace ml {

// Must stay in ml and outside the unnamed namespace: GoogleTest finds it by argument-dependent
// lookup, which searches the namespace of EnvelopeStage. The names are indexed by the stage's
// numeric value, so their order has to follow the enumerators.
void PrintTo(EnvelopeStage stage, std::ostream* os) {
    constexpr const char* kNames[] = {"Off", "Attack", "Decay", "Sustain", "Release"};
    const auto index = static_cast<int32_t>(stage);
    *os << (index >= 0 && index < 5 ? kNames[index] : "invalid stage");
}

namespace {

// envAttack, envDecay, envSustain, envSustainSlope, envRelease, envGain.
struct Params {
    float values[6];
};

// Attack step 2, decay and release factor 1 − 2^-11 (exact in float),
// sustain 64 held flat, gain 1 so that output equals level.
constexpr Params kBase = {{64.0f, 128.0f, 64.0f, 64.0f, 128.0f, 128.0f}};
// Equals 2047/2048. One step from 64 gives exactly 63.96875, so such levels can be compared with
// EXPECT_EQ.
constexpr float kSlowFactor = 1.0f - 0x1p-11f;

// Stage and level are written after set, so they stand whatever set does. They may form a state
// that ordinary playing would hardly reach, such as a decay at level 0.0001.
Envelope makeEnvelope(const Params& params, EnvelopeStage stage, float level) {
    Envelope env{};
    env.set(params.values);
    env.stage = stage;
    env.level = level;
    return env;
}

// Copies kBase and replaces one value, so a case differs from the base in that parameter alone.
// The index follows the order of Params and must lie in 0 to 5; it is not checked.
Params with(int index, float value) {
    Params p = kBase;
    p.values[index] = value;
    return p;
}

TEST(EnvelopeSet, ConvertsParameters) {
    struct Case {
        int index;
        float value;
        float Envelope::*field;
        float expected;
        float tolerance;  // 0: exact
    };
    // The attack steps lie a factor of 64 apart: 128, 2 and 1/32 for the values 0, 64 and 128. A
    // value of 0 gives a decay or release factor of 0, which ends that stage in one block.
    const Case kCases[] = {
        {0, 0.0f, &Envelope::attackStep, 128.0f, 0.0f},
        {0, 64.0f, &Envelope::attackStep, 2.0f, 0.0f},
        {0, 128.0f, &Envelope::attackStep, 0x1p-5f, 0.0f},
        {1, 0.0f, &Envelope::decayFactor, 0.0f, 0.0f},
        {1, 64.0f, &Envelope::decayFactor, 0.9779029f, 1e-7f},
        {1, 128.0f, &Envelope::decayFactor, kSlowFactor, 0.0f},
        {2, 37.0f, &Envelope::sustainLevel, 37.0f, 0.0f},
        {3, 64.0f, &Envelope::sustainFactor, 1.0f, 0.0f},
        {3, 127.0f, &Envelope::sustainFactor, 1.0882896f, 1e-7f},
        {3, 0.0f, &Envelope::sustainFactor, 0.9176399f, 1e-7f},
        {4, 0.0f, &Envelope::releaseFactor, 0.0f, 0.0f},
        {4, 64.0f, &Envelope::releaseFactor, 0.9779029f, 1e-7f},
        {5, 64.0f, &Envelope::gain, 0.5f, 0.0f},
        {5, 128.0f, &Envelope::gain, 1.0f, 0.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "param " << c.index << " = " << c.value);
        const Params p = with(c.index, c.value);
        Envelope env{};
        env.set(p.values);
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(env.*c.field, c.expected);
        } else {
            EXPECT_NEAR(env.*c.field, c.expected, c.tolerance);
        }
    }
}

TEST(EnvelopeSet, LeavesStageLevelAndOutputAlone) {
    Envelope env{};
    env.stage = EnvelopeStage::Sustain;
    env.level = 33.0f;
    // Differs from level times gain, which would be 33, so a set that recomputed the output would
    // be caught.
    env.output = 12.0f;
    env.set(kBase.values);
    EXPECT_EQ(env.stage, EnvelopeStage::Sustain);
    EXPECT_EQ(env.level, 33.0f);
    EXPECT_EQ(env.output, 12.0f);
}

TEST(EnvelopeInit, StopsButKeepsLevel) {
    Envelope env = makeEnvelope(kBase, EnvelopeStage::Decay, 90.0f);
    env.output = 45.0f;
    env.init();
    EXPECT_EQ(env.stage, EnvelopeStage::Off);
    EXPECT_EQ(env.level, 90.0f);
    EXPECT_EQ(env.output, 45.0f);
}

// One advance from every stage, with the gate held and released, including
// the transitions that continue into the new stage in the same advance.
TEST(EnvelopeAdvance, FollowsTransitionTable) {
    using S = EnvelopeStage;
    struct Case {
        const char* name;
        Params params;
        S stage;
        float level;
        int32_t gate;
        S expectedStage;
        float expectedLevel;
    };
    // The nearest float above the floor. With a flat slope the level does not move, so this row
    // and the one at the floor itself pin the comparison: equal ends the envelope, one step above
    // goes on.
    const float justAboveFloor = std::nextafter(kEnvelopeFloorLevel, 1.0f);
    // Levels near a limit force the transitions: 127 + 2 = 129 is cut to 128, and a decay step
    // from 64.01 gives about 63.98, below the sustain of 64, so the level becomes exactly 64.
    // Releasing the gate applies the first release step in the same call, so 64 becomes 63.96875.
    const Case kCases[] = {
        {"off, held: attacks at once", kBase, S::Off, 0.0f, 1, S::Attack, 2.0f},
        {"off, held, fastest attack: straight to decay", with(0, 0.0f), S::Off, 0.0f, 1, S::Decay, 128.0f},
        {"off, released: level cleared", kBase, S::Off, 5.0f, 0, S::Off, 0.0f},
        {"attack, held: linear step", kBase, S::Attack, 10.0f, 1, S::Attack, 12.0f},
        {"attack, held: clamps at the top", kBase, S::Attack, 127.0f, 1, S::Decay, 128.0f},
        {"attack, held: exactly 128 is the top", kBase, S::Attack, 126.0f, 1, S::Decay, 128.0f},
        {"attack, released: first release step", kBase, S::Attack, 64.0f, 0, S::Release, 64.0f * kSlowFactor},
        {"attack, released at 0: off", kBase, S::Attack, 0.0f, 0, S::Off, 0.0f},
        {"decay, held: multiplicative step", kBase, S::Decay, 128.0f, 1, S::Decay, 128.0f * kSlowFactor},
        {"decay, held: reaches sustain", kBase, S::Decay, 64.01f, 1, S::Sustain, 64.0f},
        {"decay, held, factor 0: jumps to sustain", with(1, 0.0f), S::Decay, 128.0f, 1, S::Sustain, 64.0f},
        {"decay, held, sustain 0: floored", with(2, 0.0f), S::Decay, 0.0001f, 1, S::Off, 0.0f},
        {"decay, released: first release step", kBase, S::Decay, 100.0f, 0, S::Release, 100.0f * kSlowFactor},
        {"sustain, held, flat slope: holds", kBase, S::Sustain, 80.0f, 1, S::Sustain, 80.0f},
        {"sustain, held, rising: clamps at 128", with(3, 127.0f), S::Sustain, 127.9f, 1, S::Sustain, 128.0f},
        {"sustain, held: floor includes equality", kBase, S::Sustain, kEnvelopeFloorLevel, 1, S::Off, 0.0f},
        {"sustain, held: just above the floor holds", kBase, S::Sustain, justAboveFloor, 1, S::Sustain, justAboveFloor},
        {"sustain, released: first release step", kBase, S::Sustain, 64.0f, 0, S::Release, 64.0f * kSlowFactor},
        {"release, held: attacks from the current level", kBase, S::Release, 30.0f, 1, S::Attack, 32.0f},
        {"release, held, fastest attack: straight to decay", with(0, 0.0f), S::Release, 7.0f, 1, S::Decay, 128.0f},
        {"release, released: multiplicative step", kBase, S::Release, 64.0f, 0, S::Release, 64.0f * kSlowFactor},
        {"release, released, factor 0: off", with(4, 0.0f), S::Release, 64.0f, 0, S::Off, 0.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Envelope env = makeEnvelope(c.params, c.stage, c.level);
        env.advance(c.gate);
        EXPECT_EQ(env.stage, c.expectedStage);
        EXPECT_EQ(env.level, c.expectedLevel);
        EXPECT_EQ(env.output, c.expectedLevel);  // gain 1
    }
}

TEST(EnvelopeAdvance, DecayEqualToSustainEndsDecay) {
    Envelope env = makeEnvelope(kBase, EnvelopeStage::Decay, 100.0f);
    // The same expression as the decay step, so both sides are the same float, 99.951171875.
    // Reaching the sustain level exactly must count as arrival; otherwise the envelope would stay
    // in Decay for another block.
    env.sustainLevel = 100.0f * kSlowFactor;
    env.advance(1);
    EXPECT_EQ(env.stage, EnvelopeStage::Sustain);
    EXPECT_EQ(env.level, env.sustainLevel);
}

TEST(EnvelopeAdvance, AttackAt64TakesSixtyFourBlocks) {
    Envelope env = makeEnvelope(kBase, EnvelopeStage::Attack, 0.0f);
    // Block 63 leaves the level at 126, still in Attack. The next step lands on 128 exactly, and
    // the decay does not pull it down within that block.
    for (int block = 1; block < 64; ++block) {
        env.advance(1);
        ASSERT_EQ(env.stage, EnvelopeStage::Attack) << block;
        ASSERT_EQ(env.level, 2.0f * static_cast<float>(block)) << block;
    }
    env.advance(1);
    EXPECT_EQ(env.stage, EnvelopeStage::Decay);
    EXPECT_EQ(env.level, 128.0f);
    env.advance(1);  // the next block makes the first decay step
    EXPECT_EQ(env.level, 128.0f * kSlowFactor);
}

TEST(EnvelopeAdvance, ZeroSustainEndsWhileHeld) {
    const Params p = {{0.0f, 64.0f, 0.0f, 64.0f, 64.0f, 128.0f}};
    Envelope env = makeEnvelope(p, EnvelopeStage::Attack, 0.0f);
    int blocks = 0;
    // The cap ends the loop if the envelope never stops, so the stage check below fails instead of
    // the test hanging.
    while (env.stage != EnvelopeStage::Off && blocks < 100000) {
        env.advance(1);
        ++blocks;
    }
    EXPECT_EQ(env.stage, EnvelopeStage::Off);
    EXPECT_EQ(env.level, 0.0f);
    EXPECT_EQ(env.output, 0.0f);
    // One attack block, then about 620 decay blocks from 128 to 2^-13.
    EXPECT_NEAR(blocks, 622, 2);
}

TEST(EnvelopeAdvance, SinkingSustainEndsAtTheFloor) {
    Envelope env = makeEnvelope(with(3, 0.0f), EnvelopeStage::Sustain, 64.0f);
    int blocks = 0;
    while (env.stage == EnvelopeStage::Sustain && blocks < 1000) {
        env.advance(1);
        ++blocks;
        ASSERT_LE(env.level, 64.0f);
    }
    // 64 / 2^-13 is 2^19, whose logarithm 13.17 divided by 0.086 gives about 153.2, so the floor
    // is passed on block 154.
    EXPECT_EQ(env.stage, EnvelopeStage::Off);
    // log(64 / 2^-13) / -log(0.91764)
    EXPECT_NEAR(blocks, 154, 2);
}

TEST(EnvelopeAdvance, GainScalesOutputOnly) {
    // kBase's own release factor would need about 28,000 blocks to reach the floor, far more than
    // the loop runs.
    Params fullGain = with(4, 64.0f);  // releases in about 620 blocks
    Params halfGain = fullGain;
    halfGain.values[5] = 64.0f;
    Envelope full = makeEnvelope(fullGain, EnvelopeStage::Off, 0.0f);
    Envelope half = makeEnvelope(halfGain, EnvelopeStage::Off, 0.0f);
    for (int block = 0; block < 3000; ++block) {
        // Held for 200 blocks: 64 of attack, then 136 of decay down to about 120. The release ends
        // near block 817, so the comparison also covers a long stretch in Off.
        const int32_t gate = block < 200 ? 1 : 0;
        full.advance(gate);
        half.advance(gate);
        ASSERT_EQ(half.stage, full.stage) << block;
        ASSERT_EQ(half.level, full.level) << block;
        ASSERT_EQ(half.output, full.level * 0.5f) << block;
    }
    EXPECT_EQ(full.stage, EnvelopeStage::Off);
}

TEST(EnvelopeAdvance, AllocatesNothing) {
    Envelope env = makeEnvelope(kBase, EnvelopeStage::Attack, 0.0f);
    // Read after the envelope is built, so the count covers advance alone. Releasing the gate
    // halfway takes the run through Attack, Decay and Release.
    const uint64_t before = test::allocationCount();
    for (int block = 0; block < 1000; ++block) env.advance(block < 500 ? 1 : 0);
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
