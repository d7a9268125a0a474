/*
 * Checks the formant generator, which shapes an incoming stereo block with resonators and adds
 * shaped noise. The first tests compare level, makeResonator, noise and interpolateFrames with
 * fixed numbers or with the same formulas written out. The later ones run text through reader and
 * generator together, calling advanceBlock before each render because that call moves the targets
 * the render ramps towards. The output is then judged by its peak, spectrum, hash or allocation
 * count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "synth/speech/speech_synth.h"
#include "speech_test_support.h"

namespace ml {
namespace {

using test::makeSpeech;

constexpr int32_t kBlock = 128;

// Runs the channel as the engine does: one advanceBlock, then one render of a
// control block whose left and right samples come from `excitation`.
template <typename Excitation>
std::vector<float> speak(SpeechSynth& s, int32_t blocks, Excitation excitation) {
    std::vector<float> out;
    // Runs on across blocks, so the excitation is continuous within one call, but it restarts at 0
    // in the next call.
    int32_t n = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        s.advanceBlock();
        StereoFrame buf[kBlock];
        for (StereoFrame& f : buf) f.left = f.right = excitation(n++);
        s.render(buf, kBlock);
        for (const StereoFrame& f : buf) {
            EXPECT_EQ(f.left, f.right);
            out.push_back(f.left);
        }
    }
    return out;
}

// Largest magnitude from index from onwards; an empty range gives 0. Callers pass 4 * 128 = 512 so
// that the start of the sound does not count.
float peak(const std::vector<float>& v, size_t from = 0) {
    float m = 0.0f;
    for (size_t i = from; i < v.size(); ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

TEST(FormantGeneratorLevel, DoublesEverySixUnits) {
    // The level is 2 to the power (x - 70) / 6, so 58 gives 2^-2 = 0.25. It does not reach zero:
    // even -19, the lowest amplitude the table tests allow, gives about 0.0000343.
    EXPECT_EQ(level(70.0f), 1.0f);
    EXPECT_EQ(level(64.0f), 0.5f);
    EXPECT_EQ(level(58.0f), 0.25f);
    EXPECT_NEAR(level(0.0f), 0.0003076f, 1e-7f);
    EXPECT_NEAR(level(-19.0f), 0.0000343f, 1e-7f);
}

TEST(FormantGeneratorResonator, HasItsGainAtZeroHertzAndTheOutputCoefficients) {
    SpeechSynth s = makeSpeech("");
    EXPECT_NEAR(s.outputCoefs.a, 3.5477f, 1e-4f);
    EXPECT_NEAR(s.outputCoefs.b, -0.2083f, 1e-4f);
    EXPECT_NEAR(s.outputCoefs.c, -0.5656f, 1e-4f);
    const ResonatorCoefs k = makeResonator(700.0f, 60.0f, 0.5f, s.twoPiOverRate, s.minusPiOverRate);
    ResonatorState st{0.0f, 0.0f};
    float y = 0.0f;
    // A constant input is a signal at zero hertz, so the settled output is the gain itself. With a
    // bandwidth of 60 Hz the ringing shrinks by exp(-pi * 60 / 44100) per sample, which leaves
    // nothing measurable after 20000 samples.
    for (int32_t i = 0; i < 20000; ++i) y = resonate(k, st, 1.0f);
    EXPECT_NEAR(y, 0.5f, 1e-4f);
    // Sample-rate constants belong to the instance.
    SpeechSynth s48 = makeSpeech("", 48000);
    // Computed in double and rounded to float once, since the exact comparison needs the same
    // rounding as the stored constant.
    EXPECT_EQ(s48.twoPiOverRate, static_cast<float>(2.0 * std::numbers::pi / 48000.0));
    EXPECT_EQ(s48.minusPiOverRate, static_cast<float>(-std::numbers::pi / 48000.0));
    EXPECT_EQ(s.twoPiOverRate, static_cast<float>(2.0 * std::numbers::pi / 44100.0));
    EXPECT_NE(s48.outputCoefs.b, s.outputCoefs.b);
}

TEST(FormantGeneratorNoise, StartsFromSeedZeroAndStaysBounded) {
    SpeechSynth s = makeSpeech("");
    // The upper 23 bits of the seed become the mantissa of a float in [2, 4), and subtracting 3
    // gives [-1, 1). Seed 907633515 gives about -0.577, and the first output is a quarter of that,
    // about -0.144.
    const float u = std::bit_cast<float>(0x40000000u | (907633515u >> 9)) - 3.0f;
    EXPECT_EQ(s.noise(), u * 0.25f);
    EXPECT_EQ(s.noiseSeed, 907633515u);
    double sum = 0.0;
    for (int32_t i = 0; i < 100000; ++i) {
        const float v = s.noise();
        ASSERT_LE(std::fabs(v), 1.0f);
        sum += v;
    }
    EXPECT_NEAR(sum / 100000.0, 0.0, 0.01);
}

TEST(FormantGeneratorInterpolate, BuildsEachResonatorFromItsColumns) {
    SpeechSynth s = makeSpeech("");
    // A scale other than 1 shows which values it touches: the centre frequencies, even the fixed
    // ones (3200 becomes 4000 Hz), but not the bandwidths.
    s.formantScale = 1.25f;
    const SpeechFrame& a = speechTable().frames[16];
    const SpeechFrame& b = speechTable().frames[14];
    const float t = 0.25f;
    // Written as a + (b - a) * t because the checks below are exact; another form of the same
    // formula could round differently.
    const auto lerp = [&](int32_t col) { return a[col] + (b[col] - a[col]) * t; };
    CoefficientSet set;
    s.interpolateFrames(16, 14, t, set);
    struct Case { int32_t k; float freq; float bw; float gain; };
    // Resonators 4 to 6 have fixed frequencies and bandwidths and take just their gain from the
    // frames; 5 and 6 share the column Amp56. Amplitudes are blended first and passed to level
    // afterwards, so the blend is linear in table units and not in loudness factors.
    const Case kCases[] = {
        {0, lerp(FreqNasal), 100.0f, lerp(AmpNasal)}, {1, lerp(Freq1), lerp(Bw1), lerp(Amp1)},
        {2, lerp(Freq2), lerp(Bw2), lerp(Amp2)},      {3, lerp(Freq3), lerp(Bw3), lerp(Amp3)},
        {4, 3200.0f, 200.0f, lerp(Amp4)},             {5, 4000.0f, 500.0f, lerp(Amp56)},
        {6, 6000.0f, 800.0f, lerp(Amp56)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.k);
        const ResonatorCoefs k = makeResonator(c.freq * 1.25f, c.bw, level(c.gain), s.twoPiOverRate, s.minusPiOverRate);
        EXPECT_EQ(set.resonators[c.k].a, k.a);
        EXPECT_EQ(set.resonators[c.k].b, k.b);
        EXPECT_EQ(set.resonators[c.k].c, k.c);
    }
    EXPECT_EQ(set.voiceLevel, level(lerp(AmpVoice)));
    EXPECT_EQ(set.aspirationLevel, level(lerp(AmpAspiration)));
    EXPECT_EQ(set.fricationLevel, level(lerp(AmpFrication)));
    EXPECT_EQ(set.bypassLevel, level(lerp(AmpBypass)));
    // Frame A = frame B gives the same set for every t.
    CoefficientSet p, q;
    // With equal frames b - a is 0, so t drops out of the result.
    s.interpolateFrames(60, 60, 0.0f, p);
    s.interpolateFrames(60, 60, 0.7f, q);
    EXPECT_TRUE(test::sameSet(p, q));
}

TEST(FormantGeneratorRender, RampsToTheTargetAndLeavesZeroFramesAlone) {
    SpeechSynth s = makeSpeech("ah!");
    s.advanceBlock();
    StereoFrame buf[kBlock] = {};
    const SpeechSynth before = s;
    // Zero frames must change nothing, not even the ramp or the noise seed, which is why the whole
    // record is compared byte by byte.
    s.render(buf, 0);
    EXPECT_EQ(0, std::memcmp(&s, &before, sizeof(s)));
    s.render(buf, kBlock);
    // Walks the set as kCoefficientCount floats in a row from the first resonator's a, so the
    // coefficients must lie next to each other without gaps. The tolerance grows with the target,
    // as rounding errors grow with the size of the value.
    const float* cur = &s.current.resonators[0].a;
    const float* tgt = &s.target.resonators[0].a;
    for (int32_t j = 0; j < kCoefficientCount; ++j) EXPECT_NEAR(cur[j], tgt[j], 1e-5f * (1.0f + std::fabs(tgt[j]))) << j;
}

// Resonators are bound to their coefficients by position, so a copy of the
// record renders exactly like the original.
TEST(FormantGeneratorRender, CopyRendersLikeTheOriginal) {
    SpeechSynth a = makeSpeech("hEHlow");
    // A saw with a period of 200 samples, 220.5 Hz at 44100, running from -0.5 to 0.495.
    auto saw = [](int32_t n) { return 0.5f * (static_cast<float>(n % 200) * 0.01f - 1.0f); };
    // Runs forty blocks first, so the copy is taken with filter memories, noise seed and text
    // position away from their start values.
    speak(a, 40, saw);
    SpeechSynth b = a;
    const std::vector<float> outA = speak(a, 40, saw);
    const std::vector<float> outB = speak(b, 40, saw);
    EXPECT_EQ(outA, outB);
}

TEST(FormantGeneratorRender, SilenceTargetIsTinyButNotZero) {
    auto saw = [](int32_t n) { return 0.5f * (static_cast<float>(n % 200) * 0.01f - 1.0f); };
    SpeechSynth quiet = makeSpeech("");
    const std::vector<float> silence = speak(quiet, 100, saw);
    // The ! makes the reader wait for a note on, so the vowel is held while it is measured.
    SpeechSynth vowel = makeSpeech("aa!");
    const std::vector<float> spoken = speak(vowel, 100, saw);
    const float silencePeak = peak(silence, 4 * kBlock);
    EXPECT_GT(silencePeak, 0.0f);
    EXPECT_LT(silencePeak, 1e-4f);
    EXPECT_GT(peak(spoken, 4 * kBlock), 1000.0f * silencePeak);
}

// With a silent channel mix only the shaped noise is heard: loud for "s",
// nearly nothing for a vowel, whose noise sources are off.
TEST(FormantGeneratorRender, SilentMixLeavesOnlyTheNoise) {
    auto none = [](int32_t) { return 0.0f; };
    SpeechSynth fricative = makeSpeech("s!");
    SpeechSynth vowel = makeSpeech("aa!");
    const float hiss = peak(speak(fricative, 30, none), 4 * kBlock);
    const float hum = peak(speak(vowel, 30, none), 4 * kBlock);
    EXPECT_GT(hiss, 0.01f);
    // Noise sources that are off sit at a very small level and not at 0, hence a hum above 0 but
    // below a hundredth of the hiss.
    EXPECT_GT(hum, 0.0f);
    EXPECT_LT(hum, hiss / 100.0f);
}

// Amplitudes of harmonics 1..count of a signal whose period divides the
// window, by a plain DFT at the harmonic frequencies.
std::vector<double> harmonicAmplitudes(const float* x, int32_t window, int32_t period, int32_t count) {
    std::vector<double> amps;
    // Harmonic k makes k * periods whole cycles in the window: with 16000 samples and a period of
    // 400, harmonic 1 makes 40. Whole cycles keep one harmonic from leaking into the next, which
    // is why the period must divide the window. Element 0 of the result is harmonic 1.
    const int32_t periods = window / period;
    for (int32_t k = 1; k <= count; ++k) {
        double re = 0.0, im = 0.0;
        for (int32_t i = 0; i < window; ++i) {
            const double phase = 2.0 * std::numbers::pi * k * periods * i / window;
            re += x[i] * std::cos(phase);
            im -= x[i] * std::sin(phase);
        }
        amps.push_back(std::hypot(re, im) / window);
    }
    return amps;
}

// A sustained note through "aa", "iy" and "uw": the two strongest peaks of the
// spectrum lie within one harmonic of the row's first two formants. A pulse
// train stands in for the voices (a saw's own fundamental would outrank F2).
TEST(FormantGeneratorVowels, StrongestPeaksLieOnTheFirstTwoFormants) {
    constexpr int32_t kPeriod = 400;  // 110.25 Hz
    constexpr double kF0 = 44100.0 / kPeriod;
    struct Case { const char* text; int32_t frame; };
    const Case kCases[] = {{"aa!", 16}, {"iy!", 14}, {"uw!", 19}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        SpeechSynth s = makeSpeech(c.text);
        // 200 blocks give 25600 samples, of which the last 16000 are analysed, leaving 9600 for
        // the sound to settle. 5000 / 110.25 is cut to 45 harmonics.
        const std::vector<float> out = speak(s, 200, [](int32_t n) { return n % kPeriod == 0 ? 1.0f : 0.0f; });
        const int32_t window = 40 * kPeriod;
        const std::vector<double> amps =
            harmonicAmplitudes(out.data() + out.size() - window, window, kPeriod, static_cast<int32_t>(5000 / kF0));
        std::vector<std::pair<double, double>> peaks;  // amplitude, frequency
        for (size_t k = 0; k < amps.size(); ++k) {
            // A strict test on one side and a loose one on the other count a run of equal values
            // at most once. The first and the last harmonic may be peaks too.
            const bool rising = k == 0 || amps[k] > amps[k - 1];
            const bool falling = k + 1 == amps.size() || amps[k] >= amps[k + 1];
            if (rising && falling) peaks.push_back({amps[k], (k + 1) * kF0});
        }
        ASSERT_GE(peaks.size(), 2u);
        // Reverse iterators put the strongest peak first. The top two are then ordered by
        // frequency, because either formant may be the louder one.
        std::sort(peaks.rbegin(), peaks.rend());
        const double low = std::min(peaks[0].second, peaks[1].second);
        const double high = std::max(peaks[0].second, peaks[1].second);
        const SpeechFrame& frame = speechTable().frames[c.frame];
        EXPECT_NEAR(low, frame[Freq1], kF0);
        EXPECT_NEAR(high, frame[Freq2], kF0);
    }
}

// Stored once from this implementation: any change to the output of the
// reader and generator together shows here. Hashes the bit patterns of the
// left samples, FNV-1a.
TEST(FormantGeneratorRender, MatchesTheStoredRender) {
    SpeechSynth s = makeSpeech("hEHlow 2wrld!s_");
    auto saw = [](int32_t n) { return 0.5f * (static_cast<float>(n % 200) * 0.01f - 1.0f); };
    std::vector<float> out = speak(s, 150, saw);
    s.noteOn();
    // The first part is 150 * 128 = 19200 samples, 96 whole saw periods, so the saw goes on
    // without a jump although its counter restarts at 0.
    std::vector<float> more = speak(s, 60, saw);
    out.insert(out.end(), more.begin(), more.end());
    uint64_t hash = 14695981039346656037ull;
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        // Takes the bytes from the lowest up by shifting, so the hash does not depend on the
        // machine's byte order.
        for (int32_t i = 0; i < 4; ++i) {
            hash ^= (bits >> (8 * i)) & 0xFFu;
            hash *= 1099511628211ull;
        }
    }
    EXPECT_EQ(hash, 16067489334967763338ull);
}

TEST(FormantGeneratorRender, AllocatesNothing) {
    SpeechSynth s = makeSpeech("hEHlow");
    StereoFrame buf[kBlock] = {};
    // Read after the synth and the buffer exist, so the difference covers advanceBlock and render
    // alone.
    const auto before = test::allocationCount();
    for (int32_t b = 0; b < 100; ++b) {
        s.advanceBlock();
        s.render(buf, kBlock);
    }
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
