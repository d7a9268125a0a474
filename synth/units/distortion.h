#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Multi-mode shaper of voices (mono) and channel strips (interleaved stereo):
// arctangent saturation, hard clip, bit crusher with an XOR bit-flipper,
// sample-rate reducer, and filter modes that run its own two filters (one per
// side in stereo use). It always works in place.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"
#include "synth/units/filter.h"

namespace ml {

// The mode in force is the rounded distMode & 15.
enum class DistortionMode : int32_t {
    Off = 0,
    ArcTan = 1,
    Clip = 2,
    BitCrush = 3,
    Decimate = 4,
    FilterLowPass = 5,
    FilterBandPass = 6,
    FilterHighPass = 7,
    FilterNotch = 8,
    FilterPeak = 9,
    FilterLadderLowPass = 10,
    FilterLadderHighPass = 11,
    // 12..15 have no filter to map to and render as Off.
};

// The bit crusher's numbers, shared by the plain loop and its lane kernel.
constexpr float kCrushUnit = 0x1p-15f;  // one 16-bit step
constexpr int32_t kCrushPeak = 32767;   // the crusher clamps to ±32767 steps before the XOR
// Any x × crush scale beyond ±32768 rounds to at least 32768 steps of the same
// sign and ends at the ±32767 clamp whatever the step is, so holding it there
// first gives the same result without the product ever overflowing.
constexpr float kCrushInputLimit = 32768.0f;
// Adding and removing 1.5 × 2^23 rounds any |t| ≤ 2^22 to the nearest integer,
// ties to even, in the default rounding mode.
constexpr float kCrushRoundMagic = 0x1.8p23f;

struct Distortion {
    int32_t mode;            // rounded distMode; mode & 15 is in force
    float drive;             // input gain g
    float level;             // output factor of ArcTan and Clip
    float bias;              // offset added after the drive in ArcTan and Clip
    float crushScale;        // input factor of BitCrush
    int32_t crushStep;       // quantiser step of BitCrush, in 16-bit units
    int32_t crushMask;       // XOR mask of BitCrush
    uint32_t holdPhase;      // Decimate phase, 2^32 per held sample
    uint32_t holdIncrement;  // Decimate advance per sample (per frame); 0 takes every sample
    float heldLeft;          // sample held by Decimate (mono, or the left side)
    float heldRight;         // right side held by Decimate
    Filter filterA;          // filter modes: mono, or the left side
    Filter filterB;          // filter modes: the right side

    // Clears the sample-and-hold state and both filters; other fields stay.
    void init() noexcept;

    // params: distMode, distDrive, distParamA, distParamB, each 0..128.
    void set(const float* params, const SampleRateTables& tables) noexcept;

    // count (≥ 1) mono samples, in place. A distortion serves either mono or
    // stereo use, never both.
    void renderMono(float* buffer, int32_t count) noexcept;

    // count (≥ 1) interleaved frames, in place; the sides never mix.
    void renderStereo(StereoFrame* frames, int32_t count) noexcept;
};
static_assert(std::is_trivial_v<Distortion>);

}  // namespace ml
