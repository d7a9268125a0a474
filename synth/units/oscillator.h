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
#include "synth/core/synth_math.h"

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

    // The mode set() takes from params.
    static int32_t modeFrom(const float* params) noexcept;
    // Converts kOscParamCount floats (0..128, in OscillatorParam order), then
    // updatePitch().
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

    // Below 512 the increment has no 23-bit fraction: d is 0, and the
    // band-limited means below would divide by it. TriSaw and Pulse then
    // take the ideal wave's value at each sample's phase instead.
    bool pointSampled() const noexcept { return (increment >> 9) == 0; }
};
static_assert(std::is_trivial_v<Oscillator>);

// The band-limited modes. Each TriSaw or Pulse sample is the exact mean of
// the ideal wave over the phase interval [p − d, p] that leads up to it: p
// the sample's phase, d the increment, c the colour, all as fractions of a
// cycle (the top 23 bits), g the gain, u = p − c.
//
// The ideal TriSaw rises from −g at 0 to +g at c and falls back to −g at 1:
// on either piece its value at phase x is g + 2S(x − c), with the slope
// S = A = g / c on the rising piece and S = B = −g / (1 − c) on the falling
// one. Within one piece the mean is the value at the interval's midpoint,
// g + S(2u − d). An interval that crosses a corner is cut there, and each
// part integrates to g·len + S[(x − c)²] over its ends; the whole rising
// piece integrates to 0, the whole falling piece as well, and
// B(1 − c)² − Ac² = −g. Over the peak (rising, c, falling) that gives
// g + (u²B − (u − d)²A) / d; over the wrap into the rising piece (falling,
// 1 → 0, rising) g − ((1 + u − d)²B − u²A + g) / d; over the wrap and the
// whole rising piece (falling, 1 → 0, rising, c, falling)
// g − (B(1 − d)(2u + 1 − d) + g) / d, and over the peak and the whole
// falling piece (rising, c, falling, 1 → 0, rising) the same with A.
//
// The ideal Pulse is +g below c and −g from c on: within a piece its mean
// is ±g; across the wrap into the high part 2p·g/d − g; across the edge at
// c g + 2(c − p)·g/d; across the wrap and the whole high part
// 2c·g/d − g (rampOut); across the edge and the whole low part
// g + (2c − 2)·g/d (rampIn).
//
// Which interval a sample has follows from three comparisons of 32-bit
// phases (P the sample's, I the increment, C the colour phase; modulo 2^32):
//   thisRising      P < C      the sample lies in the rising (high) piece
//   previousRising  P − I < C  so did the previous sample
//   wrapped         P < I      the phase wrapped between the two
// The plain oscillator and its lane kernel pick their formula by these three.
enum CrossingBits : uint32_t { kThisRising = 1, kWrapped = 2, kPreviousRising = 4 };
enum class Crossing : uint32_t {
    WithinFalling = 0,
    WithinRising = kPreviousRising | kThisRising,
    WrapAndWholeRise = kWrapped,                   // falling, wrap, the whole rising piece, falling
    WrapIntoRise = kWrapped | kThisRising,         // falling, wrap, rising
    OverPeak = kPreviousRising,                    // rising, the peak at c, falling
    PeakAndWholeFall = kPreviousRising | kWrapped | kThisRising,  // rising, peak, the whole falling piece, wrap, rising
    // These two would take more than a cycle per sample; they stand with
    // the piece the sample lies in.
    FallingAcrossAll = kPreviousRising | kWrapped,
    RisingAcrossAll = kThisRising,
};

inline uint32_t crossingBits(uint32_t phase, uint32_t increment, uint32_t colorPhase) noexcept {
    return ((phase - increment) < colorPhase ? kPreviousRising : 0u) | (phase < increment ? kWrapped : 0u) |
           (phase < colorPhase ? kThisRising : 0u);
}

// The TriSaw means by interval, for one float or a vector of them; the
// divisions are done once per render call.
//
// The vector forms are always inlined: the baseline and the AVX2 lane sources
// both instantiate them for the same vector type, with different calling
// conventions (a 32-byte vector in memory or in a register) and different
// code. An out-of-line copy (an unoptimised build) would be merged by the
// linker into one, and the other source would call it with the wrong
// convention.
struct TriSawMeans {
    float g, c, d;
    float riseSlope;  // A; 0 with a colour below one 23-bit step, where the rising piece is (nearly) empty
    float fallSlope;  // B
    float inverseD;
    float riseRest, fallRest;  // A(1 − d), B(1 − d)

    static TriSawMeans of(const Oscillator& osc) noexcept;
    template <class V>
    [[gnu::always_inline]] V withinFalling(V u) const noexcept { return g + fallSlope * ((2.0f * u) - d); }
    template <class V>
    [[gnu::always_inline]] V withinRising(V u) const noexcept { return g + riseSlope * ((2.0f * u) - d); }
    template <class V>
    [[gnu::always_inline]] V wrapAndWholeRise(V u) const noexcept { return g - ((fallRest * (((2.0f * u) + 1.0f) - d)) + g) * inverseD; }
    template <class V>
    [[gnu::always_inline]] V wrapIntoRise(V u) const noexcept {
        const V t = (1.0f + u) - d;
        return g - ((((t * t) * fallSlope) - ((u * u) * riseSlope)) + g) * inverseD;
    }
    template <class V>
    [[gnu::always_inline]] V overPeak(V u) const noexcept {
        const V t = u - d;
        return g + (((u * u) * fallSlope) - ((t * t) * riseSlope)) * inverseD;
    }
    template <class V>
    [[gnu::always_inline]] V peakAndWholeFall(V u) const noexcept { return g - ((riseRest * (((2.0f * u) + 1.0f) - d)) + g) * inverseD; }
};

// The Pulse means by interval (p the sample's phase fraction).
struct PulseMeans {
    float g, c, gOverD;
    float rampIn;   // the edge and the whole low piece
    float rampOut;  // the wrap and the whole high piece

    static PulseMeans of(const Oscillator& osc) noexcept;
    template <class V>
    [[gnu::always_inline]] V wrapIntoHigh(V p) const noexcept { return ((2.0f * p) * gOverD) - g; }
    template <class V>
    [[gnu::always_inline]] V overEdge(V p) const noexcept { return g + (2.0f * (c - p)) * gOverD; }
};

inline TriSawMeans TriSawMeans::of(const Oscillator& osc) noexcept {
    TriSawMeans m;
    m.g = osc.gain;
    m.c = phaseFraction(osc.colorPhase);
    m.d = phaseFraction(osc.increment);
    m.riseSlope = m.c == 0.0f ? 0.0f : m.g / m.c;
    m.fallSlope = (-m.g) / (1.0f - m.c);
    m.inverseD = 1.0f / m.d;
    m.riseRest = m.riseSlope * (1.0f - m.d);
    m.fallRest = m.fallSlope * (1.0f - m.d);
    return m;
}

inline PulseMeans PulseMeans::of(const Oscillator& osc) noexcept {
    PulseMeans m;
    m.g = osc.gain;
    m.c = phaseFraction(osc.colorPhase);
    m.gOverD = m.g / phaseFraction(osc.increment);
    const float twoC = 2.0f * m.c;
    m.rampIn = m.g + (twoC - 2.0f) * m.gOverD;
    m.rampOut = (twoC * m.gOverD) - m.g;
    return m;
}

}  // namespace ml
