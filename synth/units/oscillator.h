#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// One of a voice's three oscillators. Every control block the voice clears its
// mono buffer and lets oscillators 1, 2 and 3, in that order, work on it: each
// adds its signal, multiplies the buffer by it (ring modulation) or, in the
// phase-modulation and aux modes, replaces the buffer. The fixed order is what
// lets oscillator 2 modulate oscillator 1, and oscillator 3 the sum of both.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

// The mode in force is the rounded oscMode modulo 8 (its low three bits).
enum class OscillatorMode : int32_t {
    Off = 0,       // buffer untouched, phase stands still
    TriSaw = 1,    // rise from −gain at phase 0 to +gain at the colour, fall back; band-limited
    Pulse = 2,     // +gain below the colour, −gain from it; band-limited
    Sine = 3,      // polynomial sine of the phase
    Noise = 4,     // white noise through a state-variable filter; phase stands still
    PhaseMod = 5,  // sine of (phase + 2 × buffer sample), replaces the buffer
    Aux1 = 6,      // (left + right) of aux bus 1 × gain × 0.6, replaces the buffer
    Aux2 = 7,      // same from aux bus 2
};

// Indices of the six parameter floats (0..128) that set() reads.
enum OscillatorParam : int32_t {
    kOscMode = 0,
    kOscRingMod = 1,
    kOscTranspose = 2,
    kOscDetune = 3,
    kOscColor = 4,
    kOscGain = 5,
    kOscParamCount = 6,
};

// Noise seeds by the oscillator's position 0..2 in its voice.
constexpr uint32_t kOscillatorNoiseSeeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

struct Oscillator {
    int32_t mode;            // rounded oscMode; only the low three bits count
    int32_t ringFlag;        // rounded oscRingMod; odd values multiply the buffer
    uint32_t phase;          // phase of the next sample, 2^32 per cycle
    uint32_t increment;      // phase advance per sample, at most 2^31
    uint32_t colorPhase;     // peak position (TriSaw) or width (Pulse), 2^32 per cycle
    float noiseFrequency;    // noise filter frequency coefficient
    float noiseDamping;      // noise filter damping, 1 − √(oscColor / 128)
    uint32_t noiseSeed;      // noise generator state
    float gain;              // output level, oscGain / 128
    float noiseLow;          // noise filter low-pass state
    float noiseBand;         // noise filter band-pass state
    float basePitch;         // note plus voice transpose, semitones; written by the voice
    float relativePitch;     // transpose plus detune, semitones

    // Restarts the phase at 0, clears the noise filter and restarts the noise
    // generator from the seed of `position`, which the caller keeps in 0..2.
    // Other fields keep their values.
    void init(int32_t position) noexcept;

    // Converts kOscParamCount floats (0..128, in OscillatorParam order), then
    // updatePitch().
    // The mode set() takes from params.
    static int32_t modeFrom(const float* params) noexcept;
    void set(const float* params, const SampleRateTables& tables) noexcept;

    // Recomputes the noise frequency and the increment from the base and
    // relative pitch. The voice calls it after writing basePitch on a note-on.
    void updatePitch(const SampleRateTables& tables) noexcept;

    // Combines `count` samples into buffer[0..count−1] and advances the state;
    // count 0 does nothing. aux1 and aux2 are the engine's aux buses (at least
    // `count` frames each); they are read only in the Aux1 and Aux2 modes, and
    // a null bus reads as silence.
    void render(float* buffer, int32_t count, const StereoFrame* aux1,
                const StereoFrame* aux2) noexcept;
};
static_assert(std::is_trivial_v<Oscillator>);

}  // namespace ml
