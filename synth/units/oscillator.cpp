#include "synth/units/oscillator.h"

#include <cmath>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr float kParamScale = 0.0078125f;      // 1/128: parameter units to 0..1
constexpr float kOneTwelfth = 0.0833333358f;   // nearest float to 1/12
constexpr float kAuxLevel = 0.6f;              // 0.6000000238418579
constexpr float kIncrementLimit = 2147483648.0f;  // 2^31: half a cycle per sample
constexpr uint32_t kHalfCycle = 0x80000000u;
constexpr uint32_t kQuarterCycle = 0x40000000u;

// How a sample y meets the buffer sample b already there.
struct AddTo {
    static float apply(float b, float y) noexcept { return b + y; }
};
struct MultiplyBy {
    static float apply(float b, float y) noexcept { return b * y; }
};
struct Replace {
    static float apply(float, float y) noexcept { return y; }
};

// Case of a band-limited sample: 4 × [previous sample in the rising part]
// + 2 × [the phase wrapped since then] + [this sample in the rising part].
inline uint32_t crossingCase(uint32_t phase, uint32_t increment, uint32_t colorPhase) noexcept {
    return ((phase - increment) < colorPhase ? 4u : 0u) | (phase < increment ? 2u : 0u) |
           (phase < colorPhase ? 1u : 0u);
}

// TriSaw: each sample is the exact mean of the ideal wave over [p − d, p].
// Only the crossing cases divide by d, through the precomputed 1/d.
template <class Combine>
void renderTriSaw(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    const float d = phaseFraction(increment);
    const float c = phaseFraction(colorPhase);
    // With a colour below one 23-bit step the rising part is (nearly) empty;
    // A then contributes nothing instead of an infinity.
    const float riseSlope = c == 0.0f ? 0.0f : g / c;  // A
    const float fallSlope = (-g) / (1.0f - c);          // B
    const float inverseD = 1.0f / d;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float p = phaseFraction(phase);
        const float u = p - c;
        float y;
        switch (crossingCase(phase, increment, colorPhase)) {
            case 0:
            case 6:
                y = g + fallSlope * ((2.0f * u) - d);
                break;
            case 1:
            case 5:
                y = g + riseSlope * ((2.0f * u) - d);
                break;
            case 2:
                y = g - (((fallSlope * (1.0f - d)) * (((2.0f * u) + 1.0f) - d)) + g) * inverseD;
                break;
            case 3: {
                const float t = (1.0f + u) - d;
                y = g - ((((t * t) * fallSlope) - ((u * u) * riseSlope)) + g) * inverseD;
                break;
            }
            case 4: {
                const float t = u - d;
                y = g + (((u * u) * fallSlope) - ((t * t) * riseSlope)) * inverseD;
                break;
            }
            default:  // 7
                y = g - (((riseSlope * (1.0f - d)) * (((2.0f * u) + 1.0f) - d)) + g) * inverseD;
                break;
        }
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

// TriSaw at increments below 512, where d is 0: the ideal wave's point value.
template <class Combine>
void renderTriSawPoint(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    const float c = phaseFraction(colorPhase);
    const float riseSlope = c == 0.0f ? 0.0f : g / c;
    const float fallSlope = (-g) / (1.0f - c);
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float p = phaseFraction(phase);
        const float y = phase < colorPhase ? (-g) + riseSlope * (2.0f * p)
                                           : g + fallSlope * (2.0f * (p - c));
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

// Pulse: each sample is the exact mean of the ideal pulse over [p − d, p].
template <class Combine>
void renderPulse(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    const float d = phaseFraction(increment);
    const float c = phaseFraction(colorPhase);
    const float gOverD = g / d;
    const float twoC = 2.0f * c;
    const float rampIn = g + (twoC - 2.0f) * gOverD;  // E: high, the whole low part, wrap, high
    const float rampOut = (twoC * gOverD) - g;        // F: low, wrap, the whole high part, low
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float p = phaseFraction(phase);
        float y;
        switch (crossingCase(phase, increment, colorPhase)) {
            case 0:
            case 6:
                y = -g;
                break;
            case 1:
            case 5:
                y = g;
                break;
            case 2:
                y = rampOut;
                break;
            case 3:
                y = ((2.0f * p) * gOverD) - g;
                break;
            case 4:
                y = g + (2.0f * (c - p)) * gOverD;
                break;
            default:  // 7
                y = rampIn;
                break;
        }
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

// Pulse at increments below 512, where d is 0: the ideal pulse's point value.
template <class Combine>
void renderPulsePoint(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const float g = osc.gain;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float y = phase < colorPhase ? g : -g;
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

template <class Combine>
void renderSine(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const float g = osc.gain;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        // A quarter cycle ahead, folded at the half cycle by complementing
        // (the xor with an all-ones mask when the top bit is set).
        uint32_t q = phase + kQuarterCycle;
        q ^= 0u - (q >> 31);
        const float m = static_cast<float>(q >> 8) * 0x1p-23f;
        // x in [−π/2, π/2): no remainder step needed.
        const float x = ((1.0f + m) * kPi) - kThreeHalfPi;
        const float y = (g * x) * sinePolynomial(x);
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

template <class Combine>
void renderNoise(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const float f = osc.noiseFrequency;
    const float q = osc.noiseDamping;
    const float g = osc.gain;
    uint32_t seed = osc.noiseSeed;
    float low = osc.noiseLow;
    float band = osc.noiseBand;
    for (int32_t i = 0; i < count; ++i) {
        // White noise in [−1, 1) from the seed's top 23 bits.
        seed = noiseStep(seed);
        const float n = static_cast<float>(seed >> 9) * 0x1p-22f - 1.0f;
        // State-variable filter.
        low = low + band * f;
        const float high = (n - band * q) - low;
        band = band + high * f;
        // Notch scaled by the damping, plus the band-pass resonance.
        const float y = (((high + low) * q) + band) * g;
        buffer[i] = Combine::apply(buffer[i], y);
    }
    osc.noiseSeed = seed;
    osc.noiseLow = low;
    osc.noiseBand = band;
}

// The buffer sample b (the earlier oscillators' sum) shifts the phase by two
// cycles per unit.
template <class Combine>
void renderPhaseMod(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const float g = osc.gain;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float b = buffer[i];
        const float p = phaseFraction(phase);
        const float y = g * fastSine(kTwoPi * ((1.0f + p) + (2.0f * b)));
        buffer[i] = Combine::apply(b, y);
        phase += increment;
    }
    osc.phase = phase;
}

template <class Combine>
void renderAux(const Oscillator& osc, float* buffer, int32_t count, const StereoFrame* bus) noexcept {
    const float g = osc.gain;
    if (bus == nullptr) {
        for (int32_t i = 0; i < count; ++i) buffer[i] = Combine::apply(buffer[i], 0.0f);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const float y = ((bus[i].left + bus[i].right) * g) * kAuxLevel;
        buffer[i] = Combine::apply(buffer[i], y);
    }
}

}  // namespace

void Oscillator::init(int32_t position) noexcept {
    phase = 0;
    noiseLow = 0.0f;
    noiseBand = 0.0f;
    noiseSeed = kOscillatorNoiseSeeds[position];
}

int32_t Oscillator::modeFrom(const float* params) noexcept { return roundToInt(params[kOscMode]); }

void Oscillator::set(const float* params, const SampleRateTables& tables) noexcept {
    mode = modeFrom(params);
    ringFlag = roundToInt(params[kOscRingMod]);
    relativePitch = (params[kOscTranspose] - 64.0f) + (params[kOscDetune] - 64.0f) * kParamScale;
    const float c = params[kOscColor] * kParamScale;
    colorPhase = valueToPhase(c);
    noiseDamping = 1.0f - std::sqrt(c);
    gain = params[kOscGain] * kParamScale;
    updatePitch(tables);
}

void Oscillator::updatePitch(const SampleRateTables& tables) noexcept {
    // The noise filter follows the oscillator's own transpose and detune, not the note.
    noiseFrequency = expCurve10((relativePitch + 64.0f) * kParamScale) * tables.rateScale;
    // Increments of 2^31 or more (and anything not finite) stop at half a
    // cycle per sample, as a saturating signed conversion would.
    const float scaled = pow2(((basePitch + relativePitch) - 60.0f) * kOneTwelfth) * tables.pitchScale;
    increment = scaled < kIncrementLimit ? static_cast<uint32_t>(std::lrint(scaled)) : kHalfCycle;
}

void Oscillator::render(float* buffer, int32_t count, const StereoFrame* aux1,
                        const StereoFrame* aux2) noexcept {
    if (count <= 0) return;
    const bool ring = (ringFlag & 1) != 0;
    // Below 512 the increment has no 23-bit fraction and the crossing cases
    // would divide by zero.
    const bool pointSampled = (increment >> 9) == 0;
    switch (static_cast<OscillatorMode>(mode & 7)) {
        case OscillatorMode::Off:
            return;
        case OscillatorMode::TriSaw:
            if (pointSampled) {
                ring ? renderTriSawPoint<MultiplyBy>(*this, buffer, count)
                     : renderTriSawPoint<AddTo>(*this, buffer, count);
            } else {
                ring ? renderTriSaw<MultiplyBy>(*this, buffer, count)
                     : renderTriSaw<AddTo>(*this, buffer, count);
            }
            return;
        case OscillatorMode::Pulse:
            if (pointSampled) {
                ring ? renderPulsePoint<MultiplyBy>(*this, buffer, count)
                     : renderPulsePoint<AddTo>(*this, buffer, count);
            } else {
                ring ? renderPulse<MultiplyBy>(*this, buffer, count)
                     : renderPulse<AddTo>(*this, buffer, count);
            }
            return;
        case OscillatorMode::Sine:
            ring ? renderSine<MultiplyBy>(*this, buffer, count) : renderSine<AddTo>(*this, buffer, count);
            return;
        case OscillatorMode::Noise:
            ring ? renderNoise<MultiplyBy>(*this, buffer, count) : renderNoise<AddTo>(*this, buffer, count);
            return;
        case OscillatorMode::PhaseMod:
            ring ? renderPhaseMod<MultiplyBy>(*this, buffer, count)
                 : renderPhaseMod<Replace>(*this, buffer, count);
            return;
        case OscillatorMode::Aux1:
            ring ? renderAux<MultiplyBy>(*this, buffer, count, aux1)
                 : renderAux<Replace>(*this, buffer, count, aux1);
            return;
        case OscillatorMode::Aux2:
            ring ? renderAux<MultiplyBy>(*this, buffer, count, aux2)
                 : renderAux<Replace>(*this, buffer, count, aux2);
            return;
    }
}

}  // namespace ml
