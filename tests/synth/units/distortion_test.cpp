/*
 * Checks the distortion unit at 44100 Hz: how four float parameters become working fields, how the
 * modes change samples, and which state survives between calls. Parameters go in through set, init
 * clears the running state, and renderMono or renderStereo then overwrites the caller's buffer in
 * place. Hold and filter state carry over from one render to the next, so several tests copy the
 * whole unit before rendering and use the copy as a reference. Comparisons are exact where both
 * sides take the same arithmetic path or the result is representable, and use a tolerance where an
 * approximation or a rounded constant is involved.
 */
#include "synth/units/distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"
#include "synth/core/synth_math.h"

namespace ml {
namespace {

// Calling init after set works because init clears hold and filter state but keeps what set
// derived, as DistortionInit confirms. The array order is the one set reads: mode, drive, A, B.
// The meaning of A and B depends on the mode.
Distortion makeDistortion(float mode, float drive, float paramA, float paramB) {
    Distortion distortion{};
    const float params[4] = {mode, drive, paramA, paramB};
    distortion.set(params, test::tablesAt(44100));
    distortion.init();
    return distortion;
}

// Takes x by value and renders it in place as a block of one, so the caller's number is untouched.
// The unit is a reference: a mode with memory would carry state into the next call, so this suits
// the shapers that keep none.
float shapeOne(Distortion& distortion, float x) {
    distortion.renderMono(&x, 1);
    return x;
}

// Adds a second sine at a tenth of the level and 0.37 radians per sample, so the signal is not a
// plain tone and peaks at no more than 1.1 × amplitude. Equal arguments give equal samples, so a
// test can call it again for an unrendered copy.
std::vector<float> testSignal(int32_t count, double frequency, double amplitude) {
    std::vector<float> samples(count);
    for (int32_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / 44100.0) +
                                        0.1 * amplitude * std::sin(0.37 * i));
    }
    return samples;
}

// The length comes from the left side, so right must hold at least as many samples.
std::vector<StereoFrame> interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<StereoFrame> frames(left.size());
    for (size_t i = 0; i < left.size(); ++i) frames[i] = {left[i], right[i]};
    return frames;
}

// The gain is 2^((drive − 32) / 16): it doubles every 16 units and is 1 at drive 32. Drive 0 gives
// 2^−2 = 0.25 and drive 128 gives 2^6 = 64. The exponents listed are whole numbers, so the results
// can be compared exactly.
TEST(DistortionSet, DriveCurve) {
    struct Case { float drive; float gain; };
    constexpr Case kCases[] = {{0.0f, 0.25f}, {32.0f, 1.0f}, {48.0f, 2.0f}, {64.0f, 4.0f}, {128.0f, 64.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.drive);
        EXPECT_EQ(makeDistortion(1.0f, c.drive, 64.0f, 64.0f).drive, c.gain);
    }
}

// At A 128 the arctangent level is 4/π, which cancels arctan(1) = π/4 so that an input of 1 comes
// out near 1. B 64 is the centre of the bias range and gives no bias.
TEST(DistortionSet, ShaperFields) {
    const Distortion arcTan = makeDistortion(1.0f, 32.0f, 128.0f, 64.0f);
    EXPECT_FLOAT_EQ(arcTan.level, 1.2732395f);
    EXPECT_EQ(arcTan.bias, 0.0f);

    // A 64 gives level 64 / 128 = 0.5, and B 70 gives bias (70 − 64) / 32 = 0.1875.
    const Distortion clip = makeDistortion(2.0f, 48.0f, 64.0f, 70.0f);
    EXPECT_EQ(clip.level, 0.5f);
    EXPECT_EQ(clip.bias, 0.1875f);
}

// The step is 1 + 256 × A, so A 1 gives 257 and A 0 leaves a step of one 16-bit unit. The scale is
// 32768 / step times the drive gain, which folds drive into a single multiplication. The mask is B
// rounded to an integer, times 512: B 5 gives 2560.
TEST(DistortionSet, CrusherFields) {
    struct Case { float drive; float paramA; float paramB; int32_t step; float scale; int32_t mask; };
    const Case kCases[] = {
        {32.0f, 0.0f, 0.0f, 1, 32768.0f, 0},
        {64.0f, 0.0f, 0.0f, 1, 32768.0f * 4.0f, 0},
        {32.0f, 1.0f, 5.0f, 257, 32768.0f / 257.0f, 2560},
        {48.0f, 1.0f, 5.0f, 257, (32768.0f / 257.0f) * 2.0f, 2560},
        {32.0f, 128.0f, 128.0f, 32769, 32768.0f / 32769.0f, 65536},
        {32.0f, 0.5f, 2.5f, 129, 32768.0f / 129.0f, 1024},  // ties to even: 2.5 gives 2
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "A " << c.paramA << " B " << c.paramB << " drive " << c.drive);
        const Distortion crusher = makeDistortion(3.0f, c.drive, c.paramA, c.paramB);
        EXPECT_EQ(crusher.crushStep, c.step);
        EXPECT_EQ(crusher.crushScale, c.scale);
        EXPECT_EQ(crusher.crushMask, c.mask);
    }
}

// The increment is the fraction 2^(10 × (A − 128) / 128) of a 2^32 cycle. A 100 gives 2^−2.1875,
// about 0.2195 of a cycle per sample, so a new sample is taken every four or five samples.
TEST(DistortionSet, DecimateIncrement) {
    EXPECT_EQ(makeDistortion(4.0f, 32.0f, 100.0f, 0.0f).holdIncrement, 942880704u);
    EXPECT_EQ(makeDistortion(4.0f, 32.0f, 0.0f, 0.0f).holdIncrement, 4194304u);  // 2^−10 of a cycle
    // A 128 asks for a whole cycle, 2^32, which doesn't fit in 32 bits and is stored as 0.
    // Rendering must therefore read 0 as full rate, not as a stopped phase;
    // FullRateTakesEverySample covers that.
    EXPECT_EQ(makeDistortion(4.0f, 32.0f, 128.0f, 0.0f).holdIncrement, 0u);
}

// The mode is reduced modulo 16 and the filter mode is the result minus 4, so 21 becomes 5 and
// then 1. Both filters need the setting, because a stereo render uses one for each side.
TEST(DistortionSet, FilterModesSetBothFilters) {
    struct Case { float mode; int32_t filterMode; };
    constexpr Case kCases[] = {{5.0f, 1}, {8.0f, 4}, {9.0f, 5}, {10.0f, 6}, {11.0f, 7}, {21.0f, 1}, {27.0f, 7}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        const Distortion distortion = makeDistortion(c.mode, 32.0f, 64.0f, 30.0f);
        EXPECT_EQ(distortion.filterA.mode, c.filterMode);
        EXPECT_EQ(distortion.filterB.mode, c.filterMode);
    }
    // The feedback is compared with a tolerance because the expected value is a rounded decimal.
    // The two stage gains must match exactly, or left and right would sound different.
    const Distortion ladder = makeDistortion(10.0f, 32.0f, 64.0f, 30.0f);
    EXPECT_NEAR(ladder.filterA.feedback, 3.505089f, 1e-6f);
    EXPECT_EQ(ladder.filterB.stageGain, ladder.filterA.stageGain);
}

TEST(DistortionShape, WorkedExamples) {
    Distortion arcTan = makeDistortion(1.0f, 32.0f, 128.0f, 64.0f);
    EXPECT_EQ(shapeOne(arcTan, 1.0f), fastArctan(1.0f) * arcTan.level);
    EXPECT_NEAR(shapeOne(arcTan, 1.0f), 1.0f, 1e-5f);  // within fastArctan's error

    // The input is multiplied by the gain, shifted by the bias, clipped to ±1 and scaled by the
    // level. For −0.2 that is −0.4 + 0.1875 = −0.2125, then × 0.5 = −0.10625. Inputs of ±10 hit
    // the clip, so the bias no longer shows and the result is ±0.5.
    Distortion clip = makeDistortion(2.0f, 48.0f, 64.0f, 70.0f);
    EXPECT_FLOAT_EQ(shapeOne(clip, -0.2f), -0.10625f);
    EXPECT_EQ(shapeOne(clip, 10.0f), 0.5f);
    EXPECT_EQ(shapeOne(clip, -10.0f), -0.5f);
}

// The expected values fix the order of operations: scale, round to whole steps, multiply by the
// step, clamp to ±32767, XOR with the mask, divide by 32768. Because the XOR follows the clamp,
// the output can pass full scale: 32767 XOR 65536 is 98303. For −32767 bit 16 is already set in
// two's complement, so the XOR clears it and gives −98303. NaN counts as 0 before the XOR, so a
// mask of 2560 still appears in the output.
TEST(DistortionShape, BitCrusherValues) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case { float paramA; float paramB; float drive; float x; float y; };
    const Case kCases[] = {
        // A plain 16-bit quantiser that clips at ±32767 / 32768.
        {0.0f, 0.0f, 32.0f, 0.5f, 0.5f},
        {0.0f, 0.0f, 32.0f, 1.0f, 32767.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, -5.0f, -32767.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, 1.5f / 32768.0f, 2.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, 2.5f / 32768.0f, 2.0f / 32768.0f},  // ties to even
        {0.0f, 0.0f, 32.0f, -2.5f / 32768.0f, -2.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, 2.4f / 32768.0f, 2.0f / 32768.0f},
        {0.0f, 0.0f, 64.0f, 0.125f, 0.5f},
        // Step 257: x × 32768/257 = 63.75 rounds to 64 steps.
        {1.0f, 0.0f, 32.0f, 0.5f, 16448.0f / 32768.0f},
        // The XOR mask flips bits 9 and 11 (2560), also of silence.
        {1.0f, 5.0f, 32.0f, 0.0f, 2560.0f / 32768.0f},
        {0.0f, 5.0f, 32.0f, 2560.0f / 32768.0f, 0.0f},
        // Bit 16 of the clamped value: the most the crusher reaches.
        {0.0f, 128.0f, 32.0f, 1.0f, 98303.0f / 32768.0f},
        {0.0f, 128.0f, 32.0f, -1.0f, -98303.0f / 32768.0f},
        // Products beyond 32 bits clamp like any other overload.
        {128.0f, 0.0f, 128.0f, 1e30f, 32767.0f / 32768.0f},
        {128.0f, 0.0f, 128.0f, -1e30f, -32767.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, kInf, 32767.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, -kInf, -32767.0f / 32768.0f},
        {0.0f, 0.0f, 32.0f, kNaN, 0.0f},
        {1.0f, 5.0f, 32.0f, kNaN, 2560.0f / 32768.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "A " << c.paramA << " B " << c.paramB << " drive " << c.drive << " x " << c.x);
        Distortion crusher = makeDistortion(3.0f, c.drive, c.paramA, c.paramB);
        EXPECT_EQ(shapeOne(crusher, c.x), c.y);
    }
}

// The phase advances before the wrap is tested. At about 0.2195 per sample it first passes 1 on
// the fifth sample, index 4 (5 × 0.2195 = 1.098), then at indices 9 and 13. Until the first wrap
// the output is the 0 that init left in the hold.
TEST(DistortionDecimate, HoldsFromTheFirstWrap) {
    Distortion decimate = makeDistortion(4.0f, 32.0f, 100.0f, 0.0f);
    constexpr float kExpected[] = {0, 0, 0, 0, 4, 4, 4, 4, 4, 9, 9, 9, 9, 13, 13, 13};
    std::vector<float> samples(16);
    // Each sample holds its own index, so an output value names the input sample that was taken.
    for (int32_t i = 0; i < 16; ++i) samples[i] = static_cast<float>(i);
    // Split across two calls: the hold carries over.
    decimate.renderMono(samples.data(), 7);
    decimate.renderMono(samples.data() + 7, 9);
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(samples[i], kExpected[i]) << i;
}

TEST(DistortionDecimate, FullRateTakesEverySample) {
    Distortion decimate = makeDistortion(4.0f, 32.0f, 128.0f, 0.0f);
    const std::vector<float> input = testSignal(64, 500.0, 0.5);
    std::vector<float> mono = input;
    decimate.renderMono(mono.data(), 64);
    EXPECT_EQ(mono, input);
    // Full rate still has to update the held sample, or a later change to a slower rate would hold
    // a stale value.
    EXPECT_EQ(decimate.heldLeft, input.back());

    std::vector<StereoFrame> frames = interleave(input, std::vector<float>(64, 0.25f));
    Distortion stereo = makeDistortion(4.0f, 32.0f, 128.0f, 0.0f);
    stereo.renderStereo(frames.data(), 64);
    for (int32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(frames[i].left, input[i]);
        ASSERT_EQ(frames[i].right, 0.25f);
    }
    // Dropping below full rate holds the last sample taken until the next wrap.
    const float slower[4] = {4.0f, 32.0f, 100.0f, 0.0f};
    // No init here, so the phase and the held frame survive the change. Two steps of about 0.22
    // don't reach a wrap, so the 9.0 inputs must not appear.
    stereo.set(slower, test::tablesAt(44100));
    StereoFrame next[2] = {{9.0f, 9.0f}, {9.0f, 9.0f}};
    stereo.renderStereo(next, 2);
    EXPECT_EQ(next[0].left, input.back());
    EXPECT_EQ(next[1].right, 0.25f);
}

// One phase serves both sides. The right input is a fixed function of the left one, so a side
// taken at a different frame would break the relation checked below.
TEST(DistortionDecimate, StereoTakesBothSidesAtTheSameFrames) {
    Distortion decimate = makeDistortion(4.0f, 32.0f, 90.0f, 0.0f);
    Distortion mono = decimate;
    std::vector<float> left(300);
    std::vector<float> right(300);
    for (int32_t i = 0; i < 300; ++i) {
        left[i] = static_cast<float>(i);
        right[i] = -static_cast<float>(i) - 0.5f;
    }
    std::vector<StereoFrame> frames = interleave(left, right);
    decimate.renderStereo(frames.data(), 300);
    mono.renderMono(left.data(), 300);
    for (int32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(frames[i].left, left[i]) << i;
        // A left output of 0 means that nothing has been taken yet, so the right side is still 0
        // too. It can't be input frame 0, whose right value is −0.5, because the first step is
        // less than a cycle and doesn't wrap.
        ASSERT_EQ(frames[i].right, frames[i].left == 0.0f ? 0.0f : -frames[i].left - 0.5f) << i;
    }
}

TEST(DistortionStereo, StatelessModesTreatBothSidesAlike) {
    struct Case { float mode; float drive; float paramA; float paramB; };
    constexpr Case kCases[] = {
        {1.0f, 70.0f, 100.0f, 50.0f}, {2.0f, 90.0f, 80.0f, 64.0f}, {3.0f, 50.0f, 3.0f, 7.0f}, {0.0f, 80.0f, 0.0f, 0.0f},
    };
    const std::vector<float> left = testSignal(128, 330.0, 0.8);
    const std::vector<float> right = testSignal(128, 2100.0, 0.4);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        Distortion stereo = makeDistortion(c.mode, c.drive, c.paramA, c.paramB);
        // One mono unit renders both sides in turn. That is a valid reference only for modes that
        // carry nothing from one call to the next.
        Distortion mono = stereo;
        std::vector<StereoFrame> frames = interleave(left, right);
        stereo.renderStereo(frames.data(), 128);
        std::vector<float> expectedLeft = left;
        std::vector<float> expectedRight = right;
        mono.renderMono(expectedLeft.data(), 128);
        mono.renderMono(expectedRight.data(), 128);
        for (int32_t i = 0; i < 128; ++i) {
            ASSERT_EQ(frames[i].left, expectedLeft[i]) << i;
            ASSERT_EQ(frames[i].right, expectedRight[i]) << i;
        }
    }
}

// In the filter modes each side runs its own filter: a signal on the left only
// leaves the right side exactly as a filter fed silence leaves it (a small
// offset from the denormal guard, far below the left side's level).
TEST(DistortionStereo, FilterSidesNeverMix) {
    constexpr int32_t kCount = 512;
    const std::vector<float> left = testSignal(kCount, 440.0, 0.9);
    const std::vector<float> silence(kCount, 0.0f);
    for (float mode = 5.0f; mode <= 11.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        Distortion stereo = makeDistortion(mode, 32.0f, 90.0f, 40.0f);
        Distortion mono = stereo;
        // Copied before any render, so it starts from the same cleared state and coefficients as
        // the filter for the right side.
        Filter quiet = stereo.filterB;
        std::vector<StereoFrame> frames = interleave(left, silence);
        // The stereo, mono and silent references all run in blocks of 128, so work done per render
        // call falls at the same samples in each.
        for (int32_t start = 0; start < kCount; start += 128) stereo.renderStereo(frames.data() + start, 128);
        std::vector<float> expectedLeft = left;
        for (int32_t start = 0; start < kCount; start += 128) mono.renderMono(expectedLeft.data() + start, 128);
        std::vector<float> expectedRight = silence;
        for (int32_t start = 0; start < kCount; start += 128) {
            quiet.render(expectedRight.data() + start, expectedRight.data() + start, 128);
        }
        for (int32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(frames[i].left, expectedLeft[i]) << i;
            ASSERT_EQ(frames[i].right, expectedRight[i]) << i;
            ASSERT_LT(std::fabs(frames[i].right), 1e-4f) << i;
        }
        // A stereo render leaves both filters stepping over interleaved samples; init sets the
        // stride back to 1, as DistortionInit checks.
        EXPECT_EQ(stereo.filterA.stride, 2);
        EXPECT_EQ(stereo.filterB.stride, 2);
    }
}

// Drives 0 and 128 mean gains of 0.25 and 64, so any use of drive in these modes would give
// clearly different outputs.
TEST(DistortionFilter, IgnoresDrive) {
    for (float mode = 5.0f; mode <= 11.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        Distortion soft = makeDistortion(mode, 0.0f, 70.0f, 40.0f);
        Distortion hard = makeDistortion(mode, 128.0f, 70.0f, 40.0f);
        std::vector<float> a = testSignal(256, 600.0, 0.7);
        std::vector<float> b = a;
        soft.renderMono(a.data(), 256);
        hard.renderMono(b.data(), 256);
        EXPECT_EQ(a, b);
    }
}

TEST(DistortionFilter, MonoMatchesItsFilter) {
    Distortion distortion = makeDistortion(10.0f, 32.0f, 64.0f, 30.0f);
    // Copied before the render so that both filters start from the same state.
    Filter filter = distortion.filterA;
    std::vector<float> a = testSignal(256, 600.0, 0.7);
    std::vector<float> b = a;
    distortion.renderMono(a.data(), 256);
    filter.render(b.data(), b.data(), 256);
    EXPECT_EQ(a, b);
    // Guards against a pass-through: the first comparison would also hold if neither side filtered
    // anything.
    EXPECT_NE(a, testSignal(256, 600.0, 0.7));
}

// The unit first runs as a filter, so its state is not zero when the mode changes. The new mode
// must pass samples through and leave the filter's state and mode as they were, even though set is
// given new A and B values.
TEST(DistortionModes, UndefinedModesRenderAsOff) {
    for (float mode = 12.0f; mode <= 16.0f; mode += 1.0f) {  // 16 is Off itself
        SCOPED_TRACE(mode);
        Distortion distortion = makeDistortion(5.0f, 32.0f, 64.0f, 64.0f);
        std::vector<float> warm = testSignal(128, 500.0, 0.5);
        distortion.renderMono(warm.data(), 128);
        const float params[4] = {mode, 100.0f, 10.0f, 120.0f};
        distortion.set(params, test::tablesAt(44100));
        const Distortion before = distortion;
        const std::vector<float> input = testSignal(128, 500.0, 0.5);
        std::vector<float> mono = input;
        distortion.renderMono(mono.data(), 128);
        EXPECT_EQ(mono, input);
        std::vector<StereoFrame> frames = interleave(input, input);
        distortion.renderStereo(frames.data(), 64);
        for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(frames[i].left, input[i]);
        EXPECT_EQ(distortion.filterA.low, before.filterA.low);
        EXPECT_EQ(distortion.filterA.band, before.filterA.band);
        EXPECT_EQ(distortion.filterA.mode, before.filterA.mode);
    }
}

// Runs the hold mode and then a filter mode so that both kinds of state are filled before init is
// called.
TEST(DistortionInit, ClearsHoldAndFilters) {
    Distortion distortion = makeDistortion(4.0f, 32.0f, 100.0f, 0.0f);
    std::vector<float> samples = testSignal(64, 500.0, 0.5);
    distortion.renderMono(samples.data(), 64);
    const float params[4] = {5.0f, 32.0f, 64.0f, 64.0f};
    distortion.set(params, test::tablesAt(44100));
    distortion.renderMono(samples.data(), 64);
    // Set by hand because mono rendering alone gives no reason for the stride to differ from 1,
    // and the reset would go unnoticed.
    distortion.filterB.stride = 2;
    distortion.init();
    EXPECT_EQ(distortion.holdPhase, 0u);
    EXPECT_EQ(distortion.heldLeft, 0.0f);
    EXPECT_EQ(distortion.heldRight, 0.0f);
    EXPECT_EQ(distortion.filterA.low, 0.0f);
    EXPECT_EQ(distortion.filterA.band, 0.0f);
    EXPECT_EQ(distortion.filterB.stride, 1);
    // The increment still belongs to A 100 from the first setup: neither the change to mode 5 nor
    // init touches it. The mode survives init as well.
    EXPECT_EQ(distortion.holdIncrement, 942880704u);
    EXPECT_EQ(distortion.mode, 5);
}

// Covers both ends of drive, A and B for modes 0 to 15, at a normal level and at a million times
// full scale. Feeding 1024 samples in blocks of 128 gives feedback in the filter modes time to
// grow.
TEST(DistortionStability, ExtremesStayFinite) {
    constexpr float kCorners[] = {0.0f, 128.0f};
    constexpr float kAmplitudes[] = {1.0f, 1e6f};
    constexpr int32_t kCount = 1024;
    for (float mode = 0.0f; mode <= 15.0f; mode += 1.0f)
        for (float drive : kCorners)
            for (float paramA : kCorners)
                for (float paramB : kCorners)
                    for (float amplitude : kAmplitudes) {
                        SCOPED_TRACE(testing::Message() << "mode " << mode << " drive " << drive << " A " << paramA
                                                        << " B " << paramB << " amplitude " << amplitude);
                        Distortion mono = makeDistortion(mode, drive, paramA, paramB);
                        Distortion stereo = mono;
                        std::vector<float> samples = testSignal(kCount, 3000.0, amplitude);
                        std::vector<StereoFrame> frames = interleave(samples, samples);
                        for (int32_t start = 0; start < kCount; start += 128) {
                            mono.renderMono(samples.data() + start, 128);
                            stereo.renderStereo(frames.data() + start, 128);
                        }
                        for (int32_t i = 0; i < kCount; ++i) {
                            ASSERT_TRUE(std::isfinite(samples[i])) << i;
                            ASSERT_TRUE(std::isfinite(frames[i].left)) << i;
                            ASSERT_TRUE(std::isfinite(frames[i].right)) << i;
                        }
                    }
}

// The unit, buffers and rate tables are made before the first count is read, so the difference
// covers set and both render calls alone. One unit passes through all the modes, which includes
// the cost of switching between them.
TEST(DistortionRender, AllocatesNothing) {
    Distortion distortion = makeDistortion(1.0f, 32.0f, 64.0f, 64.0f);
    StereoFrame frames[128] = {};
    float mono[128] = {};
    const SampleRateTables tables = test::tablesAt(44100);
    const uint64_t before = test::allocationCount();
    for (float mode = 0.0f; mode <= 15.0f; mode += 1.0f) {
        const float params[4] = {mode, 32.0f, 64.0f, 64.0f};
        distortion.set(params, tables);
        distortion.renderMono(mono, 128);
        distortion.renderStereo(frames, 128);
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
