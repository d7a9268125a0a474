#include "synth/units/envelope.h"

#include "synth/core/synth_math.h"

namespace ml {

namespace {

constexpr float kAttackSlope = -0.09375f;   // 12 halvings of the step over 0..128
constexpr float kSustainSlope = 0.0019375f; // exactly 0.0019374999683350325f

}  // namespace

void Envelope::init() noexcept { stage = EnvelopeStage::Off; }

void Envelope::set(const float* params) noexcept {
    attackStep = pow2(params[0] * kAttackSlope + 7.0f);
    decayFactor = 1.0f - expCurve11(1.0f - params[1] * kParamScale);
    sustainLevel = params[2];
    sustainFactor = pow2((params[3] - 64.0f) * kSustainSlope);
    releaseFactor = 1.0f - expCurve11(1.0f - params[4] * kParamScale);
    gain = params[5] * kParamScale;
}

void Envelope::advance(int32_t gate) noexcept {
    // Returns true when the level was floored (the envelope is then Off).
    auto floorTest = [this]() noexcept {
        if (level <= kEnvelopeFloorLevel) {
            level = 0.0f;
            stage = EnvelopeStage::Off;
            return true;
        }
        return false;
    };

    // A held gate in Off or Release, or a released gate in Attack, Decay or
    // Sustain, changes the stage and lets the new stage's handler run in the
    // same block: a gate that comes back attacks at once, and a released key
    // takes its first release step at once.
    if (gate != 0) {
        if (stage == EnvelopeStage::Off || stage == EnvelopeStage::Release) {
            stage = EnvelopeStage::Attack;
        }
    } else if (stage == EnvelopeStage::Attack || stage == EnvelopeStage::Decay ||
               stage == EnvelopeStage::Sustain) {
        stage = EnvelopeStage::Release;
    }

    switch (stage) {
        case EnvelopeStage::Off:  // only reached with the gate released
            level = 0.0f;
            break;
        case EnvelopeStage::Attack:
            level = level + attackStep;
            if (level >= kEnvelopeMaxLevel) {
                level = kEnvelopeMaxLevel;
                stage = EnvelopeStage::Decay;
            }
            break;
        case EnvelopeStage::Decay:
            level = level * decayFactor;
            if (level <= sustainLevel) {
                level = sustainLevel;
                stage = EnvelopeStage::Sustain;
            } else {
                floorTest();
            }
            break;
        case EnvelopeStage::Sustain:
            level = level * sustainFactor;
            if (!floorTest() && level >= kEnvelopeMaxLevel) level = kEnvelopeMaxLevel;
            break;
        case EnvelopeStage::Release:  // only reached with the gate released
            level = level * releaseFactor;
            floorTest();
            break;
    }
    output = level * gain;
}

}  // namespace ml
