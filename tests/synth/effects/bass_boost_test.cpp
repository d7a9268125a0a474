/*
 * Checks the bass boost against a low shelf worked out independently in double: first its
 * coefficients, then its measured gain on constants and sines. The other tests cover the filter's
 * state: an amount that rounds to zero must leave audio, coefficients and history alone, the two
 * sides must not affect each other, and history must carry over from one render call to the next.
 * Each test builds its filter with makeBoost, renders frames in place and compares the result with
 * a reference.
 */
#include "synth/effects/bass_boost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"

namespace ml {
namespace {

constexpr double kPiD = 3.141592653589793;

// init has to come before set, because set keeps the filter history and, for an amount of zero,
// the old coefficients as well. The filter is returned by value, so each test starts with a fresh
// history.
BassBoost makeBoost(float amount, const SampleRateTables& tables) {
    BassBoost boost{};
    boost.init();
    boost.set(amount, tables);
    return boost;
}

// The right side is the left one negated, so the two sides carry different samples.
std::vector<StereoFrame> sine(int count, double hz, double amplitude, int32_t sampleRate) {
    std::vector<StereoFrame> frames(count);
    for (int i = 0; i < count; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * kPiD * hz * i / sampleRate));
        frames[i] = {v, -v};
    }
    return frames;
}

// Skips the first `from` frames so that the filter's settling does not count towards the peak. The
// member pointer picks the side; with no frames left the result is 0.
float peakAfter(const std::vector<StereoFrame>& frames, int from, float StereoFrame::*side) {
    float peak = 0.0f;
    for (size_t i = from; i < frames.size(); ++i) peak = std::max(peak, std::fabs(frames[i].*side));
    return peak;
}

// Compares bytes rather than values, so even a 0 turned into -0 counts as a change.
bool sameBits(const std::vector<StereoFrame>& a, const std::vector<StereoFrame>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoFrame)) == 0;
}

TEST(BassBoostSet, CoefficientsFollowTheLowShelf) {
    // Shelf slope 1 low shelf at 150 Hz, evaluated independently in double.
    for (int32_t rate : {44100, 48000}) {
        for (float amount : {1.0f, 64.0f, 127.0f, 128.0f}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, amount " << amount);
            const BassBoost boost = makeBoost(amount, test::tablesAt(rate));
            // A is the square root of the full shelf gain. Amount 64 gives A = 2^0.5, about 1.414,
            // and so a gain of A² = 2 for the lowest frequencies; amount 128 gives A = 2 and a
            // gain of 4.
            const double a = std::pow(2.0, amount / 128.0);
            const double w = 2.0 * kPiD * 150.0 / rate;
            // This is 2·sqrt(A)·alpha, where a slope of 1 reduces alpha to sin(w)/2·sqrt(2). All
            // five coefficients are divided by a0, so the filter needs no division while
            // rendering.
            const double k = 2.0 * std::sqrt(a) * (std::sin(w) / 2.0 * std::sqrt(2.0));
            const double a0 = (a + 1) + (a - 1) * std::cos(w) + k;
            // enabled holds the rounded amount itself, not just 0 or 1.
            EXPECT_EQ(boost.enabled, static_cast<int32_t>(std::nearbyint(amount)));
            EXPECT_NEAR(boost.b0, a * ((a + 1) - (a - 1) * std::cos(w) + k) / a0, 2e-6);
            EXPECT_NEAR(boost.b1, 2 * a * ((a - 1) - (a + 1) * std::cos(w)) / a0, 4e-6);
            EXPECT_NEAR(boost.b2, a * ((a + 1) - (a - 1) * std::cos(w) - k) / a0, 2e-6);
            EXPECT_NEAR(boost.a1, -2 * ((a - 1) + (a + 1) * std::cos(w)) / a0, 2e-6);
            EXPECT_NEAR(boost.a2, ((a + 1) + (a - 1) * std::cos(w) - k) / a0, 2e-6);
        }
    }
}

TEST(BassBoostOff, AmountsRoundingToZeroPassThroughExactly) {
    const SampleRateTables tables = test::tablesAt(44100);
    for (float amount : {0.0f, 0.25f, 0.5f}) {
        SCOPED_TRACE(amount);
        BassBoost boost = makeBoost(amount, tables);
        EXPECT_EQ(boost.enabled, 0);
        // The copy is compared byte for byte after rendering, so a switched-off filter may not
        // even update its history.
        const BassBoost before = boost;
        const std::vector<StereoFrame> input = sine(128, 100.0, 0.5, 44100);
        std::vector<StereoFrame> frames = input;
        boost.render(frames.data(), 128);
        EXPECT_TRUE(sameBits(frames, input));
        EXPECT_EQ(std::memcmp(&boost, &before, sizeof(BassBoost)), 0);
    }
    // 0.5 is a tie and goes to the even 0; the next float above it already rounds to 1 and
    // switches the filter on.
    EXPECT_EQ(makeBoost(std::nextafter(0.5f, 1.0f), tables).enabled, 1);
}

TEST(BassBoostOff, SwitchingOffFreezesStateAndCoefficients) {
    const SampleRateTables tables = test::tablesAt(44100);
    const std::vector<StereoFrame> a = sine(128, 80.0, 0.4, 44100);
    const std::vector<StereoFrame> b = sine(128, 60.0, 0.3, 44100);

    // Reference: two blocks in a row at amount 64.
    BassBoost steady = makeBoost(64.0f, tables);
    std::vector<StereoFrame> refA = a;
    std::vector<StereoFrame> refB = b;
    steady.render(refA.data(), 128);
    steady.render(refB.data(), 128);

    // The same with an off block in between: the off block passes through,
    // and the second block continues from where the first left off.
    BassBoost boost = makeBoost(64.0f, tables);
    std::vector<StereoFrame> gotA = a;
    boost.render(gotA.data(), 128);
    const BassBoost afterA = boost;
    boost.set(0.0f, tables);
    std::vector<StereoFrame> passed = b;
    boost.render(passed.data(), 128);
    EXPECT_TRUE(sameBits(passed, b));
    EXPECT_EQ(boost.b0, afterA.b0);
    EXPECT_EQ(boost.a1, afterA.a1);
    // Setting 64 again must bring back the same coefficients without clearing the history,
    // otherwise the second block would differ from the reference.
    boost.set(64.0f, tables);
    std::vector<StereoFrame> gotB = b;
    boost.render(gotB.data(), 128);
    EXPECT_TRUE(sameBits(gotA, refA));
    EXPECT_TRUE(sameBits(gotB, refB));
}

TEST(BassBoostResponse, ConstantSettlesAtTheShelfGain) {
    const SampleRateTables tables = test::tablesAt(44100);
    struct Case {
        float amount;
        float value;
    };
    constexpr Case kCases[] = {{64.0f, 0.5f}, {127.0f, 0.25f}, {128.0f, -0.2f}, {1.0f, 0.8f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.amount);
        BassBoost boost = makeBoost(c.amount, tables);
        // One second of a constant is long enough for the filter to settle, so the last frame
        // shows the gain at 0 Hz.
        std::vector<StereoFrame> frames(44100, StereoFrame{c.value, c.value});
        boost.render(frames.data(), static_cast<int32_t>(frames.size()));
        const double gain = std::pow(2.0, c.amount / 64.0);  // A²
        // The filter adds 2^-18 to its input, and that offset is amplified too: 0.5 at amount 64
        // settles near (0.5 + 2^-18)·2 = 1.0000076.
        const double expected = (c.value + 0x1p-18) * gain;
        // Coefficient rounding leaves the settled value a little off A².
        EXPECT_NEAR(frames.back().left, expected, 1e-3 * std::fabs(expected));
        EXPECT_EQ(frames.back().left, frames.back().right);
    }
}

TEST(BassBoostResponse, GainAtAFewFrequencies) {
    constexpr int32_t kRate = 44100;
    const SampleRateTables tables = test::tablesAt(kRate);
    struct Case {
        double hz;
        double expectedGain;  // relative to A²: 1 = full shelf, 1/A = midpoint
        double tolerance;
    };
    // At 150 Hz the shelf is half way in decibels: gain A.
    const double a = std::pow(2.0, 64.0 / 128.0);
    // The expected gains are plain ratios of output to input: 2 deep in the shelf, about 1.414 at
    // its middle and 1 far above it.
    const Case kCases[] = {
        {20.0, a * a, 0.02},
        {150.0, a, 0.01},
        {8000.0, 1.0, 0.01},
        {16000.0, 1.0, 0.01},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.hz);
        BassBoost boost = makeBoost(64.0f, tables);
        std::vector<StereoFrame> frames = sine(kRate, c.hz, 0.1, kRate);
        boost.render(frames.data(), kRate);
        // Only the second half second is measured, and dividing by the input amplitude of 0.1
        // turns the peak into a gain.
        EXPECT_NEAR(peakAfter(frames, kRate / 2, &StereoFrame::left) / 0.1, c.expectedGain,
                    c.tolerance * c.expectedGain);
    }
}

TEST(BassBoostStereo, SidesNeverMix) {
    const SampleRateTables tables = test::tablesAt(44100);
    const std::vector<StereoFrame> signal = sine(300, 90.0, 0.5, 44100);
    // Renders the same signal with either side replaced by silence, each time through a fresh
    // filter, so the four runs differ in nothing but their input.
    auto run = [&](bool left, bool right) {
        std::vector<StereoFrame> frames(300, StereoFrame{0.0f, 0.0f});
        for (int i = 0; i < 300; ++i) {
            if (left) frames[i].left = signal[i].left;
            if (right) frames[i].right = signal[i].right;
        }
        BassBoost boost = makeBoost(100.0f, tables);
        boost.render(frames.data(), 128);  // two calls carry the state
        boost.render(frames.data() + 128, 172);
        return frames;
    };
    const std::vector<StereoFrame> none = run(false, false);
    const std::vector<StereoFrame> leftOnly = run(true, false);
    const std::vector<StereoFrame> rightOnly = run(false, true);
    const std::vector<StereoFrame> both = run(true, true);
    for (int i = 0; i < 300; ++i) {
        // The comparison is exact: a side must give the same bits whatever the other side plays.
        // The reference is a rendered silence rather than 0, because the offset makes silence come
        // out slightly above zero.
        ASSERT_EQ(leftOnly[i].right, none[i].right) << i;  // silence plus the settling guard
        ASSERT_EQ(rightOnly[i].left, none[i].left) << i;
        ASSERT_EQ(both[i].left, leftOnly[i].left) << i;
        ASSERT_EQ(both[i].right, rightOnly[i].right) << i;
    }
    // Without this the test would also pass if the signal never reached the output.
    EXPECT_NE(leftOnly[299].left, none[299].left);
}

TEST(BassBoostRender, AllocatesNothing) {
    const SampleRateTables tables = test::tablesAt(44100);
    BassBoost boost = makeBoost(90.0f, tables);
    std::vector<StereoFrame> frames = sine(128, 100.0, 0.5, 44100);
    // Counting starts after the vector and the filter exist, so just the render calls are
    // measured.
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 100; ++i) boost.render(frames.data(), 128);
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
