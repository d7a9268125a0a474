#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Stereo low shelf at 150 Hz of a channel strip: a biquad with shelf slope 1
// in direct form I that raises the bass by up to about 12 dB and leaves the
// treble alone.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

struct BassBoost {
    int32_t enabled;  // amount rounded; 0 = off
    float a1;         // feedback for y[n-1], normalised
    float a2;         // feedback for y[n-2], normalised
    float b0;         // feed-forward for x[n]
    float b1;         // feed-forward for x[n-1]
    float b2;         // feed-forward for x[n-2]
    float x1[2];      // previous input (with the denormal guard), left and right
    float x2[2];      // input before that
    float y1[2];      // previous output
    float y2[2];      // output before that

    // Nothing to do: the record starts zeroed with its owner, and the filter
    // state is never cleared afterwards.
    void init() noexcept;
    // amount: parameter units 0..128, 0 dB at 0 up to a 0 Hz gain of
    // 2^(amount/64). An amount that rounds to 0 switches the unit off and
    // keeps the previous coefficients, so switching on again continues from
    // the frozen state.
    void set(float amount, const SampleRateTables& tables) noexcept;
    // Filters frames StereoFrames in place; does nothing while off.
    void render(StereoFrame* buffer, int32_t frames) noexcept;
};
static_assert(std::is_trivial_v<BassBoost>);
static_assert(sizeof(BassBoost) == 14 * 4);

}  // namespace ml
