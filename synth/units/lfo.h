#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Control-rate low-frequency oscillator of a voice. Its output is a wave
// value in [0, 1) scaled by the amount and shifted by the polarity, in
// parameter units.

#include <cstdint>
#include <type_traits>

namespace ml {

// Wave selector, used modulo 8; 5, 6 and 7 play Saw.
enum class LfoWave : int32_t {
    Saw = 0,
    Triangle = 1,
    Square = 2,
    Sine = 3,
    SampleHold = 4,
};

// Every other value plays Positive.
enum class LfoPolarity : int32_t {
    Positive = 0,  // 0 .. amount
    Negative = 1,  // −amount .. 0
    Bipolar = 2,   // −amount/2 .. amount/2
};

struct Lfo {
    float output;            // wave value × amplitude + offset; updated by every advance
    int32_t wave;            // LfoWave, used modulo 8
    int32_t keySync;         // nonzero: a note-on restarts the phase at startPhase
    int32_t oneShot;         // nonzero: hold at the end of the first cycle
    uint32_t increment;      // phase advance per control block, 2^32 per cycle
    uint32_t phase;          // 2^32 per cycle
    uint32_t startPhase;     // phase taken on a key-synced note-on
    float amplitude;         // +amount or −amount
    float offset;            // 0 or −amount/2
    uint32_t randomState;    // SampleHold generator state
    uint32_t previousPhase;  // phase seen at the previous SampleHold step

    // Restarts the phase at 0 and seeds the SampleHold generator. The first
    // random value is the seed itself, taken without a generator step. The
    // caller chooses the seed: a value that differs from run to run for
    // playback, a fixed one for repeatable renders. Other fields keep their
    // values.
    void init(uint32_t seed) noexcept;
    // params: lfoWave, lfoKeySync, lfoOneShot, lfoRate, lfoPhase,
    // lfoPolarity, lfoAmount, each 0..128. Phase, output and random state are
    // left alone.
    void set(const float* params) noexcept;
    // Restarts at startPhase when key sync is on, forcing a new SampleHold
    // value at the next advance.
    void noteOn() noexcept;
    // One control block: output from the current phase, then the phase moves on.
    void advance() noexcept;
};
static_assert(std::is_trivial_v<Lfo>);
static_assert(sizeof(Lfo) == 11 * 4);

}  // namespace ml
