// Render path: no allocation, no locks, no logging, no exceptions.
//
// The sound-making half of the speech channel: seven parallel two-pole
// resonators shape the voices' audio plus filtered noise. Coefficients are
// built once per control block and ramped linearly sample by sample.

#include <bit>
#include <cmath>
#include <cstring>

#include "synth/speech/phoneme_table.h"
#include "synth/speech/speech_synth.h"
#include "synth/core/synth_math.h"

namespace ml {

namespace {

constexpr uint32_t kNoiseMultiplier = 196314165u;
constexpr uint32_t kNoiseIncrement = 907633515u;
constexpr float kHighPass = 0.012f;  // both output high-passes, about 85 Hz at 44100 Hz

// Indices of the four levels behind the 21 resonator coefficients.
constexpr int32_t kVoiceLevel = 21;
constexpr int32_t kAspirationLevel = 22;
constexpr int32_t kFricationLevel = 23;
constexpr int32_t kBypassLevel = 24;

// Where each resonator takes its settings from. A column of -1 means the fixed
// value; all seven frequencies follow formantScale.
struct ResonatorSource {
    int32_t freqColumn;
    float fixedFreq;
    int32_t bwColumn;
    float fixedBw;
    int32_t gainColumn;
};
constexpr ResonatorSource kResonatorSources[kSpeechResonatorCount] = {
    {FreqNasal, 0.0f, -1, 100.0f, AmpNasal},
    {Freq1, 0.0f, Bw1, 0.0f, Amp1},
    {Freq2, 0.0f, Bw2, 0.0f, Amp2},
    {Freq3, 0.0f, Bw3, 0.0f, Amp3},
    {-1, 3200.0f, -1, 200.0f, Amp4},
    {-1, 4000.0f, -1, 500.0f, Amp56},
    {-1, 6000.0f, -1, 800.0f, Amp56},
};

// Uniform in [-1, 1) from the top 23 bits of the seed, then a one-pole
// low-pass; the result is scaled by 1/4.
inline float noiseSample(uint32_t& seed, float& state) noexcept {
    seed = seed * kNoiseMultiplier + kNoiseIncrement;
    const float v = std::bit_cast<float>(0x40000000u | (seed >> 9));  // in [2, 4)
    const float u = v - 3.0f;
    state = u + state * 0.75f;
    return state * 0.25f;
}

// One sample of a resonator whose a, b, c are k[0], k[1], k[2].
inline float resonateAt(const float* k, ResonatorState& s, float x) noexcept {
    const float y = (k[2] * s.y2 + k[1] * s.y1) + k[0] * x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

}  // namespace

float level(float v) noexcept { return pow2((v - 70.0f) * 0.16666667f); }

ResonatorCoefs makeResonator(float frequency, float bandwidth, float gain, float twoPiOverRate,
                             float minusPiOverRate) noexcept {
    const float r = exactExp(bandwidth * minusPiOverRate);
    const float c = -(r * r);
    const float cosine = exactCos(frequency * twoPiOverRate);
    const float b = 2.0f * (r * cosine);
    const float a = ((1.0f - b) - c) * gain;
    return {a, b, c};
}

float SpeechSynth::noise() noexcept { return noiseSample(noiseSeed, noiseState); }

void SpeechSynth::interpolateFrames(int32_t frameA, int32_t frameB, float t, CoefficientSet& dest) const noexcept {
    const SpeechTable& table = speechTable();
    const SpeechFrame& a = table.frames[frameA];
    const SpeechFrame& b = table.frames[frameB];
    const auto lerp = [&](int32_t column) { return a[column] + (b[column] - a[column]) * t; };
    for (int32_t k = 0; k < kSpeechResonatorCount; ++k) {
        const ResonatorSource& src = kResonatorSources[k];
        const float gain = level(lerp(src.gainColumn));
        const float bandwidth = src.bwColumn < 0 ? src.fixedBw : lerp(src.bwColumn);
        const float frequency = (src.freqColumn < 0 ? src.fixedFreq : lerp(src.freqColumn)) * formantScale;
        dest.resonators[k] = makeResonator(frequency, bandwidth, gain, twoPiOverRate, minusPiOverRate);
    }
    dest.voiceLevel = level(lerp(AmpVoice));
    dest.aspirationLevel = level(lerp(AmpAspiration));
    dest.fricationLevel = level(lerp(AmpFrication));
    dest.bypassLevel = level(lerp(AmpBypass));
}

void SpeechSynth::render(StereoFrame* buffer, int32_t frames) noexcept {
    if (frames <= 0) return;
    // Per-sample increments that carry current to target over the block.
    float cur[kCoefficientCount];
    float inc[kCoefficientCount];
    std::memcpy(cur, &current, sizeof(cur));
    std::memcpy(inc, &target, sizeof(inc));
    const float invFrames = 1.0f / static_cast<float>(frames);
    for (int32_t j = 0; j < kCoefficientCount; ++j) inc[j] = (inc[j] - cur[j]) * invFrames;

    ResonatorState res[kSpeechResonatorCount];
    std::memcpy(res, resonators, sizeof(res));
    ResonatorState outRes = outputResonator;
    const float outK[3] = {outputCoefs.a, outputCoefs.b, outputCoefs.c};
    uint32_t seed = noiseSeed;
    float nState = noiseState;
    float prevE = prevExcitation;
    float h1 = hp1;
    float h2 = hp2;

    for (int32_t i = 0; i < frames; ++i) {
        for (int32_t j = 0; j < kCoefficientCount; ++j) cur[j] += inc[j];
        // Excitation: aspiration noise plus the voices on the left channel.
        const float x = buffer[i].left;
        const float e = noiseSample(seed, nState) * cur[kAspirationLevel] + cur[kVoiceLevel] * x;
        // Resonator 0 runs first.
        const float s0 = resonateAt(cur + 0, res[0], e);
        const float s1 = resonateAt(cur + 3, res[1], e);
        const float s = s1 + s0;
        // The excitation enters the upper resonators as a first difference.
        const float f = (noiseSample(seed, nState) * cur[kFricationLevel] + e) - prevE;
        prevE = e;
        // Neighbouring resonators summed with alternating signs.
        float acc = s;
        for (int32_t k = 2; k < kSpeechResonatorCount; ++k) acc = resonateAt(cur + 3 * k, res[k], f) - acc;
        // Two one-pole high-passes in series.
        const float v = ((cur[kBypassLevel] * f) - acc) - h1;
        h1 = h1 + kHighPass * v;
        const float w = v - h2;
        h2 = h2 + kHighPass * w;
        // Output resonator less its input, the same on both sides.
        const float out = resonateAt(outK, outRes, w) - w;
        buffer[i].left = out;
        buffer[i].right = out;
    }

    std::memcpy(&current, cur, sizeof(cur));
    std::memcpy(resonators, res, sizeof(res));
    outputResonator = outRes;
    noiseSeed = seed;
    noiseState = nState;
    prevExcitation = prevE;
    hp1 = h1;
    hp2 = h2;
}

}  // namespace ml
