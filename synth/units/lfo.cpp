#include "synth/units/lfo.h"

#include <cmath>

#include "synth/core/synth_math.h"

namespace ml {

namespace {

constexpr uint32_t kEndPhase = 0xFFFFFFFFu;  // where a finished one-shot rests

}  // namespace

void Lfo::init(uint32_t seed) noexcept {
    phase = 0;
    previousPhase = 0;
    randomState = seed;
}

void Lfo::set(const float* params) noexcept {
    wave = roundToInt(params[0]);
    keySync = roundToInt(params[1]);
    oneShot = roundToInt(params[2]);
    // 2^20 .. 2^30: about 0.084 Hz to 86 Hz at a control rate near 344.5 Hz.
    const float rate = (expCurve10(params[3] * kParamScale) * 2147483648.0f) * 0.5f;
    increment = static_cast<uint32_t>(std::llrint(rate));
    startPhase = valueToPhase(params[4] * kParamScale);
    const int32_t polarity = roundToInt(params[5]);
    const float amount = params[6];
    if (polarity == static_cast<int32_t>(LfoPolarity::Negative)) {
        amplitude = -amount;
        offset = 0.0f;
    } else if (polarity == static_cast<int32_t>(LfoPolarity::Bipolar)) {
        amplitude = amount;
        offset = -amount * 0.5f;
    } else {
        amplitude = amount;
        offset = 0.0f;
    }
}

void Lfo::noteOn() noexcept {
    if (keySync != 0) {
        phase = startPhase;
        previousPhase = kEndPhase;  // every phase counts as a wrap: draw anew
    }
}

void Lfo::advance() noexcept {
    const uint32_t p = phase;
    float w;
    switch (static_cast<LfoWave>(static_cast<uint32_t>(wave) & 7u)) {
        case LfoWave::Triangle: {
            const uint32_t doubled = p * 2u;
            w = phaseFraction(p >= kHalfCycle ? ~doubled : doubled);
            break;
        }
        case LfoWave::Square:
            w = p < kHalfCycle ? 0.0f : phaseFraction(kEndPhase);
            break;
        case LfoWave::Sine:
            w = fastSine(phaseFraction(p) * kTwoPi) * 0.5f + 0.5f;
            break;
        case LfoWave::SampleHold:
            // A phase below the previous one means the cycle wrapped (or a
            // key-synced note-on restarted it): draw a new value.
            if (p < previousPhase) randomState = noiseStep(randomState);
            previousPhase = p;
            w = phaseFraction(randomState);
            break;
        default:  // Saw, and the unused selectors 5..7
            w = phaseFraction(p);
            break;
    }
    output = w * amplitude + offset;

    const uint32_t next = p + increment;
    phase = (next < p && oneShot != 0) ? kEndPhase : next;
}

}  // namespace ml
