#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// One-pole, one-zero high-pass that removes the constant part of a signal;
// its corner lies near 20 Hz at every sample rate. Voices use it in mono,
// channel strips and the master bus in stereo.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

struct DcFilter {
    float x1;       // previous input, left or mono
    float y1;       // previous output, left or mono
    float x1Right;  // previous input, right; unused in mono
    float y1Right;  // previous output, right; unused in mono

    void init() noexcept;
    // count ≥ 1 samples; in and out may be the same buffer. The pole is the
    // table's dcCoefficient.
    void renderMono(const float* in, float* out, int32_t count,
                    const SampleRateTables& tables) noexcept;
    // count ≥ 1 interleaved frames, each side with its own state; in and out
    // may be the same buffer.
    void renderStereo(const StereoFrame* in, StereoFrame* out, int32_t count,
                      const SampleRateTables& tables) noexcept;
};
static_assert(std::is_trivial_v<DcFilter>);
static_assert(sizeof(DcFilter) == 4 * 4);

}  // namespace ml
