#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Control-rate envelope of a voice: linear attack, multiplicative decay,
// sustain and release. Level and output are in parameter units (0..128).

#include <cstdint>
#include <type_traits>

namespace ml {

enum class EnvelopeStage : int32_t {
    Off = 0,
    Attack = 1,
    Decay = 2,
    Sustain = 3,
    Release = 4,
};

constexpr float kEnvelopeFloorLevel = 0x1p-13f;  // at or below this level the envelope stops
constexpr float kEnvelopeMaxLevel = 128.0f;

struct Envelope {
    float output;         // level × gain, parameter units; updated by every advance
    EnvelopeStage stage;
    float level;          // 0..128
    float attackStep;     // added to the level per control block while attacking
    float decayFactor;    // level multiplier per control block while decaying
    float sustainLevel;   // decay ends here, 0..128
    float sustainFactor;  // level multiplier per control block while sustaining
    float releaseFactor;  // level multiplier per control block while releasing
    float gain;           // output scale, 0..1

    // Stops the envelope. Level and output keep their values, so a voice that
    // is initialised again attacks from where it was unless it clears them.
    void init() noexcept;
    // params: envAttack, envDecay, envSustain, envSustainSlope, envRelease,
    // envGain, each 0..128. Stage, level and output are left alone.
    void set(const float* params) noexcept;
    // One control block; gate nonzero while the key is held.
    void advance(int32_t gate) noexcept;
};
static_assert(std::is_trivial_v<Envelope>);
static_assert(sizeof(Envelope) == 9 * 4);

}  // namespace ml
