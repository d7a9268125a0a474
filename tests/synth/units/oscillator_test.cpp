/*
 * Checks an oscillator's parameter conversion, restart and rendering against reference results
 * worked out in the tests themselves. Helpers build an oscillator by calling init, storing the
 * pitch and then calling set, and run render over a buffer whose earlier content takes part in the
 * result. Band-limited modes are compared with exact means of an ideal wave, while the sine, noise
 * and bus modes are compared with formulas written out beside the assertions. Phase, filter state
 * and noise seed live in the oscillator and carry over between render calls, so a test that needs
 * a known start sets them or works on a copy.
 */
#include "synth/units/oscillator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/alloc_counter.h"
#include "support/rate_tables.h"
#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr int32_t kBlock = 128;

const SampleRateTables kTables44k = test::tablesAt(44100);

// An oscillator at position 0, with its pitch at `pitch` semitones (no
// transpose or detune) unless the parameters move it.
Oscillator makeOscillator(float mode, float ring, float color, float gain, float pitch = 60.0f,
                          float transpose = 64.0f, float detune = 64.0f) {
    Oscillator osc{};
    osc.init(0);
    // The pitch has to be in place before set, which turns it into the phase increment together
    // with transpose and detune. On the parameter scale 64 is the neutral transpose and detune,
    // and a gain of 128 means 1.0.
    osc.basePitch = pitch;
    const float params[kOscParamCount] = {mode, ring, transpose, detune, color, gain};
    osc.set(params, kTables44k);
    return osc;
}

// The buffer is taken by value, so the caller keeps its input for comparison, while the oscillator
// is taken by reference and comes back with its phase and noise state advanced.
std::vector<float> renderInto(Oscillator& osc, std::vector<float> buffer,
                              const StereoFrame* aux1 = nullptr, const StereoFrame* aux2 = nullptr) {
    osc.render(buffer.data(), static_cast<int32_t>(buffer.size()), aux1, aux2);
    return buffer;
}

// Starting from zeros leaves the bare signal in modes that add to the buffer. With an odd ring
// flag the same zeros multiply the signal away.
std::vector<float> renderFresh(Oscillator& osc, int32_t count) {
    return renderInto(osc, std::vector<float>(count, 0.0f));
}

// ∫₀ˣ of the ideal wave (periodic in x), in double.
double waveIntegral(OscillatorMode mode, double c, double g, double x) {
    // Integral from 0 to f inside one cycle. The pulse is +g before c and −g after it; the other
    // shape rises from −g to g over [0, c) and falls back over [c, 1). With c = 0 the first branch
    // is never taken, so nothing is divided by zero.
    auto withinCycle = [&](double f) {
        if (mode == OscillatorMode::Pulse) return f < c ? g * f : g * c - g * (f - c);
        if (f < c) return -g * f + g * f * f / c;
        return g * (f - c) - g * (f - c) * (f - c) / (1.0 - c);
    };
    // floor rather than truncation, because x is negative when an interval reaches back over the
    // cycle start: −0.1 gives cycle −1 and fraction 0.9. Whole cycles add g(2c − 1) each for the
    // pulse and 0 for the other shape.
    const double cycles = std::floor(x);
    return cycles * withinCycle(1.0) + withinCycle(x - cycles);
}

// Mean of the ideal wave over [p − d, p], from the 23-bit fractions.
double idealMean(OscillatorMode mode, uint32_t phase, uint32_t increment, uint32_t colorPhase, double g) {
    const double p = phaseFraction(phase);
    const double d = phaseFraction(increment);
    const double c = phaseFraction(colorPhase);
    return (waveIntegral(mode, c, g, p) - waveIntegral(mode, c, g, p - d)) / d;
}

// Point value of the ideal wave at the phase: what a naive oscillator outputs.
double idealPoint(OscillatorMode mode, uint32_t phase, uint32_t colorPhase, double g) {
    const double p = phase / 4294967296.0;
    const double c = colorPhase / 4294967296.0;
    if (mode == OscillatorMode::Pulse) return p < c ? g : -g;
    return p < c ? -g + 2.0 * g * p / c : g - 2.0 * g * (p - c) / (1.0 - c);
}

TEST(OscillatorSet, ConvertsParameters) {
    struct Case {
        std::array<float, kOscParamCount> params;
        int32_t mode;
        int32_t ringFlag;
        float relativePitch;
        uint32_t colorPhase;
        float noiseDamping;
        float gain;
    };
    // Mode and ring flag round to the nearest integer with ties to even: 2.5 gives 2, while 1.5
    // gives 2 and 3.5 gives 4. Transpose counts semitones from 64 and detune 128ths of a semitone
    // from 64, so 76 and 96 give 12 + 32/128 = 12.25. Colour 128 would be a full cycle and wraps
    // to phase 0. Noise damping is 1 − √(colour/128), so colour 32 gives 0.5.
    const Case kCases[] = {
        {{1, 0, 64, 64, 64, 128}, 1, 0, 0.0f, 0x80000000u, 1.0f - std::sqrt(0.5f), 1.0f},
        {{2.5f, 1.5f, 76, 96, 32, 64}, 2, 2, 12.25f, 0x40000000u, 0.5f, 0.5f},
        {{3.5f, 3, 52, 0, 0, 0}, 4, 3, -12.5f, 0u, 1.0f, 0.0f},
        {{9, 0, 64, 128, 128, 1}, 9, 0, 0.5f, 0u, 0.0f, 0.0078125f},
        {{1, 0, 64, 64, 96, 128}, 1, 0, 0.0f, 0xC0000000u, 1.0f - std::sqrt(0.75f), 1.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.params[kOscMode]);
        Oscillator osc{};
        osc.set(c.params.data(), kTables44k);
        EXPECT_EQ(osc.mode, c.mode);
        EXPECT_EQ(osc.ringFlag, c.ringFlag);
        EXPECT_EQ(osc.relativePitch, c.relativePitch);
        EXPECT_EQ(osc.colorPhase, c.colorPhase);
        EXPECT_EQ(osc.noiseDamping, c.noiseDamping);
        EXPECT_EQ(osc.gain, c.gain);
    }
}

TEST(OscillatorPitch, IncrementFollowsPitch) {
    struct Case {
        int32_t sampleRate;
        float basePitch;
        float transpose;
        uint32_t increment;
    };
    // The increment is the share of a cycle per sample scaled to 2^32, so it doubles per octave
    // and shrinks by 44100/48000 at the higher rate. It stops at 0x80000000, half the sample rate:
    // pitch 148.77 would be about 22056 Hz, just above the 22050 Hz limit.
    constexpr Case kCases[] = {
        {44100, 60.0f, 64.0f, 12740060u},
        {44100, 48.0f, 76.0f, 12740060u},   // the transpose counts like the note
        {44100, 72.0f, 64.0f, 25480120u},
        {44100, 48.0f, 64.0f, 6370030u},
        {48000, 60.0f, 64.0f, 11704930u},
        {44100, 148.77f, 64.0f, 0x80000000u},
        {44100, 127.0f, 128.0f, 0x80000000u},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, pitch " << c.basePitch);
        const SampleRateTables tables = test::tablesAt(c.sampleRate);
        Oscillator osc{};
        osc.basePitch = c.basePitch;
        const float params[kOscParamCount] = {1, 0, c.transpose, 64, 64, 128};
        osc.set(params, tables);
        EXPECT_EQ(osc.increment, c.increment);
    }
    // 130.8128 Hz at pitch 60, × 2^((pitch − 60) / 12) elsewhere, up to the limit.
    for (float pitch : {0.0f, 60.0f, 100.0f, 148.7f}) {
        SCOPED_TRACE(pitch);
        const Oscillator osc = makeOscillator(1, 0, 64, 128, pitch);
        const double hz = osc.increment * 44100.0 / 4294967296.0;
        EXPECT_NEAR(hz, 130.8127899 * std::exp2((pitch - 60.0) / 12.0), hz * 1e-6);
        EXPECT_LT(osc.increment, 0x80000000u);
    }
}

TEST(OscillatorPitch, NoiseFrequencyFollowsTransposeAndDetuneNotNote) {
    struct Case {
        int32_t sampleRate;
        float transpose;
        float detune;
        float noiseFrequency;
    };
    // Transpose 0, 64 and 128 give 2^−10, 2^−5 and 1, a range of ten octaves. Detune 0 lowers the
    // transpose by half a step, hence 63.5 before the scaling by 1/128. The 48 kHz case is scaled
    // by 44100/48000 = 0.91875.
    const Case kCases[] = {
        {44100, 64, 64, 0.03125f},
        {48000, 64, 64, 0.03125f * 0.91875f},
        {44100, 0, 64, 0.0009765625f},
        {44100, 128, 64, 1.0f},
        {44100, 64, 0, expCurve10(63.5f * 0.0078125f)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, " << c.transpose << "/" << c.detune);
        const SampleRateTables tables = test::tablesAt(c.sampleRate);
        for (float note : {0.0f, 60.0f, 127.0f}) {
            Oscillator osc{};
            osc.basePitch = note;
            const float params[kOscParamCount] = {4, 0, c.transpose, c.detune, 0, 128};
            osc.set(params, tables);
            EXPECT_EQ(osc.noiseFrequency, c.noiseFrequency);
        }
    }
}

// init clears only the running state. The values derived by set, and the base pitch, have to
// survive it, so a restart needs no new call to set.
TEST(OscillatorInit, RestartsPhaseAndNoiseFromThePositionSeed) {
    for (int32_t position = 0; position < 3; ++position) {
        SCOPED_TRACE(position);
        Oscillator osc = makeOscillator(1, 0, 64, 128);
        osc.phase = 123456u;
        osc.noiseLow = 0.25f;
        osc.noiseBand = -0.5f;
        osc.noiseSeed = 7u;
        const Oscillator before = osc;
        osc.init(position);
        EXPECT_EQ(osc.phase, 0u);
        EXPECT_EQ(osc.noiseLow, 0.0f);
        EXPECT_EQ(osc.noiseBand, 0.0f);
        EXPECT_EQ(osc.noiseSeed, kOscillatorNoiseSeeds[position]);
        EXPECT_EQ(osc.increment, before.increment);
        EXPECT_EQ(osc.colorPhase, before.colorPhase);
        EXPECT_EQ(osc.gain, before.gain);
        EXPECT_EQ(osc.basePitch, before.basePitch);
    }
    EXPECT_EQ(kOscillatorNoiseSeeds[0], 0xDEADBEEFu);
    EXPECT_EQ(kOscillatorNoiseSeeds[1], 0xBAADF00Du);
    EXPECT_EQ(kOscillatorNoiseSeeds[2], 0xD3ADC0DEu);
}

struct BandLimitedCase {
    float mode;
    float color;
    float pitch;
};
// Pitch 150 is held at the increment limit, so d = 0.5. With colour 120, c is 0.9375 and d + c is
// above 1, which lets one interval cover the whole falling part and reach across both the colour
// edge and the cycle end.
constexpr BandLimitedCase kBandLimitedCases[] = {
    {1, 64, 60.0f},  {1, 0, 60.0f},   {1, 32, 96.0f},  {1, 100, 120.0f}, {1, 64, 140.0f},
    {1, 120, 150.0f}, {1, 16, 30.0f}, {2, 64, 60.0f},  {2, 0, 60.0f},    {2, 32, 96.0f},
    {2, 100, 120.0f}, {2, 64, 140.0f}, {2, 120, 150.0f}, {2, 16, 30.0f},
};

// Float rounding grows like 2^−24 · g / d in the crossing cases; the allowance
// scales with 1/d accordingly.
double meanTolerance(const Oscillator& osc) {
    // At 44.1 kHz and full gain, pitch 60 has d ≈ 0.00297 and is allowed about 1.6e-4. At the
    // increment limit, with d = 0.5, the allowance is only about 2e-6.
    return 8.0 * 0x1p-24 * osc.gain / phaseFraction(osc.increment) + 1e-6;
}

TEST(OscillatorBandLimited, EachSampleIsTheMeanOfTheIdealWaveOverItsInterval) {
    for (const BandLimitedCase& c : kBandLimitedCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " colour " << c.color << " pitch " << c.pitch);
        Oscillator osc = makeOscillator(c.mode, 0, c.color, 96, c.pitch);
        // The start has nonzero low bits, so the check also covers phases that do not fit in 23
        // bits. The unsigned phase below wraps modulo 2^32 just as the oscillator's does, and the
        // first sample belongs to the start phase, before any increment is added.
        osc.phase = 0x12345678u;
        const uint32_t startPhase = osc.phase;
        const std::vector<float> out = renderFresh(osc, 2048);
        const double tolerance = meanTolerance(osc);
        const auto mode = static_cast<OscillatorMode>(osc.mode);
        uint32_t phase = startPhase;
        for (size_t i = 0; i < out.size(); ++i, phase += osc.increment) {
            ASSERT_NEAR(out[i], idealMean(mode, phase, osc.increment, osc.colorPhase, osc.gain), tolerance)
                << "sample " << i;
        }
    }
}

TEST(OscillatorBandLimited, FirstSampleAfterPhaseResetIsTheMeanOverTheCycleEnd) {
    // The phase has just wrapped: case 3, or case 7 when the increment plus
    // the colour phase exceeds a cycle (high colour at a high pitch).
    for (const BandLimitedCase& c : kBandLimitedCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " colour " << c.color << " pitch " << c.pitch);
        Oscillator osc = makeOscillator(c.mode, 0, c.color, 128, c.pitch);
        osc.phase = 0;
        const float first = renderFresh(osc, 1)[0];
        const auto mode = static_cast<OscillatorMode>(osc.mode);
        EXPECT_NEAR(first, idealMean(mode, 0, osc.increment, osc.colorPhase, osc.gain), meanTolerance(osc));
    }
    // Triangle at pitch 60: the mean over the end of the falling part.
    Oscillator triangle = makeOscillator(1, 0, 64, 128);
    const double d = phaseFraction(triangle.increment);
    // With c = 0.5 the falling part has slope −4 and ends at −1. The interval [−d, 0] therefore
    // runs from −1 + 4d down to −1, with a mean of −1 + 2d.
    EXPECT_NEAR(renderFresh(triangle, 1)[0], -1.0 + 2.0 * d, meanTolerance(triangle));
}

TEST(OscillatorBandLimited, ColourZeroGivesFallingSawAndConstantPulse) {
    Oscillator pulse = makeOscillator(2, 0, 0, 80);
    // At c = 0 the pulse has no high part, so each sample is −80/128 exactly, even where an
    // interval spans the cycle end.
    for (float y : renderFresh(pulse, 1024)) ASSERT_EQ(y, -0.625f);
    Oscillator saw = makeOscillator(1, 0, 0, 128, 72);
    const std::vector<float> out = renderFresh(saw, 1024);
    // It falls from sample to sample except into and out of the sample that
    // holds a wrap, which averages the end and the start of the cycle.
    int32_t wraps = 0;
    uint32_t phase = 0;
    for (size_t i = 0; i < out.size(); ++i, phase += saw.increment) {
        ASSERT_GE(out[i], -1.0f);
        ASSERT_LE(out[i], 1.0f);
        const bool wrapped = phase < saw.increment;
        if (wrapped) ++wraps;
        // The last condition also skips the sample right after a wrap. Its predecessor averages
        // across the jump from −1 to 1, so it can be lower, and the fall would not hold between
        // the two.
        if (i >= 2 && !wrapped && phase - saw.increment >= saw.increment) {
            ASSERT_LT(out[i], out[i - 1]) << i;
        }
    }
    // The step is about 0.005933 cycles, so 1023 steps cover about 6.07 cycles. That is six wraps,
    // and the first sample, at phase 0, counts as the seventh.
    EXPECT_EQ(wraps, 7);  // 1024 samples of 261.6 Hz from phase 0
}

// Energy at the DFT bins of a 1024-sample window, the fundamental sitting
// exactly on bin 97 so that every harmonic and every alias falls on a bin.
struct Spectrum {
    double harmonic = 0.0;  // bins of the harmonics below half the sample rate
    double aliased = 0.0;   // every other bin except DC
};
Spectrum spectrumOf(const std::vector<double>& x, int32_t fundamentalBin) {
    const int32_t n = static_cast<int32_t>(x.size());
    Spectrum s;
    for (int32_t k = 1; k < n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            // Reducing k·i modulo n first keeps the angle within one turn, so large products do
            // not cost precision in cos and sin.
            const double angle = 2.0 * M_PI * static_cast<double>((static_cast<int64_t>(k) * i) % n) / n;
            re += x[i] * std::cos(angle);
            im -= x[i] * std::sin(angle);
        }
        // Bin 97 shares no factor with 1024, so low folded harmonics miss the harmonic bins. The
        // sixth harmonic would be at bin 582, folds to 1024 − 582 = 442, and is counted as aliased
        // because 442 is not a multiple of 97.
        const double energy = re * re + im * im;
        (k % fundamentalBin == 0 ? s.harmonic : s.aliased) += energy;
    }
    return s;
}

TEST(OscillatorBandLimited, PutsFarLessEnergyAtAliasedFrequenciesThanANaiveWave) {
    constexpr int32_t kWindow = 1024;
    constexpr int32_t kBin = 97;  // about 4177 Hz at 44100 Hz
    struct Case {
        float mode;
        float color;
        double maxAliasRatio;  // band-limited alias share / naive alias share
    };
    constexpr Case kCases[] = {{1, 0, 0.25}, {1, 32, 0.25}, {2, 64, 0.25}, {2, 32, 0.25}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " colour " << c.color);
        Oscillator osc = makeOscillator(c.mode, 0, c.color, 128);
        // Replaces the increment from the pitch with exactly 97·2^22, so 97 whole cycles fit the
        // 1024-sample window. Any other step would leak energy between bins and blur the split
        // between harmonics and aliases.
        osc.increment = kBin * (0x100000000ull / kWindow);
        const auto mode = static_cast<OscillatorMode>(osc.mode);
        std::vector<double> naive(kWindow);
        for (int32_t i = 0; i < kWindow; ++i) {
            naive[i] = idealPoint(mode, static_cast<uint32_t>(i) * osc.increment, osc.colorPhase, 1.0);
        }
        const std::vector<float> rendered = renderFresh(osc, kWindow);
        const Spectrum limited = spectrumOf(std::vector<double>(rendered.begin(), rendered.end()), kBin);
        const Spectrum plain = spectrumOf(naive, kBin);
        // Dividing by the harmonic energy matters because averaging also weakens the wanted upper
        // harmonics. Comparing raw alias energy would credit the oscillator for being quieter.
        const double limitedShare = limited.aliased / limited.harmonic;
        const double naiveShare = plain.aliased / plain.harmonic;
        EXPECT_LT(limitedShare, c.maxAliasRatio * naiveShare);
    }
}

TEST(OscillatorBandLimited, IncrementsBelow512GivePointValues) {
    // d is 0 here; the crossing cases would divide by it.
    struct Case {
        float mode;
        float color;
    };
    constexpr Case kCases[] = {{1, 64}, {1, 0}, {1, 100}, {2, 64}, {2, 0}, {2, 100}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " colour " << c.color);
        // The effective pitch is −60 − 64 − 0.5 = −124.5, which gives an increment of about 300:
        // nonzero, but zero once the low 9 bits are dropped.
        Oscillator osc = makeOscillator(c.mode, 0, c.color, 128, -60.0f, 0.0f, 0.0f);
        ASSERT_LT(osc.increment, 512u);
        ASSERT_GT(osc.increment, 0u);
        const auto mode = static_cast<OscillatorMode>(osc.mode);
        // Starts ending in FF00 lie 256 below a boundary, so the first step of about 300 crosses
        // it. 0x7FFFFF00 passes the colour edge of colour 64 this way, and 0xFFFFFF00 passes the
        // cycle end.
        for (uint32_t start : {0u, 0x3FFFFF00u, 0x7FFFFF00u, 0xC0000000u, 0xFFFFFF00u}) {
            SCOPED_TRACE(start);
            osc.phase = start;
            const uint32_t increment = osc.increment;
            const std::vector<float> out = renderFresh(osc, kBlock);
            uint32_t phase = start;
            for (float y : out) {
                ASSERT_NEAR(y, idealPoint(mode, phase, osc.colorPhase, 1.0), 1e-6);
                phase += increment;
            }
        }
    }
}

TEST(OscillatorBandLimited, StaysFiniteForColoursBelowOneStep) {
    // Modulation can leave a colour phase that is nonzero but has no 23-bit
    // fraction: the rising part is shorter than the finest step.
    for (float mode : {1.0f, 2.0f}) {
        for (float pitch : {-60.0f, 30.0f, 60.0f, 150.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " pitch " << pitch);
            // Colour 1e-6 becomes a colour phase of roughly 33, below the 512 needed for a 23-bit
            // fraction. At pitch −60 the transpose of 0 pushes the increment under 512 too, so
            // both fractions are zero at once; the other pitches pair the zero colour fraction
            // with a usable increment.
            Oscillator osc = makeOscillator(mode, 0, 1e-6f, 128, pitch, pitch < 0 ? 0.0f : 64.0f);
            ASSERT_NE(osc.colorPhase, 0u);
            ASSERT_EQ(osc.colorPhase >> 9, 0u);
            for (float y : renderFresh(osc, 4096)) {
                ASSERT_TRUE(std::isfinite(y));
                ASSERT_LE(std::fabs(y), 1.0f + 1e-3f);
            }
        }
    }
}

TEST(OscillatorCombine, OnlyBitZeroOfTheRingFlagMultiplies) {
    struct Case {
        float ring;
        bool multiplies;
    };
    // The ring value is rounded before its lowest bit is tested, so 4.6 becomes 5 and multiplies,
    // while 2 adds although it is nonzero.
    constexpr Case kRings[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4.6f, true}};
    // Modes that add without the ring flag.
    for (float mode : {1.0f, 2.0f, 3.0f, 4.0f, 9.0f}) {
        for (const Case& c : kRings) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " ring " << c.ring);
            // Both runs start from copies of one oscillator, so phase and noise seed agree and the
            // bare signal can be compared sample by sample with exact equality. Mode 9 also shows
            // that only the low three bits of the mode select the signal.
            const Oscillator osc = makeOscillator(mode, c.ring, 40, 100, 70);
            Oscillator alone = osc;
            alone.ringFlag = 0;  // adding into silence gives the bare signal
            const std::vector<float> signal = renderFresh(alone, kBlock);
            std::vector<float> before(kBlock);
            for (int32_t i = 0; i < kBlock; ++i) before[i] = 0.25f + 0.001f * static_cast<float>(i);
            Oscillator combined = osc;
            const std::vector<float> out = renderInto(combined, before);
            for (int32_t i = 0; i < kBlock; ++i) {
                ASSERT_EQ(out[i], c.multiplies ? before[i] * signal[i] : before[i] + signal[i]) << i;
            }
            EXPECT_EQ(combined.phase, alone.phase);
        }
    }
}

TEST(OscillatorCombine, OffLeavesBufferAndPhaseUntouched) {
    for (float mode : {0.0f, 8.0f, 16.0f}) {
        for (float ring : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " ring " << ring);
            Oscillator osc = makeOscillator(mode, ring, 64, 128);
            osc.phase = 0xABCDEF01u;
            const Oscillator before = osc;
            std::vector<float> buffer(kBlock);
            for (int32_t i = 0; i < kBlock; ++i) buffer[i] = std::sin(static_cast<float>(i)) * 1e-3f;
            // Negative zero is the reason for comparing bits: adding 0.0f would turn it into
            // positive zero, which == cannot tell apart.
            buffer[5] = -0.0f;
            const std::vector<float> out = renderInto(osc, buffer);
            for (int32_t i = 0; i < kBlock; ++i) {
                uint32_t a, b;
                std::memcpy(&a, &out[i], 4);
                std::memcpy(&b, &buffer[i], 4);
                ASSERT_EQ(a, b) << i;
            }
            EXPECT_EQ(std::memcmp(&osc, &before, sizeof osc), 0);
        }
    }
}

// Without the ring flag these modes overwrite the buffer instead of adding to it. At gain 0 the
// 0.75 from earlier in the chain therefore becomes 0, where an adding mode would have left it
// alone.
TEST(OscillatorCombine, ReplacingModesSilenceEarlierOscillatorsAtGainZero) {
    std::vector<StereoFrame> aux(kBlock, StereoFrame{0.5f, -0.25f});
    for (float mode : {5.0f, 6.0f, 7.0f}) {
        SCOPED_TRACE(mode);
        Oscillator osc = makeOscillator(mode, 0, 64, 0);
        for (float y : renderInto(osc, std::vector<float>(kBlock, 0.75f), aux.data(), aux.data())) {
            ASSERT_EQ(y, 0.0f);
        }
    }
}

TEST(OscillatorSine, FollowsTheSineOfThePhase) {
    Oscillator osc = makeOscillator(3, 0, 64, 96, 84);
    const uint32_t increment = osc.increment;
    const std::vector<float> out = renderFresh(osc, 2048);
    EXPECT_EQ(out[0], 0.0f);
    uint32_t phase = 0;
    for (float y : out) {
        ASSERT_NEAR(y, 0.75 * std::sin(2.0 * M_PI * (phase / 4294967296.0)), 1e-5);
        phase += increment;
    }
    EXPECT_EQ(osc.phase, phase);
    // Quarter and three-quarter cycle: the polynomial's value at ±π/2.
    struct Case {
        uint32_t phase;
        float expected;
    };
    // The polynomial falls about 6.5e-6 short of 1 at the peaks, which fits inside the 1e-5
    // allowed above. The exact peak is pinned here so that a changed approximation shows up.
    constexpr Case kCases[] = {{0x40000000u, 0.9999935f}, {0xC0000000u, -0.9999935f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.phase);
        Oscillator at = makeOscillator(3, 0, 64, 128);
        at.phase = c.phase;
        EXPECT_NEAR(renderFresh(at, 1)[0], c.expected, 1e-7);
    }
}

// The buffer is both the modulator and, with the ring flag, the factor applied to the sine. Zeros
// mean no phase shift in one case and silence in the other, yet the phase has to advance in both.
TEST(OscillatorPhaseMod, ZeroBufferGivesAPlainSineOrSilenceWithTheRingFlag) {
    for (float ring : {0.0f, 1.0f}) {
        SCOPED_TRACE(ring);
        Oscillator osc = makeOscillator(5, ring, 64, 128, 72);
        const uint32_t increment = osc.increment;
        const std::vector<float> out = renderFresh(osc, 1024);
        uint32_t phase = 0;
        for (float y : out) {
            if (ring == 0.0f) {
                ASSERT_NEAR(y, std::sin(2.0 * M_PI * (phase / 4294967296.0)), 2e-5);
            } else {
                ASSERT_EQ(y, 0.0f);
            }
            phase += increment;
        }
        EXPECT_EQ(osc.phase, phase);
    }
}

TEST(OscillatorPhaseMod, BufferShiftsThePhaseByTwoCyclesPerUnit) {
    struct Case {
        float b;
        double shift;  // cycles
    };
    // The buffer value times two is the shift in cycles, so 0.25 inverts the sine and 0.5 lands on
    // the same sine again. The constant input must not appear in the output as an offset, because
    // the sine replaces it.
    constexpr Case kCases[] = {{0.25f, 0.5}, {0.125f, 0.25}, {-0.375f, -0.75}, {0.5f, 1.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.b);
        Oscillator osc = makeOscillator(5, 0, 64, 64, 72);
        const uint32_t increment = osc.increment;
        const std::vector<float> out = renderInto(osc, std::vector<float>(512, c.b));
        uint32_t phase = 0;
        for (float y : out) {
            ASSERT_NEAR(y, 0.5 * std::sin(2.0 * M_PI * (phase / 4294967296.0 + c.shift)), 2e-5);
            phase += increment;
        }
    }
}

TEST(OscillatorNoise, RepeatsFromEachPositionSeedAndIgnoresTheNote) {
    std::vector<float> first[3];
    for (int32_t position = 0; position < 3; ++position) {
        SCOPED_TRACE(position);
        Oscillator osc = makeOscillator(4, 0, 40, 128, 60);
        osc.init(position);
        const uint32_t phase = osc.phase;
        first[position] = renderFresh(osc, 4 * kBlock);
        Oscillator renote = makeOscillator(4, 0, 40, 128, 100);
        renote.init(position);
        EXPECT_EQ(renderFresh(renote, 4 * kBlock), first[position]);
        // Rendering on, then init again: the same noise once more.
        Oscillator again = osc;
        osc.render(std::vector<float>(kBlock).data(), kBlock, nullptr, nullptr);
        EXPECT_NE(renderFresh(osc, 4 * kBlock), first[position]);
        again.init(position);
        EXPECT_EQ(renderFresh(again, 4 * kBlock), first[position]);
        // Noise does not use the phase, so it must still hold its value from before the renders.
        EXPECT_EQ(osc.phase, phase);
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);
}

TEST(OscillatorNoise, FollowsTheGeneratorAndTheFilterSteps) {
    // The generator and the filter written out step by step, from cleared
    // states and the first position's seed.
    struct Case {
        float color;
        float transpose;
        float gain;
    };
    constexpr Case kCases[] = {{0, 64, 128}, {64, 100, 96}, {127, 30, 128}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "colour " << c.color << " transpose " << c.transpose);
        Oscillator osc = makeOscillator(4, 0, c.color, c.gain, 60, c.transpose, 64);
        const float f = osc.noiseFrequency;
        const float q = osc.noiseDamping;
        const float g = osc.gain;
        const std::vector<float> out = renderFresh(osc, 256);
        uint32_t s = 0xDEADBEEFu;
        float low = 0.0f, band = 0.0f;
        for (size_t i = 0; i < out.size(); ++i) {
            // The seed advances modulo 2^32 before it is used, so the first sample comes from the
            // second state of the sequence. Its top 23 bits fit a float exactly, and dividing by
            // 2^22 and subtracting 1 maps them to [−1, 1).
            s = s * 0x0BB38435u + 0x3619636Bu;
            const float n = static_cast<float>(s >> 9) / 4194304.0f - 1.0f;
            // Order matters here: low takes the previous band, h takes the new low with the
            // previous band, and only then does band move. The output mixes the updated values.
            // Since the comparison is exact, regrouping the arithmetic can fail the test even when
            // the result is mathematically equal.
            low = low + band * f;
            const float h = (n - band * q) - low;
            band = band + h * f;
            ASSERT_EQ(out[i], ((h + low) * q + band) * g) << i;
        }
        EXPECT_EQ(osc.noiseSeed, s);
        EXPECT_EQ(osc.noiseLow, low);
        EXPECT_EQ(osc.noiseBand, band);
    }
}

TEST(OscillatorNoise, BroadAtColourZeroRingingTowardsColour128) {
    // Colour 0: damping 1, close to white with mean near 0. Colour 120: most
    // of the energy sits near the filter frequency, so neighbouring samples
    // correlate strongly.
    auto correlation = [](const std::vector<float>& x) {
        double same = 0.0, next = 0.0;
        for (size_t i = 0; i + 1 < x.size(); ++i) {
            same += double(x[i]) * x[i];
            next += double(x[i]) * x[i + 1];
        }
        return next / same;
    };
    // With damping 1 the output reduces to n + h·f, and f is only 1/32 here, so it stays close to
    // the raw noise. Colour 120 has damping of about 0.032, which leaves mostly the resonating
    // band; a pure tone turning 1/32 radian per sample would correlate at about 0.9995.
    Oscillator broad = makeOscillator(4, 0, 0, 128, 60, 64, 64);
    Oscillator ringing = makeOscillator(4, 0, 120, 128, 60, 64, 64);
    const std::vector<float> white = renderFresh(broad, 8192);
    const std::vector<float> narrow = renderFresh(ringing, 8192);
    double mean = 0.0;
    for (float y : white) mean += y;
    EXPECT_NEAR(mean / white.size(), 0.0, 0.05);
    EXPECT_LT(std::fabs(correlation(white)), 0.1);
    EXPECT_GT(correlation(narrow), 0.99);
}

TEST(OscillatorAux, ReadsTheSelectedBus) {
    std::vector<StereoFrame> bus1(kBlock), bus2(kBlock);
    for (int32_t i = 0; i < kBlock; ++i) {
        bus1[i] = {0.01f * static_cast<float>(i), 0.5f};
        bus2[i] = {-0.25f, 0.003f * static_cast<float>(i)};
    }
    struct Case {
        float mode;
        float ring;
    };
    constexpr Case kCases[] = {{6, 0}, {6, 1}, {7, 0}, {7, 3}, {14, 0}, {15, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ring " << c.ring);
        // Only the low three bits choose the bus, so 14 reads the same one as 6 and 15 the same
        // one as 7. The two buses hold different ramps, so reading the wrong one shows.
        const std::vector<StereoFrame>& bus = (static_cast<int32_t>(c.mode) & 7) == 6 ? bus1 : bus2;
        Oscillator osc = makeOscillator(c.mode, c.ring, 64, 80);
        osc.phase = 0x1234u;
        std::vector<float> before(kBlock, -0.5f);
        const std::vector<float> out = renderInto(osc, before, bus1.data(), bus2.data());
        for (int32_t i = 0; i < kBlock; ++i) {
            // Both channels are summed, then scaled by the gain 80/128 and by a fixed 0.6. Frame
            // 50 of the first bus gives (0.5 + 0.5)·0.625·0.6 = 0.375, or −0.1875 when multiplied
            // into the buffer. The grouping follows the render arithmetic because the comparison
            // is exact.
            const float y = ((bus[i].left + bus[i].right) * 0.625f) * 0.6f;
            ASSERT_EQ(out[i], c.ring != 0.0f ? before[i] * y : y) << i;
        }
        EXPECT_EQ(osc.phase, 0x1234u);
    }
    // A missing bus reads as silence.
    Oscillator osc = makeOscillator(6, 0, 64, 128);
    for (float y : renderInto(osc, std::vector<float>(kBlock, 0.5f))) ASSERT_EQ(y, 0.0f);
}

TEST(OscillatorRender, SplitCallsContinueWhereTheLastOneStopped) {
    std::vector<StereoFrame> aux(2 * kBlock, StereoFrame{0.1f, 0.2f});
    for (float mode = 0.0f; mode < 8.0f; mode += 1.0f) {
        SCOPED_TRACE(mode);
        const Oscillator osc = makeOscillator(mode, 0, 48, 128, 90);
        std::vector<float> input(2 * kBlock);
        for (int32_t i = 0; i < 2 * kBlock; ++i) input[i] = 0.002f * static_cast<float>(i) - 0.2f;
        Oscillator whole = osc;
        const std::vector<float> once = renderInto(whole, input, aux.data(), aux.data());
        Oscillator split = osc;
        std::vector<float> twice = input;
        split.render(twice.data(), 100, aux.data(), aux.data());
        // A call for zero samples has to leave both buffer and state as they are. The bus pointers
        // in the next call move on with the buffer, since frame i belongs to sample i of the same
        // call.
        split.render(twice.data() + 100, 0, aux.data(), aux.data());
        split.render(twice.data() + 100, 2 * kBlock - 100, aux.data() + 100, aux.data() + 100);
        EXPECT_EQ(once, twice);
        EXPECT_EQ(std::memcmp(&whole, &split, sizeof whole), 0);
    }
}

TEST(OscillatorRender, AllocatesNothing) {
    std::vector<StereoFrame> aux(kBlock, StereoFrame{0.1f, 0.2f});
    std::vector<float> buffer(kBlock, 0.0f);
    Oscillator oscs[16];
    // The first eight oscillators cover modes 0 to 7 without the ring flag and the last eight
    // repeat them with it. The vectors and oscillators are built before the counter is read, so
    // only render itself is measured.
    for (int32_t m = 0; m < 16; ++m) oscs[m] = makeOscillator(static_cast<float>(m % 8), m / 8, 64, 128);
    const uint64_t before = test::allocationCount();
    for (Oscillator& osc : oscs) osc.render(buffer.data(), kBlock, aux.data(), aux.data());
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
