/*
 * Turns six parameter floats and a note pitch into an oscillator's coefficients, then renders
 * blocks that are added to, multiplied into or written over a mono buffer. set() derives the
 * coefficients and ends in updatePitch(), which fixes the phase step; render() picks one loop by
 * mode, ring flag and increment size. Loops that advance phase or noise state work on local copies
 * and store them back after the last sample, so consecutive blocks join up. The struct is trivial
 * and has no initial values, so init() and a basePitch must precede set() and render(). The lane
 * kernels repeat this arithmetic step by step, so its order matters.
 */
#include "synth/units/oscillator.h"

#include <cmath>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr float kOneTwelfth = 0.0833333358f;   // nearest float to 1/12
constexpr float kAuxLevel = 0.6f;              // 0.6000000238418579
constexpr float kIncrementLimit = 2147483648.0f;  // 2^31: half a cycle per sample

// How a sample y meets the buffer sample b already there.
struct AddTo {
    static float apply(float b, float y) noexcept { return b + y; }
};
struct MultiplyBy {
    static float apply(float b, float y) noexcept { return b * y; }
};
// Ignores the earlier sample, so whatever previous oscillators left in the buffer is lost unless
// the loop read it first, as renderPhaseMod does.
struct Replace {
    static float apply(float, float y) noexcept { return y; }
};

// Needs an increment of at least 512: TriSawMeans::of divides by the increment's 23-bit fraction,
// which is 0 below that.
template <class Combine>
void renderTriSaw(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const TriSawMeans mean = TriSawMeans::of(osc);
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float u = phaseFraction(phase) - mean.c;
        float y;
        // Example with colour 0x80000000 and increment 0x20000000: at phase 0x10000000 the
        // previous phase was 0xF0000000, so the wrapped and this-rising bits are set and the case
        // is WrapIntoRise.
        switch (static_cast<Crossing>(crossingBits(phase, increment, colorPhase))) {
            case Crossing::WithinRising:
            case Crossing::RisingAcrossAll:
                y = mean.withinRising(u);
                break;
            case Crossing::WrapAndWholeRise: y = mean.wrapAndWholeRise(u); break;
            case Crossing::WrapIntoRise: y = mean.wrapIntoRise(u); break;
            case Crossing::OverPeak: y = mean.overPeak(u); break;
            case Crossing::PeakAndWholeFall: y = mean.peakAndWholeFall(u); break;
            default: y = mean.withinFalling(u); break;  // WithinFalling, FallingAcrossAll
        }
        buffer[i] = Combine::apply(buffer[i], y);
        // Unsigned overflow is the cycle wrap: the phase runs modulo 2^32, so no explicit reset is
        // needed.
        phase += increment;
    }
    osc.phase = phase;
}

// TriSaw at increments below 512, where d is 0: the ideal wave's point value.
template <class Combine>
void renderTriSawPoint(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    // With d at 0 the inverse of d is infinite, so only g, c and the two slopes may be used from
    // this struct.
    const TriSawMeans shape = TriSawMeans::of(osc);  // its slopes; d is 0 here
    const float g = shape.g;
    const float c = shape.c;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float p = phaseFraction(phase);
        // Both pieces meet at +g on the colour. With g 1 and c 0.25 the slopes are 4 and −4/3: p
        // 0.125 gives −1 + 4 × 0.25 = 0, and p 0.625 gives 1 − 4/3 × 0.75 = 0.
        const float y = phase < colorPhase ? (-g) + shape.riseSlope * (2.0f * p)
                                           : g + shape.fallSlope * (2.0f * (p - c));
        buffer[i] = Combine::apply(buffer[i], y);
        phase += increment;
    }
    osc.phase = phase;
}

template <class Combine>
void renderPulse(Oscillator& osc, float* buffer, int32_t count) noexcept {
    const uint32_t increment = osc.increment;
    const uint32_t colorPhase = osc.colorPhase;
    const PulseMeans mean = PulseMeans::of(osc);
    const float g = mean.g;
    uint32_t phase = osc.phase;
    for (int32_t i = 0; i < count; ++i) {
        const float p = phaseFraction(phase);
        float y;
        switch (static_cast<Crossing>(crossingBits(phase, increment, colorPhase))) {
            case Crossing::WithinRising:
            case Crossing::RisingAcrossAll:
                y = g;
                break;
            case Crossing::WrapAndWholeRise: y = mean.rampOut; break;
            // With g 1, c 0.5, d 0.25 and p 0.0625, a quarter of the interval is high, and the
            // mean is 2 × 0.0625 × 4 − 1 = −0.5.
            case Crossing::WrapIntoRise: y = mean.wrapIntoHigh(p); break;
            case Crossing::OverPeak: y = mean.overEdge(p); break;
            case Crossing::PeakAndWholeFall: y = mean.rampIn; break;
            default: y = -g; break;  // WithinFalling, FallingAcrossAll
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
        // The comparison is strict, so a colour phase of 0 gives a constant −g.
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
        // After the fold q is below 2^31, so q >> 8 fits 23 bits and converts to float exactly.
        // Phase 0 gives m = 0.5 and x near 0; a quarter cycle gives m just under 1 and x near π/2.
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
        // Uses the low-pass value just updated but the band value of the previous sample; swapping
        // these steps changes the filter's response and breaks the match with the noise lane
        // kernel.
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
        // The added 1 is a whole cycle, which leaves the sine unchanged but keeps the argument
        // from going negative for b down to −0.5.
        const float y = g * fastSine(kTwoPi * ((1.0f + p) + (2.0f * b)));
        buffer[i] = Combine::apply(b, y);
        phase += increment;
    }
    osc.phase = phase;
}

template <class Combine>
void renderAux(const Oscillator& osc, float* buffer, int32_t count, const StereoFrame* bus) noexcept {
    const float g = osc.gain;
    // A missing bus still has to act as a silent signal: Replace clears the buffer, and MultiplyBy
    // brings finite samples to zero, instead of letting the earlier sum through.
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
    // 64 is the centre of both parameters. Transpose 76 with detune 96 gives 12 + 32/128 = 12.25
    // semitones.
    relativePitch = (params[kOscTranspose] - 64.0f) + (params[kOscDetune] - 64.0f) * kParamScale;
    const float c = params[kOscColor] * kParamScale;
    colorPhase = valueToPhase(c);
    // The colour parameter also serves the noise filter: 32 gives c = 0.25 and damping 0.5, while
    // 128 gives damping 0, where only the band-pass term is left in the output.
    noiseDamping = 1.0f - std::sqrt(c);
    gain = params[kOscGain] * kParamScale;
    // Must come after relativePitch is assigned, because both the noise frequency and the
    // increment are computed from it.
    updatePitch(tables);
}

// A pitch sum of 60 makes the exponent 0, so the increment is the table's pitchScale rounded; 72
// doubles it.
void Oscillator::updatePitch(const SampleRateTables& tables) noexcept {
    // The noise filter follows the oscillator's own transpose and detune, not the note.
    noiseFrequency = expCurve10((relativePitch + 64.0f) * kParamScale) * tables.rateScale;
    // Increments of 2^31 or more (and anything not finite) stop at half a
    // cycle per sample, as a saturating signed conversion would.
    const float scaled = pow2(((basePitch + relativePitch) - 60.0f) * kOneTwelfth) * tables.pitchScale;
    // The test is written so that NaN fails it and takes the half-cycle branch; the largest float
    // below the limit, 2147483520, still fits a 32-bit long in lrint.
    increment = scaled < kIncrementLimit ? static_cast<uint32_t>(std::lrint(scaled)) : kHalfCycle;
}

void Oscillator::render(float* buffer, int32_t count, const StereoFrame* aux1,
                        const StereoFrame* aux2) noexcept {
    if (count <= 0) return;
    const bool ring = (ringFlag & 1) != 0;
    const bool pointSampled = this->pointSampled();
    // The mask maps every integer to one of the eight modes: 9 renders as TriSaw, −1 as Aux2.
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
            // Without ring modulation the result replaces the buffer, since its old content was
            // the modulator and adding would leave that audible.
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
