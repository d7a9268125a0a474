#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The resonant filter of voices and of the distortion's filter modes. One
// record carries two structures selected by the mode: a state-variable filter
// (low-pass, band-pass, high-pass, notch, peak) and a four-stage ladder with a
// soft clip in its last stage. Both run two passes per sample on the same
// input sample.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

// The ladder's soft clip e − e³/6 peaks at ±√2 and falls back to zero at
// ±√6; beyond that it flips sign and grows as a cube, which through the
// feedback makes the ladder states run away to infinity on loud inputs.
// Holding the last stage at ±√6 before the clip keeps every value the clip
// normally sees unchanged and bounds the clipped output by 0.9428. An
// overload that pins the stage there folds the output towards zero,
// continuing the curve from √6. The filter and its lanes share both values.
constexpr float kLadderSixth = 0.1666666716337204f;  // 1/6 as a 32-bit float
constexpr float kLadderClipLimit = 2.4494898f;       // √6

enum class FilterMode : int32_t {
    Bypass = 0,
    LowPass = 1,
    BandPass = 2,
    HighPass = 3,
    Notch = 4,
    Peak = 5,
    LadderLowPass = 6,
    LadderHighPass = 7,
};

struct Filter {
    int32_t mode;         // rounded filterMode; rendering uses mode & 7
    float frequency;      // state-variable f
    float damping;        // state-variable q = 1 − resonance
    float stageFactor;    // ladder K, weight of a stage's own previous value
    float stageGain;      // ladder p, weight of the stage inputs
    float feedback;       // ladder resonance feedback r
    float low;            // state-variable low-pass state L
    float band;           // state-variable band-pass state B
    float previousInput;  // ladder: input sample of the previous pass
    float stage[4];       // ladder stage outputs b, c, d, e (e is the low-pass)
    int32_t stride;       // samples between consecutive inputs: 1 mono, 2 one side of a StereoFrame block

    // Clears the states and sets the stride to 1; mode and coefficients stay.
    void init() noexcept;

    // The mode set() takes from params.
    static int32_t modeFrom(const float* params) noexcept;
    // params: filterMode, filterCutoff, filterResonance, each 0..128.
    // Computes the coefficients of the structure the mode renders with.
    void set(const float* params, const SampleRateTables& tables) noexcept;

    // Filters count (≥ 1) samples. input and output may be the same buffer;
    // both advance by the stride.
    void render(const float* input, float* output, int32_t count) noexcept;
};
static_assert(std::is_trivial_v<Filter>);

// left over the left sides and right over the right sides of count (≥ 1)
// interleaved frames, in place: the same samples and states as each filter's
// render with stride 2, in one loop. Both must have the same mode & 7.
void renderFilterPair(Filter& left, Filter& right, StereoFrame* frames, int32_t count) noexcept;

}  // namespace ml
