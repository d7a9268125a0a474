/*
 * Checks a filter that removes the constant part of a signal: exact outputs, the decay of a
 * constant, state kept between calls, and separation of the two stereo sides. Several tests use
 * filterMono, which runs a fresh filter over a whole signal, as the reference for runs that work
 * in place, in pieces or on stereo frames. A filter goes through init before its first render and
 * then carries its state from call to call. The sample rate comes in through the tables passed to
 * each render call.
 */
#include "synth/units/dc_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"

namespace ml {
namespace {

// Uses a new filter on each call, so no result depends on an earlier one. The separate output
// buffer keeps the input intact for later comparisons.
std::vector<float> filterMono(const std::vector<float>& input, const SampleRateTables& tables) {
    DcFilter dc{};
    dc.init();
    std::vector<float> out(input.size());
    dc.renderMono(input.data(), out.data(), static_cast<int32_t>(input.size()), tables);
    return out;
}

// A test signal with a DC part and some motion.
std::vector<float> wobble(int count, float dc, float scale) {
    std::vector<float> v(count);
    for (int i = 0; i < count; ++i) {
        // Steps of 37 visit all 23 remainders, so the offset runs from −11 to 11 and the wave
        // stays within dc ± scale, averaging dc over 23 samples. It starts at dc − scale, and the
        // second value is dc + scale × 3/11.
        v[i] = dc + scale * static_cast<float>((i * 37) % 23 - 11) / 11.0f;
    }
    return v;
}

// A constant 1 turns the outputs into powers of the decay factor r: 1, r, r², r³. At 44100 Hz r is
// 1 − 126/44100 = 0.997143, at 48000 Hz 1 − 126/48000 = 0.997375. The comparison is exact, so even
// reordering the float operations can fail it.
TEST(DcFilterStep, MatchesExactOutputs) {
    struct Case {
        int32_t sampleRate;
        float expected[4];
    };
    constexpr Case kCases[] = {
        {44100, {1.0f, 0.9971428513526917f, 0.9942938685417175f, 0.9914530515670776f}},
        {48000, {1.0f, 0.9973750114440918f, 0.9947569370269775f, 0.9921457171440125f}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sampleRate);
        const std::vector<float> out = filterMono(std::vector<float>(4, 1.0f), test::tablesAt(c.sampleRate));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << i;
    }
    // The rounded figures usually quoted for 44100 Hz.
    const std::vector<float> out = filterMono(std::vector<float>(4, 1.0f), test::tablesAt(44100));
    EXPECT_NEAR(out[1], 0.99714285f, 1e-7f);
    EXPECT_NEAR(out[2], 0.99429387f, 1e-7f);
    EXPECT_NEAR(out[3], 0.99145305f, 1e-7f);
}

// With cleared state there is nothing earlier to mix in, so the first sample comes through bit for
// bit.
TEST(DcFilterStep, FirstOutputIsFirstInput) {
    for (float x : {0.25f, -0.7f, 1.0f, 3e-3f}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(filterMono({x}, test::tablesAt(44100))[0], x);
    }
}

TEST(DcFilterStep, ConstantDecaysGeometricallyToASmallResidual) {
    const SampleRateTables tables = test::tablesAt(44100);
    const float r = tables.dcCoefficient;
    const std::vector<float> out = filterMono(std::vector<float>(20000, 0.7f), tables);
    // Kept in double so that the reference's own rounding stays far below the 1e-6 tolerance.
    double expected = 0.7;
    for (int i = 0; i < 200; ++i) {
        ASSERT_NEAR(out[i], expected, 1e-6) << i;
        expected *= r;
    }
    // The tail stops at a small residual rather than reaching zero, and never
    // becomes subnormal.
    EXPECT_NEAR(out.back(), 1.04e-5f, 0.01e-5f);
    // A pure 0.7 × r^n would be near 1e-25 by now and still shrinking; two equal outputs in a row
    // show that the value has settled.
    EXPECT_EQ(out.back(), out[out.size() - 2]);
    for (float y : out) ASSERT_TRUE(y == 0.0f || std::isnormal(y));
}

TEST(DcFilterMono, InPlaceAndSplitCallsMatchOneCall) {
    const SampleRateTables tables = test::tablesAt(44100);
    const std::vector<float> input = wobble(256, 0.3f, 0.5f);
    const std::vector<float> whole = filterMono(input, tables);

    std::vector<float> inPlace = input;
    DcFilter dc{};
    dc.init();
    dc.renderMono(inPlace.data(), inPlace.data(), 100, tables);
    // Has to continue from the state left after sample 99; starting afresh here would let the DC
    // part through again.
    dc.renderMono(inPlace.data() + 100, inPlace.data() + 100, 156, tables);
    EXPECT_EQ(inPlace, whole);
}

TEST(DcFilterMono, InitClearsState) {
    const SampleRateTables tables = test::tablesAt(44100);
    DcFilter dc{};
    dc.init();
    // Leaves the filter with a history, so the exact 0.5 below depends on init clearing it.
    std::vector<float> junk = wobble(50, 0.9f, 0.3f);
    dc.renderMono(junk.data(), junk.data(), 50, tables);
    dc.init();
    float x = 0.5f;
    dc.renderMono(&x, &x, 1, tables);
    EXPECT_EQ(x, 0.5f);
}

// Compares each side exactly with a mono run of the same signal. A side fed zeros must give
// exactly 0, so even a tiny leak from the other side fails.
TEST(DcFilterStereo, SidesNeverMix) {
    const SampleRateTables tables = test::tablesAt(44100);
    const std::vector<float> left = wobble(300, 0.4f, 0.5f);
    const std::vector<float> right = wobble(300, -0.2f, 0.1f);
    const std::vector<float> leftMono = filterMono(left, tables);
    const std::vector<float> rightMono = filterMono(right, tables);

    struct Case {
        const char* name;
        bool feedLeft;
        bool feedRight;
    };
    constexpr Case kCases[] = {{"left only", true, false}, {"right only", false, true}, {"both", true, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<StereoFrame> frames(300);
        for (int i = 0; i < 300; ++i) frames[i] = {c.feedLeft ? left[i] : 0.0f, c.feedRight ? right[i] : 0.0f};
        DcFilter dc{};
        dc.init();
        dc.renderStereo(frames.data(), frames.data(), 120, tables);  // in place, two calls
        dc.renderStereo(frames.data() + 120, frames.data() + 120, 180, tables);
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(frames[i].left, c.feedLeft ? leftMono[i] : 0.0f) << i;
            ASSERT_EQ(frames[i].right, c.feedRight ? rightMono[i] : 0.0f) << i;
        }
    }
}

TEST(DcFilterStereo, SeparateOutputBufferLeavesInputAlone) {
    const SampleRateTables tables = test::tablesAt(44100);
    std::vector<StereoFrame> in(64, StereoFrame{0.5f, -0.5f});
    std::vector<StereoFrame> out(64);
    DcFilter dc{};
    dc.init();
    dc.renderStereo(in.data(), out.data(), 64, tables);
    EXPECT_EQ(in[63].left, 0.5f);
    EXPECT_EQ(out[0].left, 0.5f);
    EXPECT_EQ(out[0].right, -0.5f);
    // Opposite inputs give opposite outputs as long as both sides use the same arithmetic on their
    // own state.
    EXPECT_EQ(out[1].left, -out[1].right);
    // The constant has decayed to about 0.5 × 0.99714^63 ≈ 0.42 by this frame.
    EXPECT_LT(out[63].left, 0.5f);
}

TEST(DcFilterRender, AllocatesNothing) {
    const SampleRateTables tables = test::tablesAt(44100);
    std::vector<float> mono = wobble(128, 0.1f, 0.5f);
    std::vector<StereoFrame> stereo(128, StereoFrame{0.1f, 0.2f});
    DcFilter dc{};
    dc.init();
    // Read after the tables and buffers exist, because building them allocates too.
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 100; ++i) {
        dc.renderMono(mono.data(), mono.data(), 128, tables);
        dc.renderStereo(stereo.data(), stereo.data(), 128, tables);
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
