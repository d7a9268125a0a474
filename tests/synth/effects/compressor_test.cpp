#include "synth/effects/compressor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "support/alloc_counter.h"

namespace ml {
namespace {

using Params = std::array<float, kCompressorParamCount>;
// mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, outputGain
// Threshold 64 is exactly 0.25, so scaling by 1/threshold and back is exact.
constexpr Params kPeakIndependent = {1, 1, 0, 0, 64, 0, 0, 0, 64};

// Call set before run to choose the settings; the constructor does no more than init. levels is
// the extra buffer that render takes beside the audio, sized for the longest block.
struct CompressorFixture {
    std::unique_ptr<Compressor> unit = std::make_unique<Compressor>();  // zero-filled, as in the engine
    StereoFrame levels[kMaxBlockLength];

    CompressorFixture() { unit->init(); }
    void set(const Params& p) { unit->set(p.data()); }
    // Takes the frames by value and returns the processed copy, so the caller's input stays
    // available for comparison. The last block may be shorter: 1000 frames in blocks of 128 end
    // with one of 104.
    std::vector<StereoFrame> run(std::vector<StereoFrame> frames, int32_t block = 128) {
        for (size_t i = 0; i < frames.size(); i += block) {
            unit->render(frames.data() + i, static_cast<int32_t>(std::min<size_t>(block, frames.size() - i)), levels);
        }
        return frames;
    }
};

std::vector<StereoFrame> noiseFrames(size_t count, uint32_t seed, float amplitude) {
    std::vector<StereoFrame> out(count);
    auto next = [&] {
        // The seed wraps modulo 2^32, which is defined for unsigned numbers, so a given seed
        // yields the same noise on every platform.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; times 2^-23 they span [0, 2), and less 1 they
        // span [-1, 1).
        return (static_cast<float>(seed >> 8) * 0x1p-23f - 1.0f) * amplitude;
    };
    // The braces fix the order of the two calls, left before right; plain function arguments would
    // leave it open.
    for (StereoFrame& f : out) f = {next(), next()};
    return out;
}

std::vector<StereoFrame> constantFrames(size_t count, float left, float right) {
    return std::vector<StereoFrame>(count, StereoFrame{left, right});
}

TEST(CompressorSet, ModeBitsAndCoefficients) {
    struct Case { float mode, stereo; int32_t modeBits; };
    // Bit 1 means independent sides and bit 0 RMS, while mode 0 gives 5 plus the stereo bit. Both
    // parameters are rounded with ties to even: 2.5 becomes mode 2 and 0.5 becomes mono, hence 1.
    constexpr Case kCases[] = {{0, 0, 5}, {0, 1, 7}, {1, 0, 0}, {1, 1, 2}, {2, 0, 1}, {2, 1, 3}, {1.4f, 0.6f, 2}, {2.5f, 0.5f, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.stereo);
        CompressorFixture f;
        f.set({c.mode, c.stereo, 0, 0, 64, 0, 0, 0, 64});
        EXPECT_EQ(f.unit->modeBits, c.modeBits);
    }
    CompressorFixture f;
    // A new unit is peak/independent but remembers peak/mono, so a first set to anything other
    // than peak/mono resets the detector.
    EXPECT_EQ(f.unit->modeBits, 2);
    EXPECT_EQ(f.unit->lastModeBits, 0);
    f.set({1, 1, 0, 10, 0, 64, 64, 64, 80});
    // The look-ahead is in milliseconds at 44100 Hz: 10 gives 441 frames, and 1 gives 44.1,
    // rounded to 44.
    EXPECT_EQ(f.unit->lookaheadLength, 441);
    // The expected thresholds follow 2^(5·t/64 − 7): 0 gives 1/128, 64 gives 0.25 and 127 gives
    // about 7.578.
    EXPECT_EQ(f.unit->invThreshold, 128.0f);
    EXPECT_EQ(f.unit->outGain, 2.0f / 128.0f);  // without autoGain, times the threshold
    EXPECT_EQ(f.unit->ratio, 0.5f);
    EXPECT_EQ(f.unit->attackCoef, 0.015625f);
    EXPECT_EQ(f.unit->releaseCoef, 0.00390625f);
    f.set({1, 1, 1, 1, 127, 128, 0, 0, 48});
    EXPECT_EQ(f.unit->lookaheadLength, 44);
    EXPECT_FLOAT_EQ(1.0f / f.unit->invThreshold, 7.5783033f);
    // 2^((48 − 64)/16) = 0.5; with autoGain the threshold is not multiplied in.
    EXPECT_EQ(f.unit->outGain, 0.5f);
    EXPECT_EQ(f.unit->ratio, 1.0f);
    // An attack of 0 gives a coefficient of 1, so the gain reaches its target within one frame.
    EXPECT_EQ(f.unit->attackCoef, 1.0f);
}

TEST(CompressorOff, ModeZeroLeavesBufferAndStateUntouched) {
    CompressorFixture f;
    f.set({2, 1, 0, 10, 40, 100, 20, 20, 64});
    // Loud RMS audio first fills the ring, the window and the sums, so that any later write to
    // them would show.
    f.run(noiseFrames(1000, 1, 1.0f));
    f.set({0, 1, 0, 10, 40, 100, 20, 20, 64});
    // Copied after set, because set itself changes the mode bits; from here on nothing may change.
    const auto before = std::make_unique<Compressor>(*f.unit);
    const std::vector<StereoFrame> input = noiseFrames(640, 2, 1.0f);
    const std::vector<StereoFrame> output = f.run(input);
    EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size() * sizeof(StereoFrame)), 0);
    EXPECT_EQ(std::memcmp(before.get(), f.unit.get(), sizeof(Compressor)), 0);
}

// With ratio 0 the gain stays 1: the output is the input delayed by
// lookaheadLength + 1 frames, scaled by 2^((outputGain − 64)/16) and, with
// autoGain, by 1/threshold.
TEST(CompressorLookahead, DelaysByLookaheadPlusOneFrame) {
    struct Case { float lookahead, autoGain, outputGain; int32_t delay; float scale; };
    constexpr Case kCases[] = {
        {0, 0, 64, 1, 1.0f}, {1, 0, 64, 45, 1.0f}, {10, 1, 80, 442, 8.0f}, {129, 0, 48, 5690, 0.5f},
        {200, 0, 64, 5700, 1.0f},  // beyond the ring: held at its length
        {255, 0, 64, 5700, 1.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.lookahead);
        CompressorFixture f;
        // Peak/independent differs from the remembered mode, so this first set puts the gains at
        // 1. Without that reset the early frames would fade in and the exact comparison would
        // fail.
        f.set({1, 1, c.autoGain, c.lookahead, 64, 0, 30, 30, c.outputGain});
        const std::vector<StereoFrame> input = noiseFrames(6000, 3, 1.0f);
        const std::vector<StereoFrame> output = f.run(input, 100);
        for (int32_t n = 0; n < 6000; ++n) {
            // The ring starts zero-filled, so silence comes out until the first input frame has
            // passed through. For the third case the scale is 2^((80 − 64)/16) / 0.25 = 8.
            const StereoFrame expected = n < c.delay ? StereoFrame{0.0f, 0.0f}
                                                     : StereoFrame{input[n - c.delay].left * c.scale, input[n - c.delay].right * c.scale};
            ASSERT_EQ(output[n].left, expected.left) << "frame " << n;
            ASSERT_EQ(output[n].right, expected.right) << "frame " << n;
        }
        EXPECT_LE(f.unit->lookaheadLength, kLookaheadRingLength - 1);
    }
}

// With ratio 1 and an instant attack the gain is 1/level above the
// threshold: a steady loud input comes out at the threshold.
TEST(CompressorDetectors, RatioOneHoldsLoudInputAtThreshold) {
    struct Case { float mode, stereo; float tolerance; };
    constexpr Case kCases[] = {{1, 0, 0.0f}, {1, 1, 0.0f}, {2, 0, 1e-4f}, {2, 1, 1e-4f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.stereo);
        CompressorFixture f;
        f.set({c.mode, c.stereo, 0, 0, 64, 128, 0, 0, 64});
        // The RMS window needs 8192 frames to fill.
        const std::vector<StereoFrame> output = f.run(constantFrames(9000, 1.0f, 1.0f));
        if (c.mode == 1) {
            // Frame 0 is the silence from the ring. From frame 1 on the gain must already be
            // exact: the level 1.0 is four thresholds, so the gain is 1/4.
            for (int32_t n = 1; n < 9000; ++n) {
                ASSERT_EQ(output[n].left, 0.25f) << "frame " << n;
                ASSERT_EQ(output[n].right, 0.25f) << "frame " << n;
            }
        }
        EXPECT_NEAR(output[8999].left, 0.25f, c.tolerance);
        EXPECT_NEAR(output[8999].right, 0.25f, c.tolerance);
    }
}

TEST(CompressorDetectors, MonoDetectorDrivesBothSides) {
    // Left loud, right quiet. The mid signal (0.55) is 2.2 thresholds: both
    // sides get 1/2.2. Independent: only the left side is compressed.
    CompressorFixture mono, independent;
    mono.set({1, 0, 0, 0, 64, 128, 0, 0, 64});
    independent.set({1, 1, 0, 0, 64, 128, 0, 0, 64});
    const std::vector<StereoFrame> a = mono.run(constantFrames(300, 1.0f, 0.1f));
    const std::vector<StereoFrame> b = independent.run(constantFrames(300, 1.0f, 0.1f));
    EXPECT_NEAR(a[299].left, 1.0f / 2.2f, 1e-6f);
    EXPECT_NEAR(a[299].right, 0.1f / 2.2f, 1e-6f);
    // 1.0 is brought down to the threshold, while 0.1 lies below it and keeps a gain of 1.
    EXPECT_EQ(b[299].left, 0.25f);
    EXPECT_EQ(b[299].right, 0.1f);
}

TEST(CompressorDetectors, PeakEnvelopeFloorOnSilence) {
    CompressorFixture f;
    f.set(kPeakIndependent);
    f.run(constantFrames(60000, 0.0f, 0.0f));
    // This is the fixed point of e = 0.9998·e + 2^-18. After 60000 frames the factor 0.9998 has
    // shrunk the starting distance to about e^-12, far below the tolerance.
    const float floor = 0x1p-18f / (1.0f - 0.9998f);  // about 0.019
    EXPECT_NEAR(f.unit->envLeft, floor, 1e-4f);
    EXPECT_NEAR(f.unit->envRight, floor, 1e-4f);
}

// A running sum of squares below zero (rounding after a loud passage) must
// read as level 0, not poison the gain with a NaN.
TEST(CompressorDetectors, NegativeRmsSumReadsAsZero) {
    for (float stereo : {0.0f, 1.0f}) {
        SCOPED_TRACE(stereo);
        CompressorFixture f;
        f.set({2, stereo, 0, 0, 64, 128, 0, 0, 64});
        // Written after set, whose reset would clear the sums. The 256 frames are far fewer than
        // the window holds, and the window is all zero, so the sums keep their negative value.
        f.unit->sumLeft = -1e-3f;
        f.unit->sumRight = -1e-3f;
        const std::vector<StereoFrame> output = f.run(constantFrames(256, 0.0f, 0.0f));
        EXPECT_EQ(f.unit->gainLeft, 1.0f);
        EXPECT_EQ(f.unit->gainRight, 1.0f);
        EXPECT_LT(f.unit->sumLeft, 0.0f);  // the sum itself runs on unchanged
        for (const StereoFrame& s : output) {
            ASSERT_FALSE(std::isnan(s.left));
            ASSERT_FALSE(std::isnan(s.right));
        }
    }
    // The same from a real signal: full-scale noise, then a silence that
    // clears the whole window (the mid offset makes every square exactly 0).
    CompressorFixture f;
    f.set({2, 0, 0, 0, 64, 128, 0, 0, 64});
    std::vector<StereoFrame> input = noiseFrames(20480, 2, 1.0f);
    // 10240 frames of silence are more than the 8192 of the window, so every noise square has been
    // subtracted again and what remains in the sum is rounding error alone.
    input.resize(30720, StereoFrame{-0x1p-18f, -0x1p-18f});
    const std::vector<StereoFrame> output = f.run(input);
    EXPECT_LT(f.unit->sumLeft, 0.0f);
    EXPECT_EQ(f.unit->gainLeft, 1.0f);
    EXPECT_EQ(output.back().left, -0x1p-18f);
}

TEST(CompressorState, FirstPeakMonoSetFadesInAtTheReleaseRate) {
    // Peak/mono is modeBits 0, the value lastModeBits starts with: no reset,
    // so the gains start at 0 and rise towards 1 by the release coefficient.
    CompressorFixture mono, independent;
    mono.set({1, 0, 0, 0, 64, 128, 0, 64, 64});
    independent.set({1, 1, 0, 0, 64, 128, 0, 64, 64});
    const std::vector<StereoFrame> a = mono.run(constantFrames(2000, 0.1f, 0.1f));
    const std::vector<StereoFrame> b = independent.run(constantFrames(2000, 0.1f, 0.1f));
    const float c = 0.00390625f;  // 2^-8
    for (int32_t n : {1, 10, 100, 1000}) {
        SCOPED_TRACE(n);
        // Frame n is scaled by the gain after n + 1 updates, although the audio itself is one
        // frame late. For n = 1 that is 1 − (255/256)², about 0.0078.
        const float gain = 1.0f - std::pow(1.0f - c, static_cast<float>(n + 1));
        EXPECT_NEAR(a[n].left, 0.1f * gain, 1e-6f);
        EXPECT_EQ(b[n].left, 0.1f);
    }
}

TEST(CompressorState, ModeChangeResetsTheDetectorOnly) {
    CompressorFixture f;
    f.set({1, 1, 0, 5, 40, 100, 10, 60, 64});
    f.run(noiseFrames(3000, 6, 2.0f));
    // u refers to the live unit and shows each later change, so the values to compare with are
    // copied below.
    const Compressor& u = *f.unit;
    // If the gain were still 1, the later reset to 1 could not be told from no reset.
    ASSERT_LT(u.gainLeft, 1.0f);
    const float gain = u.gainLeft, env = u.envLeft;
    const int32_t delayPos = u.delayPos;
    const std::vector<StereoFrame> ring(u.delayRing, u.delayRing + kLookaheadRingLength);

    f.set({1, 1, 0, 5, 60, 80, 30, 20, 70});  // same mode, other settings
    EXPECT_EQ(u.gainLeft, gain);
    EXPECT_EQ(u.envLeft, env);

    // Marks the RMS state with values the reset must clear. The position is left where it was,
    // which does no harm, since an all-zero window reads the same from any position.
    f.unit->sumLeft = 5.0f;
    f.unit->rmsWindow[17] = 3.0f;
    f.unit->rmsPos = 99;
    f.set({2, 1, 0, 5, 60, 80, 30, 20, 70});  // RMS: reset
    EXPECT_EQ(u.gainLeft, 1.0f);
    EXPECT_EQ(u.gainRight, 1.0f);
    EXPECT_EQ(u.envLeft, 0.0f);
    EXPECT_EQ(u.envRight, 0.0f);
    EXPECT_EQ(u.sumLeft, 0.0f);
    EXPECT_EQ(u.rmsWindow[17], 0.0f);
    EXPECT_EQ(u.rmsPos, 99);
    EXPECT_EQ(u.delayPos, delayPos);
    EXPECT_EQ(std::memcmp(ring.data(), u.delayRing, sizeof(u.delayRing)), 0);
}

// Switched off and on again, the look-ahead ring still holds the audio from
// before: the first lookaheadLength + 1 frames out are that old audio.
TEST(CompressorState, OffFreezesTheLookaheadRing) {
    CompressorFixture f;
    f.set({1, 1, 0, 10, 64, 0, 0, 0, 64});  // 441 + 1 frames of delay
    const std::vector<StereoFrame> before = noiseFrames(1000, 7, 1.0f);
    f.run(before, 128);
    f.set({0, 1, 0, 10, 64, 0, 0, 0, 64});
    const std::vector<StereoFrame> during = noiseFrames(500, 8, 1.0f);
    // This audio must pass through without entering the ring, or it would come out after switching
    // on again.
    EXPECT_EQ(std::memcmp(f.run(during).data(), during.data(), during.size() * sizeof(StereoFrame)), 0);
    // Coming back in mono is also a mode change, so the detector is reset here while the ring has
    // to survive.
    f.set({1, 0, 0, 10, 64, 0, 0, 0, 64});
    const std::vector<StereoFrame> after = noiseFrames(1000, 9, 1.0f);
    const std::vector<StereoFrame> output = f.run(after, 128);
    for (int32_t n = 0; n < 1000; ++n) {
        // Frame 0 gives before[558], frame 441 gives before[999], and frame 442 is the first of
        // the new audio.
        const StereoFrame expected = n < 442 ? before[1000 - 442 + n] : after[n - 442];
        ASSERT_EQ(output[n].left, expected.left) << "frame " << n;
        ASSERT_EQ(output[n].right, expected.right) << "frame " << n;
    }
}

TEST(CompressorLimits, ExtremeSettingsStayFinite) {
    const Params kSettings[] = {
        {2, 1, 1, 255, 0, 255, 0, 0, 255}, {1, 0, 1, 0, 0, 255, 255, 255, 255}, {2, 0, 0, 0, 255, 0, 0, 0, 0},
        {1, 1, 0, 129, 127, 128, 128, 128, 128}, {255, 255, 255, 255, 255, 255, 255, 255, 255},
    };
    for (const Params& p : kSettings) {
        SCOPED_TRACE(p[0]);
        CompressorFixture f;
        f.set(p);
        std::vector<StereoFrame> input = noiseFrames(40000, 10, 4.0f);
        // The silence after the loud noise lets the envelope and the RMS sum fall, which tests the
        // gain at the lowest levels as well.
        input.resize(80000, StereoFrame{0.0f, 0.0f});
        const std::vector<StereoFrame> output = f.run(input);
        // Collected in one flag so that a bad setting fails once rather than for thousands of
        // frames.
        bool finite = true;
        for (const StereoFrame& s : output) finite = finite && std::isfinite(s.left) && std::isfinite(s.right);
        EXPECT_TRUE(finite);
    }
}

// The mode and stereo selectors at and around their rounding edges and beyond
// their named range: bits = ((rounded mode - 1) AND 5) + 2 * rounded stereo,
// worked out by hand (bit 0 RMS, bit 1 independent sides, bit 2 off). Where
// bit 2 is set the buffer passes unchanged, without the look-ahead delay.
TEST(CompressorSet, SelectorEdgesGiveTheModeBits) {
    struct Case { float mode; float stereo; int32_t bits; };
    const Case kCases[] = {
        {0.0f, 0.0f, 5},    {0.5f, 0.0f, 5},   {-0.5f, 0.0f, 5},  {0.5001f, 0.0f, 0}, {1.0f, 0.0f, 0},
        {1.5f, 0.0f, 1},    {2.0f, 0.0f, 1},   {2.5f, 0.0f, 1},   {3.0f, 0.0f, 0},    {4.0f, 0.0f, 1},
        {5.0f, 0.0f, 4},    {6.0f, 0.0f, 5},   {255.0f, 0.0f, 4}, {1.0f, 0.5f, 0},    {1.0f, 0.5001f, 2},
        {1.0f, 1.5f, 4},    {2.0f, 1.0f, 3},   {0.0f, 1.0f, 7},   {255.0f, 255.0f, 514},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.mode << " / " << c.stereo);
        CompressorFixture f;
        f.set({c.mode, c.stereo, 0, 20, 30, 127, 0, 64, 64});
        EXPECT_EQ(f.unit->modeBits, c.bits);
        const std::vector<StereoFrame> input = noiseFrames(1024, 12, 2.0f);
        const std::vector<StereoFrame> output = f.run(input);
        const bool unchanged = std::memcmp(output.data(), input.data(), input.size() * sizeof(StereoFrame)) == 0;
        EXPECT_EQ(unchanged, (c.bits & 4) != 0);
    }
}

TEST(CompressorRender, AllocatesNothing) {
    CompressorFixture f;
    std::vector<StereoFrame> buffer = noiseFrames(kMaxBlockLength, 11, 1.0f);
    const uint64_t before = test::allocationCount();
    for (float mode : {1.0f, 2.0f}) {
        for (float stereo : {0.0f, 1.0f}) {
            // A plain array and direct calls are used because the fixture's run passes vectors by
            // value, and those copies would be counted.
            const float p[kCompressorParamCount] = {mode, stereo, 0, 20, 50, 90, 30, 40, 64};
            f.unit->set(p);
            for (int i = 0; i < 10; ++i) f.unit->render(buffer.data(), kMaxBlockLength, f.levels);
        }
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
