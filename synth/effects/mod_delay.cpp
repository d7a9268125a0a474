#include "synth/effects/mod_delay.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

// Modulation products stay below 1023 whole samples; the base-delay step
// leaves that much room (and one more sample) at the end of the ring.
constexpr int32_t kModulationRoom = 1023;
constexpr float kLfoRateUnit = 1973915.5f;  // phase increment at the top LFO rate, 44100 Hz

// Channel parameters never leave 0..128 (modulation clamps them), but the
// global delay reads raw bytes from the song. Holding every parameter to the
// range modulation can reach keeps base delay + modulation + 1 inside the
// ring and the feedback at most 1.
float clampParam(float v) noexcept {
    if (!(v >= 0.0f)) return 0.0f;
    return v > 128.0f ? 128.0f : v;
}

// Rises from 0 to 2^32 − 2 over the first half cycle and falls from
// 2^32 − 1 to 1 over the second: shift left, invert when the top bit fell out.
inline uint32_t triangle(uint32_t phase) noexcept {
    const uint32_t invert = static_cast<uint32_t>(static_cast<int32_t>(phase) >> 31);
    return (phase << 1) ^ invert;
}

struct Modulation {
    uint32_t whole;  // whole samples, 0 .. depth − 1
    uint32_t low;    // fraction of a sample in the low word
};

inline Modulation modulate(uint32_t phase, uint32_t depth) noexcept {
    const uint64_t m = static_cast<uint64_t>(triangle(phase)) * depth;
    return {static_cast<uint32_t>(m >> 32), static_cast<uint32_t>(m)};
}

// Linear interpolation between slot `first` and the slot after it; frac = 0
// gives the later slot, the newer sample.
inline float readTap(const float* ring, uint32_t first, uint32_t mask, uint32_t low) noexcept {
    const uint32_t i0 = first & mask;
    const uint32_t i1 = (i0 + 1u) & mask;
    const float frac = phaseFraction(low);
    return ring[i0] + (1.0f - frac) * (ring[i1] - ring[i0]);
}

struct TapPair {
    float left;
    float right;
};

// Both taps read before their slot at writePos is written, so slot writePos
// still holds the sample from one ring length ago.
inline TapPair readTaps(const ModDelay& u, uint32_t writePos, uint32_t phase) noexcept {
    const uint32_t mask = static_cast<uint32_t>(u.mask);
    const Modulation mr = modulate(phase + u.phaseOffset, u.depth);
    const uint32_t dr = static_cast<uint32_t>(u.delayRight) + mr.whole;
    const float yR = readTap(u.bufferRight, writePos - dr - 1u, mask, mr.low);
    // The left tap deliberately reads one sample nearer than the right one:
    // that asymmetry is part of the stereo image the songs were made with.
    const Modulation ml = modulate(phase, u.depth);
    const uint32_t dl = static_cast<uint32_t>(u.delayLeft) + ml.whole;
    const float yL = readTap(u.bufferLeft, writePos - dl, mask, ml.low);
    return {yL, yR};
}

}  // namespace

void ModDelay::init() noexcept {
    writePos = 0;
    modPhase = 0;
    const size_t bytes = (static_cast<size_t>(mask) + 1u) * sizeof(float);
    std::memset(bufferLeft, 0, bytes);
    std::memset(bufferRight, 0, bytes);
}

void ModDelay::set(const float* params, const SampleRateTables& tables) noexcept {
    const float p0 = clampParam(params[0]);
    const float p1 = clampParam(params[1]);
    const float p2 = clampParam(params[2]);
    const float p3 = clampParam(params[3]);
    const float p4 = clampParam(params[4]);
    const float p5 = clampParam(params[5]);
    const float p6 = clampParam(params[6]);

    wet = (p0 - 64.0f) / 64.0f;
    dry = 1.0f - std::fabs(wet);
    feedback = (p1 - 64.0f) / 64.0f;
    // 8 samples per step for the 2048 ring, 248 for the 32768 ring.
    const float step = static_cast<float>((mask - kModulationRoom) / 128);
    delayLeft = roundToInt(p2 * step);
    delayRight = roundToInt(p3 * step);
    // The LFO follows the sample rate; the delays, in samples, do not.
    const float lfoRate = (pow2((10.0f * p4) / 128.0f - 10.0f) * kLfoRateUnit) * tables.rateScale;
    rate = static_cast<int32_t>(std::llrint(lfoRate));
    depth = static_cast<uint32_t>(std::lrint((p5 / 128.0f) * 1023.0f));
    phaseOffset = valueToPhase((p6 - 64.0f) / 128.0f);
}

void ModDelay::renderInsert(StereoFrame* buffer, int32_t frames) noexcept {
    if (std::bit_cast<uint32_t>(wet) == 0u) return;  // bypassed: frozen, buffer untouched
    float* const ringL = bufferLeft;
    float* const ringR = bufferRight;
    const uint32_t ringMask = static_cast<uint32_t>(mask);
    const uint32_t increment = static_cast<uint32_t>(rate);
    const float dryGain = dry;
    const float wetGain = wet;
    const float fb = feedback;
    uint32_t pos = static_cast<uint32_t>(writePos);
    uint32_t phase = modPhase;
    for (int32_t i = 0; i < frames; ++i) {
        const float xL = buffer[i].left + kDenormalGuard;
        const float xR = buffer[i].right + kDenormalGuard;
        const TapPair y = readTaps(*this, pos, phase);
        buffer[i].right = (dryGain * xR) + (wetGain * y.right);
        ringR[pos] = xR + (fb * y.right);
        buffer[i].left = (dryGain * xL) + (wetGain * y.left);
        ringL[pos] = xL + (fb * y.left);
        phase += increment;
        pos = (pos + 1u) & ringMask;
    }
    writePos = static_cast<int32_t>(pos);
    modPhase = phase;
}

void ModDelay::renderSend(const float* input, StereoFrame* output, int32_t frames) noexcept {
    if (std::bit_cast<uint32_t>(wet) == 0u) return;  // bypassed: adds nothing, frozen
    float* const ringL = bufferLeft;
    float* const ringR = bufferRight;
    const uint32_t ringMask = static_cast<uint32_t>(mask);
    const uint32_t increment = static_cast<uint32_t>(rate);
    const float wetGain = wet;
    const float fb = feedback;
    uint32_t pos = static_cast<uint32_t>(writePos);
    uint32_t phase = modPhase;
    for (int32_t i = 0; i < frames; ++i) {
        const float x = input[i] + kDenormalGuard;
        const TapPair y = readTaps(*this, pos, phase);
        // The send path has no dry signal: only the echoes reach the master mix.
        output[i].right += wetGain * y.right;
        ringR[pos] = x + (fb * y.right);
        output[i].left += wetGain * y.left;
        ringL[pos] = x + (fb * y.left);
        phase += increment;
        pos = (pos + 1u) & ringMask;
    }
    writePos = static_cast<int32_t>(pos);
    modPhase = phase;
}

}  // namespace ml
