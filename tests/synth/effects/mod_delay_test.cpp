#include "synth/effects/mod_delay.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"

namespace ml {
namespace {

// The offset the unit adds to its input, seen in the output whenever the input is silent. 1 +
// 2^-18 fits a float exactly, so the tests can compare with it using EXPECT_EQ.
constexpr float kEps = 0x1p-18f;
using Params = std::array<float, kModDelayParamCount>;

// A unit with rings of its own, filled with junk so that init has to clear them.
struct DelayFixture {
    // The fixture owns the rings and the unit holds only raw pointers into them. Resizing a vector
    // would leave the unit with stale pointers, and a copied fixture's unit would still point at
    // the original's rings.
    std::vector<float> left;
    std::vector<float> right;
    ModDelay unit{};

    explicit DelayFixture(int32_t length) : left(length, 0.5f), right(length, -0.5f) {
        unit.bufferLeft = left.data();
        unit.bufferRight = right.data();
        // Wrapping with a mask works only when length is a power of two; the tests use 2048 and
        // 32768.
        unit.mask = length - 1;
        // Must come after the pointers and the mask are in place, since init clears the rings
        // through them.
        unit.init();
    }
    void set(const Params& p, int32_t rate = 44100) { unit.set(p.data(), test::tablesAt(rate)); }

    // Impulse of 1.0 on both sides at frame 0, silence after, in blocks of 128.
    std::vector<StereoFrame> impulseInsert(int32_t frames) {
        // The same vector serves as input and output, because renderInsert overwrites its frames.
        // frames must be at least 1 for the impulse to fit, and the last block is shorter when
        // frames is not a multiple of 128.
        std::vector<StereoFrame> out(frames, StereoFrame{0.0f, 0.0f});
        out[0] = {1.0f, 1.0f};
        for (int32_t i = 0; i < frames; i += 128) unit.renderInsert(out.data() + i, std::min(128, frames - i));
        return out;
    }
};

// Linear congruential generator that relies on unsigned arithmetic wrapping at 2^32. The caller
// keeps the state, so one seed gives the same sequence on each run.
uint32_t noise(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s;
}
float noiseSample(uint32_t& s, float amplitude) {
    return (static_cast<float>(noise(s) >> 8) * 0x1p-23f - 1.0f) * amplitude;
}

TEST(ModDelaySet, ConvertsParameters) {
    struct Case {
        const char* name;
        int32_t length;
        int32_t rate;
        Params p;
        float wet, dry, feedback;
        int32_t delayLeft, delayRight, lfoRate;
        uint32_t depth, phaseOffset;
    };
    // Parameters are mix, feedback, left delay, right delay, rate, depth and phase. Mix 96 gives
    // wet (96 - 64) / 64 = 0.5 and dry 1 - |wet| = 0.5; feedback 127 gives 63/64. A delay step is
    // 8 samples in the 2048 ring (127 gives 1016) and 248 in the 32768 ring. Phase 96 is (96 - 64)
    // / 128, a quarter cycle, or 0x40000000. The LFO rate grows about 32 times per 64 steps and
    // shrinks by 44100/48000 at the higher sample rate.
    const Case kCases[] = {
        {"bypass", 2048, 44100, {64, 64, 0, 0, 0, 0, 64}, 0.0f, 1.0f, 0.0f, 0, 0, 1928, 0, 0},
        // 0.5 × 1023 = 511.5 rounds to the even 512.
        {"chorus", 2048, 44100, {0, 127, 127, 128, 64, 64, 0}, -1.0f, 0.0f, 0.984375f, 1016, 1024, 61685, 512,
         0x80000000u},
        {"global", 32768, 44100, {96, 0, 1, 2, 128, 128, 96}, 0.5f, 0.5f, -1.0f, 248, 496, 1973916, 1023,
         0x40000000u},
        {"rate at 48000", 2048, 48000, {64, 64, 0, 0, 64, 0, 64}, 0.0f, 1.0f, 0.0f, 0, 0, 56673, 0, 0},
        // Bytes above 128 only reach the global delay; they hold at 128.
        {"global above 128", 32768, 44100, {255, 255, 200, 129, 255, 255, 255}, 1.0f, 0.0f, 1.0f, 31744, 31744,
         1973916, 1023, 0x80000000u},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DelayFixture f(c.length);
        f.set(c.p, c.rate);
        EXPECT_EQ(f.unit.wet, c.wet);
        EXPECT_EQ(f.unit.dry, c.dry);
        EXPECT_EQ(f.unit.feedback, c.feedback);
        EXPECT_EQ(f.unit.delayLeft, c.delayLeft);
        EXPECT_EQ(f.unit.delayRight, c.delayRight);
        EXPECT_EQ(f.unit.rate, c.lfoRate);
        EXPECT_EQ(f.unit.depth, c.depth);
        EXPECT_EQ(f.unit.phaseOffset, c.phaseOffset);
        // set leaves the running position and phase alone, so both still hold the 0 from init.
        EXPECT_EQ(f.unit.writePos, 0);
        EXPECT_EQ(f.unit.modPhase, 0u);
    }
    DelayFixture f(2048);
    EXPECT_EQ(f.left, std::vector<float>(2048, 0.0f));
    EXPECT_EQ(f.right, std::vector<float>(2048, 0.0f));
}

// Without modulation the right tap returns the sample exactly delayRight
// old and the left one delayLeft − 1 old; the input offset follows.
TEST(ModDelayTaps, DepthZeroGivesExactBaseDelays) {
    struct Case {
        int32_t length;
        float delayParamLeft, delayParamRight;
        int32_t left, right;  // expected delays in samples
    };
    // Parameter 3 on the short ring is 3 × 8 = 24 samples, so the left tap answers after 23;
    // parameter 1 on the long ring is 248, so after 247. The right tap has no such shift: 5 × 8 =
    // 40.
    constexpr Case kCases[] = {{2048, 3, 5, 23, 40}, {32768, 1, 2, 247, 496}, {2048, 128, 128, 1023, 1024}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.length);
        // Two cases share the length 2048, so the parameter is needed to tell them apart.
        SCOPED_TRACE(c.delayParamLeft);
        DelayFixture insert(c.length);
        insert.set({128, 64, c.delayParamLeft, c.delayParamRight, 40, 0, 64});
        // The 8 extra frames show that only the offset follows the echo.
        const std::vector<StereoFrame> out = insert.impulseInsert(c.right + 8);

        DelayFixture send(c.length);
        send.set({128, 64, c.delayParamLeft, c.delayParamRight, 40, 0, 64});
        std::vector<float> bus(c.right + 8, 0.0f);
        bus[0] = 1.0f;
        // A master that is not silent proves that renderSend adds to it instead of overwriting it.
        std::vector<StereoFrame> master(bus.size(), StereoFrame{0.25f, -0.25f});
        for (size_t i = 0; i < bus.size(); i += 128) {
            send.unit.renderSend(bus.data() + i, master.data() + i, static_cast<int32_t>(std::min<size_t>(128, bus.size() - i)));
        }

        for (int32_t n = 0; n < c.right + 8; ++n) {
            // The cleared ring gives exact zeros until the echo arrives, and feedback 64 is gain
            // 0, so there is no second echo.
            const float left = n < c.left ? 0.0f : (n == c.left ? 1.0f + kEps : kEps);
            const float right = n < c.right ? 0.0f : (n == c.right ? 1.0f + kEps : kEps);
            ASSERT_EQ(out[n].left, left) << "frame " << n;
            ASSERT_EQ(out[n].right, right) << "frame " << n;
            ASSERT_EQ(master[n].left, 0.25f + left) << "frame " << n;
            ASSERT_EQ(master[n].right, -0.25f + right) << "frame " << n;
        }
    }
}

// With a left delay of 0 the left tap reads the slot about to be written:
// the sample from a whole ring length ago. That reading is kept as it is.
TEST(ModDelayTaps, LeftTapAtZeroDelayReadsTheOldestSample) {
    DelayFixture f(2048);
    f.set({128, 64, 0, 1, 40, 0, 64});
    const std::vector<StereoFrame> out = f.impulseInsert(2100);
    for (int32_t n = 0; n < 2100; ++n) {
        // The left tap reads slot (writePos - delayLeft + 1) & mask. At frame 2047 that is 2048 &
        // 2047 = 0, the slot that took the impulse at frame 0.
        const float expected = n < 2047 ? 0.0f : (n == 2047 ? 1.0f + kEps : kEps);
        ASSERT_EQ(out[n].left, expected) << "frame " << n;
    }
}

// One frame read from ramp rings (slot k holds k) shows which slots a tap
// reads and with which fraction: the result is the read position.
TEST(ModDelayTaps, TriangleModulationAndInterpolation) {
    struct Case {
        const char* name;
        uint32_t modPhase, phaseOffset, depth;
        int32_t delayLeft, delayRight, writePos;
        float left, right;
    };
    // Modulation is depth times a triangle that rises over the first half cycle. Phase 0x20000000
    // is 1/4 of the way up, so depth 3 adds 0.75 samples: left 100 - 10 + 1 - 0.75 = 90.25, right
    // one less. In the falling case the doubled phase 0xC0000000 inverts to 0x3FFFFFFF; times 3
    // and cut to 23 bits this is 6291455 / 2^23, and 1 minus that leaves 2097153 / 2^23.
    const Case kCases[] = {
        {"rising, 3/4 sample", 0x20000000u, 0, 3, 10, 10, 100, 90.25f, 89.25f},
        {"rising, 1.5 samples", 0x40000000u, 0, 3, 10, 10, 100, 89.5f, 88.5f},
        {"offset on the right only", 0, 0x40000000u, 3, 10, 10, 100, 91.0f, 88.5f},
        // Falling half: the shifted phase is inverted; the fraction keeps 23 bits.
        {"falling", 0xE0000000u, 0, 3, 10, 10, 11, 1.0f + 2097153.0f * 0x1p-23f, 2097153.0f * 0x1p-23f},
        // Largest settings: 1024 + 1022 whole samples + 1 reaches the oldest slot.
        {"top of the triangle", 0x80000000u, 0, 1023, 1024, 1024, 2047, 1.0f + 0x1p-22f, 0x1p-22f},
        {"wraps below slot 0", 0, 0, 0, 10, 10, 5, 2044.0f, 2043.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DelayFixture f(2048);
        // Interpolating between neighbouring slots of a ramp gives the fractional slot number
        // itself, so the output can be read as a position.
        for (int32_t k = 0; k < 2048; ++k) f.left[k] = f.right[k] = static_cast<float>(k);
        ModDelay& u = f.unit;
        // Fields are set directly because set cannot give a delay of 10 from a whole parameter: on
        // this ring they move in steps of 8. Wet 1, dry 0 and no feedback leave the tap alone in
        // the output.
        u.wet = 1.0f;
        u.dry = 0.0f;
        u.feedback = 0.0f;
        u.rate = 0;
        u.modPhase = c.modPhase;
        u.phaseOffset = c.phaseOffset;
        u.depth = c.depth;
        u.delayLeft = c.delayLeft;
        u.delayRight = c.delayRight;
        u.writePos = c.writePos;
        StereoFrame frame{0.0f, 0.0f};
        u.renderInsert(&frame, 1);
        EXPECT_EQ(frame.left, c.left);
        EXPECT_EQ(frame.right, c.right);
    }
}

TEST(ModDelayTaps, PhaseOffsetMovesTheRightTap) {
    // phase 64: both taps move in step; phase 0: half a cycle apart, so at
    // the left tap's deepest point the right one is at its shallowest.
    DelayFixture f(2048);
    f.set({128, 64, 16, 16, 64, 64, 64});
    EXPECT_EQ(f.unit.phaseOffset, 0u);
    f.set({128, 64, 16, 16, 64, 64, 0});
    // Half a cycle is the left tap's deepest point. Adding the right tap's offset of 0x80000000
    // wraps the 32-bit phase to 0, where modulation is zero.
    f.unit.modPhase = 0x80000000u;
    for (int32_t k = 0; k < 2048; ++k) f.left[k] = f.right[k] = static_cast<float>(k);
    f.unit.writePos = 2000;
    StereoFrame frame{0.0f, 0.0f};
    f.unit.renderInsert(&frame, 1);
    // Left: 128 − 1 + (511 + almost 1) samples back; right: exactly 128 back.
    EXPECT_NEAR(frame.left, 2000.0f - 128.0f + 1.0f - 512.0f, 1e-3f);
    EXPECT_EQ(frame.right, 2000.0f - 128.0f);
}

TEST(ModDelayMix, WetAndDryGains) {
    struct Case { float mix; float wet; float dry; };
    // Below 64 the echo is inverted while the dry gain stays positive: mix 32 gives wet -0.5 and
    // dry 0.5.
    constexpr Case kCases[] = {{0, -1.0f, 0.0f}, {96, 0.5f, 0.5f}, {128, 1.0f, 0.0f}, {32, -0.5f, 0.5f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mix);
        DelayFixture f(2048);
        f.set({c.mix, 64, 2, 2, 40, 0, 64});
        const std::vector<StereoFrame> out = f.impulseInsert(40);
        // Frame 0: dry impulse only; frame 16: the echo; in between the
        // offset 2^-18 on the dry path (silence is not exact zero).
        EXPECT_EQ(out[0].right, c.dry * (1.0f + kEps));
        EXPECT_EQ(out[5].right, c.dry * kEps);
        EXPECT_EQ(out[16].right, c.dry * kEps + c.wet * (1.0f + kEps));
        // The left echo comes one frame before the right, at 2 × 8 - 1 = 15.
        EXPECT_EQ(out[15].left, c.dry * kEps + c.wet * (1.0f + kEps));
    }
}

// Repeats of an impulse on the right tap, at multiples of its delay.
TEST(ModDelayFeedback, RepeatsFollowTheFeedbackGain) {
    constexpr int32_t kDelay = 40;
    constexpr int32_t kPasses = 30;
    struct Case { float param; float gain; };
    constexpr Case kCases[] = {{64, 0.0f}, {127, 63.0f / 64.0f}, {0, -1.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.param);
        DelayFixture f(2048);
        f.set({128, c.param, 5, 5, 40, 0, 64});
        // Leaves room for the last repeat at frame 1200 and for the check of the frame after it.
        const std::vector<StereoFrame> out = f.impulseInsert(kDelay * (kPasses + 1) + 1);
        for (int32_t k = 1; k <= kPasses; ++k) {
            SCOPED_TRACE(k);
            // The first echo has not been through the feedback yet, hence k - 1. With gain 0,
            // pow(0, 0) is 1, which is the single echo expected.
            const float expected = std::pow(c.gain, static_cast<float>(k - 1));
            // The tolerance covers the offset that builds up in the loop: 30 passes of 2^-18 come
            // to about 0.0001.
            EXPECT_NEAR(out[k * kDelay].right, expected, 1e-3f);
            EXPECT_NEAR(out[k * kDelay + 1].right, 0.0f, 1e-3f);
            EXPECT_NEAR(out[k * kDelay - 1].right, 0.0f, 1e-3f);
        }
        if (c.param == 64) {
            EXPECT_EQ(out[2 * kDelay].right, kEps);  // a single repeat, then the offset only
        }
    }
}

TEST(ModDelayBypass, MixAt64PassesThroughAndFreezes) {
    const SampleRateTables tables = test::tablesAt(44100);
    const Params active = {100, 90, 10, 12, 70, 50, 30};
    const Params bypass = {64, 90, 10, 12, 70, 50, 30};
    uint32_t seed = 7;
    auto block = [&] {
        std::vector<StereoFrame> b(128);
        for (StereoFrame& s : b) s = {noiseSample(seed, 0.5f), noiseSample(seed, 0.5f)};
        return b;
    };
    // The lambda advances the shared seed, so the three blocks differ.
    const std::vector<StereoFrame> first = block(), held = block(), last = block();

    // Twin units get the same first and last blocks; only one of them also sees bypassed blocks in
    // between.
    DelayFixture frozen(2048), steady(2048);
    frozen.set(active);
    steady.set(active);
    std::vector<StereoFrame> a = first, b = first;
    frozen.unit.renderInsert(a.data(), 128);
    steady.unit.renderInsert(b.data(), 128);

    frozen.set(bypass);
    const ModDelay before = frozen.unit;
    // The unit holds just pointers, so comparing it would miss changed samples; the rings need
    // copies of their own.
    const std::vector<float> ringLeft = frozen.left, ringRight = frozen.right;
    for (int i = 0; i < 3; ++i) {
        std::vector<StereoFrame> through = held;
        frozen.unit.renderInsert(through.data(), 128);
        // Compared bit for bit: mix 64 means dry gain 1, and running the normal dry path would
        // still shift the samples by the offset.
        ASSERT_EQ(std::memcmp(through.data(), held.data(), 128 * sizeof(StereoFrame)), 0);
    }
    EXPECT_EQ(std::memcmp(&before, &frozen.unit, sizeof(ModDelay)), 0);
    EXPECT_EQ(frozen.left, ringLeft);
    EXPECT_EQ(frozen.right, ringRight);

    // Enabled again, it continues as if the bypassed blocks never happened.
    frozen.set(active);
    a = last;
    b = last;
    frozen.unit.renderInsert(a.data(), 128);
    steady.unit.renderInsert(b.data(), 128);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 128 * sizeof(StereoFrame)), 0);

    // The global use adds nothing and does not advance.
    DelayFixture global(32768);
    global.unit.set(bypass.data(), tables);
    std::vector<float> bus(128, 0.75f);
    std::vector<StereoFrame> master = held;
    global.unit.renderSend(bus.data(), master.data(), 128);
    EXPECT_EQ(std::memcmp(master.data(), held.data(), 128 * sizeof(StereoFrame)), 0);
    EXPECT_EQ(global.unit.writePos, 0);
    EXPECT_EQ(global.unit.modPhase, 0u);
}

// Mix and feedback at the ends of their ranges: wet = (mix - 64) / 64,
// dry = 1 - |wet|, feedback = (feedback - 64) / 64. Raw song bytes (the global
// delay reads them unmodulated) beyond 128 or below 0 act as 128 and 0, the
// range modulation can reach, so that the feedback never passes 1.
TEST(ModDelaySet, MixAndFeedbackAtTheEndsOfTheirRanges) {
    struct Case { float value; float wet; float dry; };
    const Case kCases[] = {{0, -1.0f, 0.0f},         {1, -0.984375f, 0.015625f}, {63, -0.015625f, 0.984375f},
                           {64, 0.0f, 1.0f},         {65, 0.015625f, 0.984375f}, {127, 0.984375f, 0.015625f},
                           {128, 1.0f, 0.0f},        {129, 1.0f, 0.0f},          {255, 1.0f, 0.0f},
                           {-3, -1.0f, 0.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        DelayFixture f(2048);
        f.set({c.value, c.value, 10, 10, 0, 0, 64});
        EXPECT_EQ(f.unit.wet, c.wet);
        EXPECT_EQ(f.unit.dry, c.dry);
        EXPECT_EQ(f.unit.feedback, c.wet);  // the same conversion
    }
}

TEST(ModDelayLimits, ExtremeSettingsStayFinite) {
    // The feedback parameters are 0, 128 or 255, which means a gain of -1 or 1, so the loop itself
    // loses nothing from pass to pass.
    const Params kSettings[] = {
        {255, 255, 255, 255, 255, 255, 255}, {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 128, 0, 128, 128, 0},         {128, 128, 128, 128, 128, 128, 128},
    };
    for (int32_t rate : {44100, 48000}) {
        for (const Params& p : kSettings) {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(p[0]);
            DelayFixture global(32768), channel(2048);
            global.set(p, rate);
            channel.set(p, rate);
            uint32_t seed = 99;
            std::vector<float> bus(128);
            std::vector<StereoFrame> master(128), mix(128);
            bool finite = true;
            // 3000 blocks are 384000 frames, more than 11 passes through the long ring.
            for (int blockIndex = 0; blockIndex < 3000 && finite; ++blockIndex) {
                for (int i = 0; i < 128; ++i) {
                    bus[i] = noiseSample(seed, 4.0f);
                    mix[i] = {bus[i], -bus[i]};
                    // renderSend adds to the master, so without this reset the sum of earlier
                    // blocks would be tested instead of the unit's output.
                    master[i] = {0.0f, 0.0f};
                }
                global.unit.renderSend(bus.data(), master.data(), 128);
                channel.unit.renderInsert(mix.data(), 128);
                for (int i = 0; i < 128; ++i) {
                    finite = finite && std::isfinite(master[i].left) && std::isfinite(master[i].right) &&
                             std::isfinite(mix[i].left) && std::isfinite(mix[i].right);
                }
            }
            EXPECT_TRUE(finite);
            EXPECT_GE(global.unit.writePos, 0);
            EXPECT_LE(global.unit.writePos, 32767);
        }
    }
}

TEST(ModDelayRender, AllocatesNothing) {
    DelayFixture channel(2048), global(32768);
    // Both mixes differ from 64, so the full render path runs and not the bypass.
    channel.set({20, 100, 30, 40, 90, 100, 10});
    global.set({90, 80, 60, 70, 20, 30, 50});
    std::vector<StereoFrame> buffer(kMaxBlockLength, StereoFrame{0.1f, -0.1f});
    std::vector<float> bus(kMaxBlockLength, 0.2f);
    // Taken after the fixtures and buffers exist, so that their own allocations do not count.
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 50; ++i) {
        channel.unit.renderInsert(buffer.data(), kMaxBlockLength);
        global.unit.renderSend(bus.data(), buffer.data(), kMaxBlockLength);
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
