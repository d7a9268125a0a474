// Filters and DC filters in lanes give the plain units' samples and states
// bit for bit, on the baseline and the AVX2 kernels, whatever the lane's
// neighbours do: loud inputs that hit the ladder's guard, NaN, tiny tails.
// Oscillators and distortion shapes eight samples at a time likewise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "support/rate_tables.h"
#include "synth/engine/voice.h"
#include "synth/lanes/lane_kernels.h"

namespace ml {
namespace {

constexpr int32_t kCount = 128;
constexpr LaneIsa kIsas[] = {LaneIsa::Baseline, LaneIsa::Avx2};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Job counts that leave vectors part empty, fill every vector a kernel runs
// at once and spill into a second call; sample counts with and without a
// ragged end after the eight-sample steps. Samples past the count must stay.
struct Shape {
    int32_t jobs;
    int32_t count;
};

// Input of lane l: a different signal per lane, some of them far beyond the
// ladder's range, one with a NaN in the middle, one fading to nothing.
std::vector<float> laneInput(int32_t l) {
    std::vector<float> x(kCount);
    for (int32_t i = 0; i < kCount; ++i) {
        const float t = static_cast<float>(i);
        switch (l % 4) {
            case 0: x[i] = std::sin(t * 0.3f + static_cast<float>(l)); break;
            case 1: x[i] = (i % 7 < 3 ? 40.0f : -55.0f) * static_cast<float>(l); break;
            case 2: x[i] = std::ldexp(1.0f, -i); break;
            default: x[i] = i == kCount / 2 ? std::numeric_limits<float>::quiet_NaN() : 0.5f; break;
        }
    }
    return x;
}

Filter filterFor(int32_t mode, int32_t l, const SampleRateTables& tables) {
    Filter f{};
    f.init();
    const float params[3] = {static_cast<float>(mode), static_cast<float>(20 + 13 * l), static_cast<float>(15 * l)};
    f.set(params, tables);
    f.low = 0.01f * static_cast<float>(l);  // states from an earlier block
    f.stage[3] = -0.02f * static_cast<float>(l);
    return f;
}

// A NaN's payload and sign may differ between two correct loops, so any NaN
// matches a NaN where a test allows it.
bool sameBitsOrBothNaN(float a, float b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

// Frames of a stereo job: lane l's input on the left, lane r's on the right.
std::vector<StereoFrame> stereoInput(int32_t l, int32_t r) {
    const std::vector<float> left = laneInput(l), right = laneInput(r);
    std::vector<StereoFrame> frames(kCount);
    for (int32_t i = 0; i < kCount; ++i) frames[i] = {left[i], right[i]};
    return frames;
}

testing::Message shapeTrace(LaneIsa isa, const Shape& shape, const char* samples) {
    return testing::Message() << "isa " << static_cast<int>(isa) << " jobs " << shape.jobs << " " << samples << " "
                              << shape.count;
}

// Every frame of every stereo job, those past the count too, and each job's
// state, bit for bit against the plain unit's. Call it under
// ASSERT_NO_FATAL_FAILURE so that the first differing frame ends the test.
template <typename Unit>
void expectSameStereoJobs(const std::vector<std::vector<StereoFrame>>& plainOut,
                          const std::vector<std::vector<StereoFrame>>& lanedOut, const std::vector<Unit>& plain,
                          const std::vector<Unit>& laned) {
    for (size_t l = 0; l < plain.size(); ++l) {
        for (int32_t i = 0; i < kCount; ++i) {
            ASSERT_TRUE(sameBits(plainOut[l][i].left, lanedOut[l][i].left)) << "job " << l << " frame " << i;
            ASSERT_TRUE(sameBits(plainOut[l][i].right, lanedOut[l][i].right)) << "job " << l << " frame " << i;
        }
        EXPECT_EQ(std::memcmp(&plain[l], &laned[l], sizeof(Unit)), 0) << "state of job " << l;
    }
}

TEST(UnitLanes, FiltersMatchThePlainFilterInEveryMode) {
    const SampleRateTables tables = test::tablesAt(44100);
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        const LaneKernels& kernels = laneKernels(isa);
        // Lanes of one mode, or a mixture of every mode (the kernel choice
        // then splits them and runs both structures side by side).
        for (const Shape shape : {Shape{11, kCount}, Shape{40, kCount - 3}}) {
            for (int32_t mode = 0; mode <= 8; ++mode) {
                SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " mode " << mode << " jobs "
                                                << shape.jobs << " samples " << shape.count);
                const int32_t kJobs = shape.jobs;
                std::vector<Filter> plain, laned;
                std::vector<std::vector<float>> plainOut, lanedOut;
                for (int32_t l = 0; l < kJobs; ++l) {
                    const int32_t m = mode == 8 ? l % 8 : mode;
                    plain.push_back(filterFor(m, l, tables));
                    laned.push_back(plain.back());
                    plainOut.push_back(laneInput(l));
                    lanedOut.push_back(laneInput(l));
                }
                std::vector<FilterLaneJob> jobs;
                for (int32_t l = 0; l < kJobs; ++l) {
                    plain[l].render(plainOut[l].data(), plainOut[l].data(), shape.count);
                    jobs.push_back({&laned[l], lanedOut[l].data()});
                }
                renderFilterJobs(kernels, jobs.data(), kJobs, shape.count);
                for (int32_t l = 0; l < kJobs; ++l) {
                    for (int32_t i = 0; i < kCount; ++i) {
                        ASSERT_TRUE(sameBits(plainOut[l][i], lanedOut[l][i]))
                            << "lane " << l << " sample " << i << ": " << lanedOut[l][i] << " instead of " << plainOut[l][i];
                    }
                    EXPECT_EQ(std::memcmp(&plain[l], &laned[l], sizeof(Filter)), 0) << "state of lane " << l;
                }
            }
        }
    }
}

TEST(UnitLanes, StereoDcFiltersMatchThePlainDcFilter) {
    const SampleRateTables tables = test::tablesAt(44100);
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const Shape shape : {Shape{7, kCount}, Shape{16, kCount - 3}, Shape{21, 61}}) {
            SCOPED_TRACE(shapeTrace(isa, shape, "frames"));
            const int32_t kJobs = shape.jobs;
            std::vector<DcFilter> plain(kJobs), laned(kJobs);
            std::vector<std::vector<StereoFrame>> plainOut, lanedOut;
            for (int32_t l = 0; l < kJobs; ++l) {
                plain[l] = {0.1f * static_cast<float>(l), -0.2f, 0.3f, 0.05f * static_cast<float>(l)};
                laned[l] = plain[l];
                plainOut.push_back(stereoInput(l, l + 1));
                lanedOut.push_back(plainOut.back());
                plain[l].renderStereo(plainOut[l].data(), plainOut[l].data(), shape.count, tables);
            }
            std::vector<DcStereoLaneJob> jobs;
            for (int32_t l = 0; l < kJobs; ++l) jobs.push_back({&laned[l], lanedOut[l].data()});
            renderDcStereoJobs(laneKernels(isa), jobs.data(), kJobs, shape.count, tables.dcCoefficient);
            ASSERT_NO_FATAL_FAILURE(expectSameStereoJobs(plainOut, lanedOut, plain, laned));
        }
    }
}

// Noise oscillators side by side: each lane its own seed, filter and ring flag.
TEST(UnitLanes, NoiseOscillatorsMatchThePlainOscillator) {
    const SampleRateTables tables = test::tablesAt(44100);
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        SCOPED_TRACE(static_cast<int>(isa));
        constexpr int32_t kJobs = 6;
        std::vector<Oscillator> plain(kJobs), laned(kJobs);
        std::vector<std::vector<float>> plainOut, lanedOut;
        std::vector<Oscillator*> oscillators;
        std::vector<float*> buffers;
        for (int32_t l = 0; l < kJobs; ++l) {
            plain[l] = Oscillator{};
            plain[l].init(l % 3);
            const float params[6] = {4, static_cast<float>(l % 2), static_cast<float>(40 + 9 * l), 64,
                                     static_cast<float>(21 * l), 90};
            plain[l].set(params, tables);
            plain[l].noiseLow = 0.1f * static_cast<float>(l);
            laned[l] = plain[l];
            plainOut.push_back(laneInput(l));
            lanedOut.push_back(laneInput(l));
            plain[l].render(plainOut[l].data(), kCount, nullptr, nullptr);
        }
        for (int32_t l = 0; l < kJobs; ++l) {
            oscillators.push_back(&laned[l]);
            buffers.push_back(lanedOut[l].data());
        }
        laneKernels(isa).noise(oscillators.data(), buffers.data(), kJobs, kCount);
        for (int32_t l = 0; l < kJobs; ++l) {
            for (int32_t i = 0; i < kCount; ++i) {
                ASSERT_TRUE(sameBitsOrBothNaN(plainOut[l][i], lanedOut[l][i]))
                    << "lane " << l << " sample " << i;
            }
            EXPECT_EQ(std::memcmp(&plain[l], &laned[l], sizeof(Oscillator)), 0) << "state of lane " << l;
        }
    }
}

// A voice's DC filter lane also runs its amplitude ramp: the samples and
// the gain left behind are those of DcFilter::renderMono, then
// Voice::applyGain. Ramps from silence, to silence, through zero, a step too
// small to move the gain and the plain filter (gain 1, no step).
struct GainRamp {
    float gain;
    float step;
};
constexpr GainRamp kGainRamps[] = {
    {1.0f, 0.0f}, {0.0f, 0.99f / 128.0f}, {0.99f, -0.99f / 128.0f}, {-0.5f, 0.0078125f}, {0.3f, 1e-9f},
};

TEST(UnitLanes, VoiceDcFiltersMatchThePlainDcFilterAndGainRamp) {
    const SampleRateTables tables = test::tablesAt(48000);
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const Shape shape : {Shape{13, kCount}, Shape{29, kCount - 3}, Shape{64, 61}}) {
            SCOPED_TRACE(shapeTrace(isa, shape, "samples"));
            const int32_t kJobs = shape.jobs;
            std::vector<DcFilter> plain(kJobs), laned(kJobs);
            std::vector<Voice> plainVoice(kJobs);
            std::vector<float> lanedGain(kJobs);
            std::vector<std::vector<float>> plainOut, lanedOut;
            std::vector<DcLaneJob> jobs;
            for (int32_t l = 0; l < kJobs; ++l) {
                plain[l].init();
                plain[l].x1 = 0.25f * static_cast<float>(l);
                plain[l].y1 = -0.125f;
                laned[l] = plain[l];
                const GainRamp ramp = kGainRamps[l % std::size(kGainRamps)];
                plainVoice[l].gain = ramp.gain;
                plainVoice[l].gainStep = ramp.step;
                lanedGain[l] = ramp.gain;
                plainOut.push_back(laneInput(l));
                lanedOut.push_back(laneInput(l));
                plain[l].renderMono(plainOut[l].data(), plainOut[l].data(), shape.count, tables);
                plainVoice[l].applyGain(plainOut[l].data(), shape.count);
            }
            for (int32_t l = 0; l < kJobs; ++l) {
                jobs.push_back({&laned[l], lanedOut[l].data(), &lanedGain[l], plainVoice[l].gainStep});
            }
            renderDcJobs(laneKernels(isa), jobs.data(), kJobs, shape.count, tables.dcCoefficient);
            for (int32_t l = 0; l < kJobs; ++l) {
                for (int32_t i = 0; i < kCount; ++i) {
                    ASSERT_TRUE(sameBits(plainOut[l][i], lanedOut[l][i])) << "lane " << l << " sample " << i;
                }
                EXPECT_EQ(std::memcmp(&plain[l], &laned[l], sizeof(DcFilter)), 0) << "state of lane " << l;
                EXPECT_TRUE(sameBits(plainVoice[l].gain, lanedGain[l])) << "gain of lane " << l;
            }
        }
    }
}

// Voices added into a channel mix by the lanes sum, frame by frame, the same
// floats in the same order as Voice::addToMix with its ramp at gain 1 (which
// leaves every sample as it is): no voices, one, a batch and a half, ragged
// ends. Frames past the count keep what the mix held.
TEST(UnitLanes, PannedVoicesSumLikeAddToMix) {
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const Shape shape : {Shape{0, kCount}, Shape{1, kCount}, Shape{24, kCount - 1}, Shape{20, 7}}) {
            SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " voices " << shape.jobs
                                            << " frames " << shape.count);
            std::vector<StereoFrame> plainMix(kCount), lanedMix(kCount);
            for (int32_t i = 0; i < kCount; ++i) {
                plainMix[i] = lanedMix[i] = {0.01f * static_cast<float>(i), 0.3f - 0.007f * static_cast<float>(i)};
            }
            std::vector<std::vector<float>> samples;
            std::vector<PanLaneJob> jobs;
            for (int32_t l = 0; l < shape.jobs; ++l) samples.push_back(laneInput(l));
            for (int32_t l = 0; l < shape.jobs; ++l) {
                Voice voice{};
                voice.gain = 1.0f;
                voice.panLeft = std::sqrt(1.0f - static_cast<float>(l) / 32.0f);
                voice.panRight = std::sqrt(static_cast<float>(l) / 32.0f);
                voice.addToMix(samples[l].data(), plainMix.data(), shape.count);
                jobs.push_back({samples[l].data(), voice.panLeft, voice.panRight});
            }
            laneKernels(isa).panIntoMix(jobs.data(), shape.jobs, lanedMix.data(), shape.count);
            for (int32_t i = 0; i < kCount; ++i) {
                for (const auto side : {&StereoFrame::left, &StereoFrame::right}) {
                    const float plain = plainMix[i].*side, laned = lanedMix[i].*side;
                    ASSERT_TRUE(sameBitsOrBothNaN(plain, laned))
                        << "frame " << i << ": " << laned << " instead of " << plain;
                }
            }
        }
    }
}

// Sine, PhaseMod, Pulse and TriSaw eight samples at a time, with and without ring
// modulation, over whole chunks and a ragged end, on buffers that hold what
// earlier oscillators can leave there: loud values, −0, infinities, NaN.
TEST(UnitLanes, OscillatorsMatchThePlainOscillator) {
    const SampleRateTables tables = test::tablesAt(44100);
    std::vector<float> before(kCount);
    for (int32_t i = 0; i < kCount; ++i) before[i] = std::sin(static_cast<float>(i) * 0.7f) * 3.0f;
    before[5] = -0.0f;
    before[9] = 1e9f;
    before[10] = -3e7f;
    before[17] = std::numeric_limits<float>::infinity();
    before[33] = std::numeric_limits<float>::quiet_NaN();
    before[40] = -0.49f;
    const auto check = [&](LaneIsa isa, int32_t mode, int32_t ring, int32_t count, float pitch, float color,
                           float gain) {
        SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " mode " << mode << " ring " << ring
                                        << " count " << count << " pitch " << pitch << " colour " << color
                                        << " gain " << gain);
        Oscillator plain{};
        plain.init(0);
        plain.basePitch = pitch;
        const float params[6] = {static_cast<float>(mode), static_cast<float>(ring), 64, 70, color, gain};
        plain.set(params, tables);
        plain.phase = 0xFFFFF000u;  // wraps inside the block
        Oscillator laned = plain;
        std::vector<float> plainOut = before, lanedOut = before;
        plain.render(plainOut.data(), count, nullptr, nullptr);
        renderOscillator(laneKernels(isa), laned, lanedOut.data(), count, nullptr, nullptr);
        for (int32_t i = 0; i < kCount; ++i) {
            ASSERT_TRUE(sameBitsOrBothNaN(plainOut[i], lanedOut[i]))
                << "sample " << i << ": " << lanedOut[i] << " instead of " << plainOut[i];
        }
        EXPECT_EQ(plain.phase, laned.phase);
    };
    // Pitches from sub-audio (increments just above 512) to half a cycle per
    // sample; colours from 0 to the top; whole chunks of eight and ragged ends;
    // gain 0, whose −0 (−gain) must reach the −0 in the buffer unchanged.
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (int32_t mode : {1, 2, 3, 5}) {
            for (int32_t ring : {0, 1}) {
                for (int32_t count : {kCount, 37, 5}) {
                    for (float pitch : {-110.0f, 0.0f, 60.0f, 150.0f}) {
                        for (float color : {0.0f, 0.5f, 40.0f, 127.0f, 128.0f}) {
                            for (float gain : {100.0f, 0.0f}) check(isa, mode, ring, count, pitch, color, gain);
                        }
                    }
                }
            }
        }
    }
}

// Distortion shapes eight samples at a time against Distortion::renderMono:
// each shape with its parameters at their ends and in between, on inputs
// that reach every branch and clamp of the plain loop (NaN of either sign,
// infinities, huge values, ±0, the arctangent's change of form at 1, the
// crusher's ties and its clamp at ±32767), rendered in calls of whole
// chunks, of a ragged length and of fewer than eight samples. Decimate and
// Off go to the plain loop, which must then see the same calls.
TEST(UnitLanes, DistortionShapesMatchThePlainDistortion) {
    const SampleRateTables tables = test::tablesAt(44100);
    struct ShapeCase {
        float mode, drive, paramA, paramB;
    };
    constexpr ShapeCase kCases[] = {
        {1, 32, 128, 64},    // ArcTan: drive 1, no bias, the forms meet at an input of 1
        {1, 0, 0, 0},        // drive 0.25, level 0, the most negative bias
        {1, 128, 128, 128},  // drive 64, the most positive bias
        {17, 70, 90, 30},    // only the low four bits of the mode count
        {2, 48, 64, 70},     // Clip
        {2, 0, 128, 0},
        {2, 128, 1, 128},
        {3, 32, 0, 0},        // BitCrush: the plain 16-bit quantiser, clamped at ±32767
        {3, 32, 1, 5},        // step 257, mask 2560
        {3, 0, 0.5f, 127},    // step 129, drive 0.25
        {3, 128, 128, 128},   // step 32769 and scale 64: every loud input clamps; the mask flips bit 16
        {4, 32, 100, 0},      // Decimate: a wrap every four or five samples
        {4, 32, 0, 0},        // the slowest hold: no wrap in the block
        {4, 32, 127.9f, 0},   // a wrap at nearly every sample
        {4, 32, 128, 0},      // increment 0: every sample taken
        {0, 32, 64, 64},      // Off
    };
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    const float kEdges[] = {kNaN, -kNaN, kInf, -kInf, kMax, -kMax, 1e30f, -3e9f,
                            std::numeric_limits<float>::denorm_min(), 0.0f, -0.0f,
                            0.99999994f, 1.0f, 1.0000001f, -1.0f, -0.99999994f,
                            0x1p-16f, 3 * 0x1p-16f, -5 * 0x1p-16f,                   // ties of the 16-bit quantiser
                            32767.0f / 32768.0f, 32767.5f / 32768.0f, -32767.5f / 32768.0f};
    std::vector<float> input(kCount);
    for (int32_t i = 0; i < kCount; ++i) input[i] = std::sin(static_cast<float>(i) * 0.37f) * 1.5f;
    for (size_t e = 0; e < std::size(kEdges); ++e) input[3 + 5 * e] = kEdges[e];
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const ShapeCase& c : kCases) {
            for (int32_t count : {kCount, 37, 5}) {
                SCOPED_TRACE(testing::Message() << "isa " << static_cast<int>(isa) << " mode " << c.mode << " drive "
                                                << c.drive << " A " << c.paramA << " B " << c.paramB << " count "
                                                << count);
                Distortion plain{};
                const float params[4] = {c.mode, c.drive, c.paramA, c.paramB};
                plain.set(params, tables);
                plain.init();
                Distortion laned = plain;
                std::vector<float> plainOut = input, lanedOut = input;
                for (int32_t i = 0; i < kCount; i += count) {
                    const int32_t n = std::min(count, kCount - i);
                    plain.renderMono(plainOut.data() + i, n);
                    renderDistortion(laneKernels(isa), laned, lanedOut.data() + i, n);
                }
                // A NaN's sign is the compiler's choice (it may turn a
                // product with ±1 into a sign flip), so any NaN matches a NaN.
                for (int32_t i = 0; i < kCount; ++i) {
                    ASSERT_TRUE(sameBitsOrBothNaN(plainOut[i], lanedOut[i]))
                        << "sample " << i << " of " << input[i] << ": " << lanedOut[i] << " instead of " << plainOut[i];
                }
                EXPECT_EQ(std::memcmp(&plain, &laned, sizeof(Distortion)), 0) << "state";
            }
        }
    }
}

// Channel strips' bass boosts side by side: each job its own amount and
// state, some of them off (those keep their frames and state, and the jobs
// after them move up a lane), over whole four-frame steps and ragged ends.
TEST(UnitLanes, BassBoostsMatchThePlainBassBoost) {
    const SampleRateTables tables = test::tablesAt(44100);
    // 0.4 rounds to off; an enabled value of 256 is off by its low byte.
    const float amounts[] = {127.0f, 0.4f, 64.0f, 1.0f, 128.0f, 33.3f, 0.0f, 100.0f, 256.0f, 12.0f};
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const Shape shape : {Shape{3, kCount}, Shape{10, 61}, Shape{16, kCount - 3}, Shape{23, 7}}) {
            SCOPED_TRACE(shapeTrace(isa, shape, "frames"));
            const int32_t kJobs = shape.jobs;
            std::vector<BassBoost> plain(kJobs), laned(kJobs);
            std::vector<std::vector<StereoFrame>> plainOut, lanedOut;
            for (int32_t l = 0; l < kJobs; ++l) {
                const float amount = amounts[l % std::size(amounts)];
                plain[l] = BassBoost{};
                plain[l].set(amount == 256.0f ? 100.0f : amount, tables);
                if (amount == 256.0f) plain[l].enabled = 256;
                // States from an earlier block.
                plain[l].x1[0] = 0.1f * static_cast<float>(l);
                plain[l].y2[1] = -0.3f;
                plain[l].y1[0] = 0.02f * static_cast<float>(l);
                laned[l] = plain[l];
                plainOut.push_back(stereoInput(l, l + 2));
                lanedOut.push_back(plainOut.back());
                plain[l].render(plainOut[l].data(), shape.count);
            }
            std::vector<BassBoostLaneJob> jobs;
            for (int32_t l = 0; l < kJobs; ++l) jobs.push_back({&laned[l], lanedOut[l].data()});
            renderBassBoostJobs(laneKernels(isa), jobs.data(), kJobs, shape.count);
            ASSERT_NO_FATAL_FAILURE(expectSameStereoJobs(plainOut, lanedOut, plain, laned));
        }
    }
}

// Channel strips' compressors side by side in every detector mode and off,
// with look-aheads from none to the longest, levels on both sides of the
// threshold, and a look-ahead that shrank below the ring's current slot.
TEST(UnitLanes, CompressorsMatchThePlainCompressor) {
    // mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, outputGain
    const float settings[][kCompressorParamCount] = {
        {1, 1, 1, 2, 90, 20, 30, 40, 64},     // peak, each side
        {2, 1, 0, 0, 60, 100, 10, 90, 70},    // RMS, each side, no look-ahead
        {1, 0, 1, 5, 40, 128, 0, 128, 64},    // peak of the mid signal, instant attack
        {2, 0, 0, 129, 100, 64, 64, 64, 50},  // RMS of the mid signal, longest look-ahead
        {0, 1, 1, 2, 90, 20, 30, 40, 64},     // off
        {1, 1, 0, 100, 20, 90, 20, 50, 64},   // shrinks to 2 after the first blocks
    };
    constexpr int32_t kShrinking = 5;
    const auto prepare = [&](Compressor& c, int32_t l) {
        const int32_t kind = l % static_cast<int32_t>(std::size(settings));
        c.init();
        c.set(settings[kind]);
        // Earlier blocks fill the ring, the detector and the gain.
        std::vector<StereoFrame> warm(kCount), levels(kCount);
        for (int32_t block = 0; block < 2; ++block) {
            const std::vector<float> x = laneInput(l + 3 + block);
            for (int32_t i = 0; i < kCount; ++i) warm[i] = {x[i] * 0.5f, -x[i]};
            c.render(warm.data(), kCount, levels.data());
        }
        if (kind == kShrinking) {
            float shorter[kCompressorParamCount];
            std::copy(std::begin(settings[kind]), std::end(settings[kind]), shorter);
            shorter[3] = 2;
            c.set(shorter);
        }
    };
    for (LaneIsa isa : kIsas) {
        if (!laneIsaSupported(isa)) continue;
        for (const Shape shape : {Shape{3, kCount}, Shape{10, 61}, Shape{16, kCount - 3}, Shape{21, 7}}) {
            SCOPED_TRACE(shapeTrace(isa, shape, "frames"));
            const int32_t kJobs = shape.jobs;
            std::vector<Compressor> plain(kJobs), laned(kJobs);
            std::vector<std::vector<StereoFrame>> plainOut, lanedOut;
            std::vector<std::vector<StereoFrame>> plainLevels(kJobs, std::vector<StereoFrame>(kCount));
            std::vector<std::vector<StereoFrame>> lanedLevels = plainLevels;
            for (int32_t l = 0; l < kJobs; ++l) {
                plain[l] = Compressor{};
                prepare(plain[l], l);
                laned[l] = plain[l];
                plainOut.push_back(stereoInput(l, l + 1));
                lanedOut.push_back(plainOut.back());
                plain[l].render(plainOut[l].data(), shape.count, plainLevels[l].data());
            }
            std::vector<CompressorLaneJob> jobs;
            for (int32_t l = 0; l < kJobs; ++l) jobs.push_back({&laned[l], lanedOut[l].data(), lanedLevels[l].data()});
            renderCompressorJobs(laneKernels(isa), jobs.data(), kJobs, shape.count);
            ASSERT_NO_FATAL_FAILURE(expectSameStereoJobs(plainOut, lanedOut, plain, laned));
        }
    }
}

}  // namespace
}  // namespace ml
