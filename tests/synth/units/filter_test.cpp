/*
 * Checks Filter's coefficients, its stored state and the sound it makes, in bypass, state-variable
 * and ladder modes. makeFilter calls set for the coefficients and init to clear the state; the
 * response tests then send a sine or an impulse through renderBlocks and measure the result with
 * amplitudeAt or a peak search. State carries over from one render call to the next, so the
 * response tests build a new filter for each case. Where two ways of rendering must agree, such as
 * in place, interleaved or as a pair, the outputs are compared exactly.
 */
#include "synth/units/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"

namespace ml {
namespace {

// init leaves the coefficients alone but puts stride back to 1, so a test that wants interleaved
// samples must set stride after this call.
Filter makeFilter(float mode, float cutoff, float resonance, int32_t sampleRate = 44100) {
    Filter filter{};
    const float params[3] = {mode, cutoff, resonance};
    filter.set(params, test::tablesAt(sampleRate));
    filter.init();
    return filter;
}

std::vector<float> sine(double frequency, double amplitude, int32_t count, int32_t sampleRate = 44100) {
    std::vector<float> samples(count);
    for (int32_t i = 0; i < count; ++i) {
        // The phase comes from the index in double precision, not from a running sum, so rounding
        // does not build up over a second of samples.
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / sampleRate));
    }
    return samples;
}

// Renders in blocks of 128, as the voice does.
void renderBlocks(Filter& filter, const float* input, float* output, int32_t count) {
    for (int32_t start = 0; start < count; start += 128) {
        const int32_t n = std::min(128, count - start);
        // The count is in frames, so offsets are scaled by the stride: with stride 2 the second
        // block starts at sample 256. The last block may be short; 300 frames render as 128, 128
        // and 44.
        filter.render(input + start * filter.stride, output + start * filter.stride, n);
    }
}

// Amplitude of the component at `frequency` in samples[settle..], free of the
// small DC offset the denormal guard leaves.
double amplitudeAt(const std::vector<float>& samples, double frequency, int32_t settle, int32_t sampleRate = 44100) {
    // Correlates the signal with a cosine and a sine, so the result does not depend on the
    // filter's phase shift. settle must be less than the sample count, or there is nothing left to
    // average.
    double re = 0.0;
    double im = 0.0;
    for (size_t i = settle; i < samples.size(); ++i) {
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    // A sine times itself averages half its squared amplitude, hence the factor 2: amplitude 0.5
    // over 22050 samples sums to about 5512.5, which gives 0.5 again.
    return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size() - settle);
}

double peakAfter(const std::vector<float>& samples, int32_t settle) {
    double peak = 0.0;
    for (size_t i = settle; i < samples.size(); ++i) peak = std::max(peak, std::fabs(double{samples[i]}));
    return peak;
}

TEST(FilterSet, CoefficientsAtCutoff64) {
    const Filter svf = makeFilter(1.0f, 64.0f, 0.0f);
    EXPECT_EQ(svf.frequency, 0.03125f);
    EXPECT_EQ(svf.damping, 1.0f);
    EXPECT_EQ(makeFilter(2.0f, 64.0f, 128.0f).damping, 0.0f);

    const Filter ladder = makeFilter(6.0f, 64.0f, 30.0f);
    EXPECT_NEAR(ladder.stageGain, 0.0140137f, 5e-8f);
    EXPECT_NEAR(ladder.stageFactor, 0.9719726f, 1e-7f);
    EXPECT_EQ(ladder.stageFactor, 1.0f - 2.0f * ladder.stageGain);
    EXPECT_NEAR(ladder.feedback, 3.505089f, 1e-6f);
}

TEST(FilterSet, FeedbackRangeAtFullResonance) {
    // The same resonance gives less feedback at a higher cutoff: about 15 at cutoff 0, but 9.1 at
    // 128.
    EXPECT_NEAR(makeFilter(6.0f, 0.0f, 128.0f).feedback, 15.0f, 0.25f);
    EXPECT_NEAR(makeFilter(7.0f, 128.0f, 128.0f).feedback, 9.1f, 1e-5f);
}

TEST(FilterSet, OnlyTheRenderedStructureIsSet) {
    struct Case { float mode; bool ladder; };
    constexpr Case kCases[] = {
        {0.0f, false}, {5.0f, false}, {6.0f, true}, {7.0f, true}, {8.0f, true},
        {9.0f, true}, {13.0f, true}, {14.0f, true}, {127.0f, true},
        {128.0f, false},  // 128 renders as Bypass
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        // set writes the coefficients of one structure and leaves the other's at 0 from this
        // initialisation, so a nonzero field shows which one it chose. Reusing a filter between
        // cases would hide that.
        Filter filter{};
        const float params[3] = {c.mode, 64.0f, 30.0f};
        filter.set(params, test::tablesAt(44100));
        EXPECT_EQ(filter.mode, static_cast<int32_t>(c.mode));
        EXPECT_EQ(filter.frequency != 0.0f, !c.ladder);
        EXPECT_EQ(filter.stageGain != 0.0f, c.ladder);
    }
}

TEST(FilterSet, ModeRoundsTiesToEven) {
    // Rounding halves up would give 3 here. The second case moves from the last state-variable
    // mode to the first ladder mode, so it also changes which coefficients are set.
    EXPECT_EQ(makeFilter(2.5f, 64.0f, 0.0f).mode, 2);
    EXPECT_EQ(makeFilter(5.5f, 64.0f, 0.0f).mode, 6);
}

TEST(FilterSet, CutoffIsCappedAtLowSampleRates) {
    // The coefficient scales with 44100 / sample rate: 0.03125 doubles to 0.0625 at 22050 Hz, and
    // 48000 Hz gives 0.91875 for cutoff 128. At 22050 Hz cutoff 128 would come to 2 and is held at
    // 1.
    EXPECT_EQ(makeFilter(1.0f, 128.0f, 0.0f, 22050).frequency, 1.0f);
    EXPECT_EQ(makeFilter(1.0f, 64.0f, 0.0f, 22050).frequency, 0.0625f);
    EXPECT_EQ(makeFilter(1.0f, 128.0f, 0.0f, 48000).frequency, 0.91875f);
}

TEST(FilterInit, ClearsStatesKeepsCoefficients) {
    Filter filter = makeFilter(6.0f, 64.0f, 30.0f);
    std::vector<float> noise = sine(440.0, 0.5, 300);
    // 150 frames at stride 2 run over the 300 samples and fill the ladder's stages. The
    // state-variable fields are then set by hand, so both structures have state to clear.
    filter.stride = 2;
    filter.render(noise.data(), noise.data(), 150);
    filter.mode = 1;
    filter.low = 0.3f;
    filter.band = 0.2f;
    const Filter before = filter;
    filter.init();
    EXPECT_EQ(filter.low, 0.0f);
    EXPECT_EQ(filter.band, 0.0f);
    EXPECT_EQ(filter.previousInput, 0.0f);
    for (float s : filter.stage) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(filter.stride, 1);
    EXPECT_EQ(filter.mode, before.mode);
    EXPECT_EQ(filter.stageGain, before.stageGain);
    EXPECT_EQ(filter.feedback, before.feedback);
}

// Steady-state gain of a sine, against the continuous prototype of each
// structure. The state-variable filter at cutoff 64 and no resonance has its
// corner near 438.7 Hz (f = 2 sin(π fc / 88200), two passes per sample) with
// Q = 1.
TEST(FilterResponse, StateVariableSteadyStateGain) {
    const double corner = 88200.0 / M_PI * std::asin(0.03125 / 2.0);
    struct Case { float mode; double ratio; double gain; double tolerance; };
    // Q = 1: |LP| = 1/|1 − w² + jw|, |BP| = w/…, |HP| = w²/…, notch (1 − w²)/….
    auto magnitude = [](double w) { return std::hypot(1.0 - w * w, w); };
    // At a tenth of the corner the shared denominator is about 0.995, so the low-pass gain is
    // 1.005 and the band-pass gain 0.1005. At the corner itself the denominator is 1 and the notch
    // numerator is 0.
    const Case kCases[] = {
        {1.0f, 0.1, 1.0 / magnitude(0.1), 0.01},
        {1.0f, 1.0, 1.0, 0.03},
        {1.0f, 10.0, 1.0 / magnitude(10.0), 0.001},
        {2.0f, 0.1, 0.1 / magnitude(0.1), 0.005},
        {2.0f, 1.0, 1.0, 0.03},
        {2.0f, 10.0, 10.0 / magnitude(10.0), 0.005},
        {3.0f, 0.1, 0.01 / magnitude(0.1), 0.001},
        {3.0f, 1.0, 1.0, 0.03},
        {3.0f, 10.0, 100.0 / magnitude(10.0), 0.03},
        {4.0f, 0.1, 0.99 / magnitude(0.1), 0.01},
        {4.0f, 1.0, 0.0, 0.02},
        {4.0f, 10.0, 99.0 / magnitude(10.0), 0.03},
    };
    constexpr int32_t kCount = 44100;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.ratio << " × corner");
        Filter filter = makeFilter(c.mode, 64.0f, 0.0f);
        const std::vector<float> input = sine(corner * c.ratio, 0.5, kCount);
        std::vector<float> output(kCount);
        renderBlocks(filter, input.data(), output.data(), kCount);
        // Measures the second half, once the start-up transient has died away, and divides by the
        // input amplitude to get a gain.
        EXPECT_NEAR(amplitudeAt(output, corner * c.ratio, kCount / 2) / 0.5, c.gain, c.tolerance);
    }
}

TEST(FilterResponse, PeakBoostsTheBandWithResonance) {
    const double corner = 88200.0 / M_PI * std::asin(0.03125 / 2.0);
    constexpr int32_t kCount = 22050;
    double gains[2];
    const float resonances[2] = {0.0f, 96.0f};
    for (int i = 0; i < 2; ++i) {
        Filter filter = makeFilter(5.0f, 64.0f, resonances[i]);
        const std::vector<float> input = sine(corner, 0.25, kCount);
        std::vector<float> output(kCount);
        renderBlocks(filter, input.data(), output.data(), kCount);
        gains[i] = amplitudeAt(output, corner, kCount / 2) / 0.25;
    }
    EXPECT_NEAR(gains[0], 1.0, 0.03);  // no resonance: input − B + B
    EXPECT_GT(gains[1], 3.0);          // about 1 + s/q at the corner
}

// Small inputs keep the soft clip in its nearly linear range. The high-pass
// is the input minus the low-pass, so below the corner it falls only as the
// low-pass's phase lag grows (about 4 f / fc), not with four poles.
TEST(FilterResponse, LadderPassesAndStopsBands) {
    struct Case { float mode; double frequency; double minGain; double maxGain; };
    // At 8000 Hz, some 20 times the corner, four poles leave about 1/20^4, or 6e-6, while two
    // would leave 0.0025 and fail the limit. For the high-pass at 20 Hz the lag is 4 × 20 / 390,
    // about 0.2, the middle of the allowed range.
    constexpr Case kCases[] = {
        {6.0f, 20.0, 0.99, 1.0},
        {6.0f, 8000.0, 0.0, 1e-4},  // four poles, corner near 390 Hz
        {7.0f, 20.0, 0.15, 0.25},
        {7.0f, 8000.0, 0.99, 1.01},
    };
    constexpr int32_t kCount = 44100;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.frequency << " Hz");
        Filter filter = makeFilter(c.mode, 64.0f, 0.0f);
        const std::vector<float> input = sine(c.frequency, 0.01, kCount);
        std::vector<float> output(kCount);
        renderBlocks(filter, input.data(), output.data(), kCount);
        const double gain = amplitudeAt(output, c.frequency, kCount / 2) / 0.01;
        EXPECT_GE(gain, c.minGain);
        EXPECT_LE(gain, c.maxGain);
    }
}

TEST(FilterResponse, LadderResonancePeaksAtTheCorner) {
    constexpr int32_t kCount = 44100;
    double gains[2];
    const float resonances[2] = {0.0f, 90.0f};
    for (int i = 0; i < 2; ++i) {
        Filter filter = makeFilter(6.0f, 64.0f, resonances[i]);
        const std::vector<float> input = sine(390.0, 0.01, kCount);
        std::vector<float> output(kCount);
        renderBlocks(filter, input.data(), output.data(), kCount);
        gains[i] = amplitudeAt(output, 390.0, kCount / 2) / 0.01;
    }
    // Compares the two runs instead of naming a gain, so the test asks for a clear peak and leaves
    // its height open.
    EXPECT_GT(gains[1], 2.0 * gains[0]);
}

TEST(FilterResponse, UndampedStateVariableKeepsRinging) {
    Filter filter = makeFilter(2.0f, 64.0f, 128.0f);
    std::vector<float> samples(44100, 0.0f);
    samples[0] = 1.0f;
    renderBlocks(filter, samples.data(), samples.data(), 44100);
    // A cycle near 438.7 Hz lasts about 100 samples, so both windows hold about ten and their
    // maxima show the true swing. The first 1000 samples are left out as start-up.
    const double early = *std::max_element(samples.begin() + 1000, samples.begin() + 2000);
    const double late = *std::max_element(samples.begin() + 43000, samples.end());
    EXPECT_GT(early, 0.05);
    EXPECT_NEAR(late / early, 1.0, 0.01);
}

TEST(FilterResponse, LadderImpulseAtFullResonanceOscillatesWithoutGrowing) {
    Filter filter = makeFilter(6.0f, 128.0f, 128.0f);
    std::vector<float> samples(44100, 0.0f);
    samples[0] = 1.0f;
    renderBlocks(filter, samples.data(), samples.data(), 44100);
    // The peak over the whole second must match the peak in its last 1100 samples, so the
    // oscillation neither grows past its first level nor fades.
    EXPECT_NEAR(peakAfter(samples, 0), 0.9428, 1e-4);
    EXPECT_NEAR(peakAfter(samples, 43000), 0.9428, 1e-3);
}

TEST(FilterBypass, CopiesExactlyOrLeavesInPlace) {
    Filter filter = makeFilter(0.0f, 64.0f, 30.0f);
    const std::vector<float> input = sine(1234.0, 0.7, 128);
    // Filled with a value the input cannot hold, so a sample that bypass failed to write would
    // show.
    std::vector<float> output(128, 9.0f);
    filter.render(input.data(), output.data(), 128);
    EXPECT_EQ(output, input);
    std::vector<float> inPlace = input;
    filter.render(inPlace.data(), inPlace.data(), 128);
    EXPECT_EQ(inPlace, input);
    EXPECT_EQ(filter.low, 0.0f);
    EXPECT_EQ(filter.stage[3], 0.0f);
}

TEST(FilterRender, InPlaceMatchesSeparateBuffers) {
    for (float mode = 1.0f; mode <= 7.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        Filter separate = makeFilter(mode, 90.0f, 60.0f);
        // Copied before anything is rendered, so both start from the same state and coefficients.
        Filter inPlace = separate;
        const std::vector<float> input = sine(700.0, 0.8, 256);
        std::vector<float> output(256);
        std::vector<float> buffer = input;
        renderBlocks(separate, input.data(), output.data(), 256);
        renderBlocks(inPlace, buffer.data(), buffer.data(), 256);
        EXPECT_EQ(output, buffer);
    }
}

TEST(FilterRender, StrideTwoFiltersOneSideOnly) {
    constexpr int32_t kCount = 256;
    const std::vector<float> left = sine(300.0, 0.8, kCount);
    const std::vector<float> right = sine(5000.0, 0.3, kCount);
    std::vector<float> interleaved(2 * kCount);
    for (int32_t i = 0; i < kCount; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    for (float mode = 1.0f; mode <= 7.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        Filter mono = makeFilter(mode, 80.0f, 50.0f);
        Filter side = mono;
        side.stride = 2;
        std::vector<float> expected(kCount);
        renderBlocks(mono, left.data(), expected.data(), kCount);
        std::vector<float> block = interleaved;
        // kCount is the number of frames, so the block holds 512 samples. The filter starts at
        // index 0 and steps by 2; the right channel at the odd positions must come through
        // unchanged.
        renderBlocks(side, block.data(), block.data(), kCount);
        for (int32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(block[2 * i], expected[i]) << i;
            ASSERT_EQ(block[2 * i + 1], right[i]) << i;
        }
    }
}

// A high mode renders as mode & 7. Its set computes ladder coefficients, so
// the state-variable remainders (9, 13) run with the f and q of the last
// state-variable set, while 14 and 127 are plain ladders.
TEST(FilterRender, HighModesRenderAsTheirRemainder) {
    struct Case { float mode; float same; float sameCutoff; float sameResonance; };
    // 9 & 7 = 1 and 13 & 7 = 5, so these are compared with cutoff 20 and resonance 100 from the
    // first set. 14 & 7 = 6 and 127 & 7 = 7 are ladders and use the second set's 70 and 40.
    constexpr Case kCases[] = {
        {9.0f, 1.0f, 20.0f, 100.0f},
        {13.0f, 5.0f, 20.0f, 100.0f},
        {14.0f, 6.0f, 70.0f, 40.0f},
        {127.0f, 7.0f, 70.0f, 40.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        Filter high{};
        const float stateVariableFirst[3] = {1.0f, 20.0f, 100.0f};
        // Must come before the second set, which leaves the state-variable coefficients alone for
        // these modes.
        high.set(stateVariableFirst, test::tablesAt(44100));
        const float params[3] = {c.mode, 70.0f, 40.0f};
        high.set(params, test::tablesAt(44100));
        high.init();
        Filter reference = makeFilter(c.same, c.sameCutoff, c.sameResonance);
        std::vector<float> a = sine(900.0, 0.5, 256);
        std::vector<float> b = a;
        renderBlocks(high, a.data(), a.data(), 256);
        renderBlocks(reference, b.data(), b.data(), 256);
        EXPECT_EQ(a, b);
    }
}

// Loud and extreme inputs at the parameter corners, at the lowest and highest
// sample rates: every output stays finite and bounded.
TEST(FilterStability, ExtremesStayFiniteAndBounded) {
    constexpr int32_t kRates[] = {11025, 22050, 32000, 44100, 96000};
    constexpr float kCutoffs[] = {0.0f, 128.0f};
    constexpr float kResonances[] = {0.0f, 64.0f, 127.0f};
    constexpr float kAmplitudes[] = {1.0f, 8.0f, 1e6f};
    constexpr int32_t kCount = 8192;
    std::vector<float> input(kCount);
    uint32_t seed = 1;
    for (float& x : input) {
        // Unsigned arithmetic wraps, so the sequence is the same on each run and a failure can be
        // repeated. Read as signed and scaled by 2^-31, the values lie in −1 to 1.
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
    }
    for (int32_t rate : kRates)
        for (float mode = 1.0f; mode <= 7.0f; mode += 1.0f)
            for (float cutoff : kCutoffs)
                for (float resonance : kResonances)
                    for (float amplitude : kAmplitudes) {
                        SCOPED_TRACE(testing::Message() << rate << " Hz mode " << mode << " cutoff " << cutoff
                                                        << " resonance " << resonance << " amplitude " << amplitude);
                        Filter filter = makeFilter(mode, cutoff, resonance, rate);
                        std::vector<float> samples(kCount);
                        for (int32_t i = 0; i < kCount; ++i) samples[i] = input[i] * amplitude;
                        renderBlocks(filter, samples.data(), samples.data(), kCount);
                        // Linear structures scale with the input; the ladder's
                        // last stage is bounded by the clip.
                        const double bound = mode >= 6.0f ? amplitude + 1.0 : 1000.0 * amplitude;
                        // For amplitude 8 the limit is 9 in the ladder modes and 8000 in the
                        // others. The ladder high-pass is the input minus the last stage, so it
                        // can exceed the input by no more than that stage's size.
                        ASSERT_LT(peakAfter(samples, 0), bound);
                        ASSERT_LT(std::fabs(filter.stage[3]), 0.95f);
                    }
}

TEST(FilterStability, FullResonanceStateVariableStaysFinite) {
    for (float mode = 1.0f; mode <= 5.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        Filter filter = makeFilter(mode, 128.0f, 128.0f);
        std::vector<float> samples(44100);
        uint32_t seed = 7;
        for (float& x : samples) {
            seed = seed * 1664525u + 1013904223u;
            x = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
        }
        renderBlocks(filter, samples.data(), samples.data(), 44100);
        // With no damping, noise can keep adding energy, so no limit is set on the size, just that
        // the values stay finite.
        for (float y : samples) ASSERT_TRUE(std::isfinite(y));
    }
}

// A pair over interleaved frames gives each side what its filter alone gives
// with stride 2, in every mode, including a loud side that pins the ladder's
// guard and a NaN on one side only.
TEST(FilterPair, MatchesEachSideRenderedAlone) {
    for (int32_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE(mode);
        Filter left = makeFilter(static_cast<float>(mode), 70.0f, 100.0f);
        Filter right = makeFilter(static_cast<float>(mode), 70.0f, 100.0f);
        // Different starting states on the two sides would expose a swap or a mix of left and
        // right.
        left.stage[3] = 0.25f;
        right.low = -0.5f;
        // 131 is prime, so a loop that handles frames in groups must also deal with a partial
        // group at the end.
        std::vector<StereoFrame> frames(131);
        for (size_t i = 0; i < frames.size(); ++i) {
            frames[i] = {std::sin(0.2f * static_cast<float>(i)) * 30.0f, i % 5 == 0 ? 1.0f : -0.25f};
        }
        frames[60].right = std::nanf("");
        std::vector<StereoFrame> plain = frames;
        Filter plainLeft = left;
        Filter plainRight = right;
        plainLeft.stride = 2;
        plainRight.stride = 2;
        float* samples = &plain[0].left;
        plainLeft.render(samples, samples, 131);
        plainRight.render(samples + 1, samples + 1, 131);
        // The whole filters are compared byte by byte below, so stride must match the plain copies
        // too.
        left.stride = 2;
        right.stride = 2;
        renderFilterPair(left, right, frames.data(), 131);
        // Compares bytes because NaN is not equal to itself, so an element comparison would fail
        // on a correct result.
        ASSERT_EQ(std::memcmp(frames.data(), plain.data(), sizeof(StereoFrame) * frames.size()), 0);
        EXPECT_EQ(std::memcmp(&left, &plainLeft, sizeof(Filter)), 0);
        EXPECT_EQ(std::memcmp(&right, &plainRight, sizeof(Filter)), 0);
    }
}

TEST(FilterRender, AllocatesNothing) {
    Filter filter = makeFilter(6.0f, 64.0f, 30.0f);
    float block[128] = {};
    block[0] = 1.0f;
    const uint64_t before = test::allocationCount();
    for (float mode = 0.0f; mode <= 7.0f; mode += 1.0f) {
        // Changes the mode without calling set, so the coefficients stay those of mode 6. That is
        // enough here, since the test counts allocations and does not look at the sound.
        filter.mode = static_cast<int32_t>(mode);
        filter.render(block, block, 128);
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
