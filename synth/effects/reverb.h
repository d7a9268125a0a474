#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The engine's global reverberator. Each side: four parallel combs with a
// one-pole low-pass in each loop, two allpasses in series, a one-pole
// high-pass. Both sides share coefficients and input; their line lengths
// differ slightly, which decorrelates them. It only adds to the master mix.

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

constexpr int32_t kReverbParamCount = 4;  // time, brightness, lowCut, inputGain

// Line lengths in samples, fixed at every sample rate.
constexpr int32_t kCombLeft0 = 1309, kCombLeft1 = 1635, kCombLeft2 = 1811, kCombLeft3 = 1926;
constexpr int32_t kAllpassLeft0 = 220, kAllpassLeft1 = 74;
constexpr int32_t kCombRight0 = 1327, kCombRight1 = 1631, kCombRight2 = 1833, kCombRight3 = 1901;
constexpr int32_t kAllpassRight0 = 205, kAllpassRight1 = 77;

struct Reverb {
    float combGain[4];     // feedback gains of combs 0..3, both sides
    float allpassGain[2];  // gains of allpasses 0..1, both sides
    float inputGain;
    float damp;            // low-pass coefficient inside each comb loop
    float lowCutCoef;      // coefficient of the output high-pass
    // Everything from here on is state, cleared by clearState.
    int32_t posLeft[6];    // left combs 0..3, then allpasses 0..1
    int32_t posRight[6];
    float combStateLeft[4];
    float combStateRight[4];
    float hpStateLeft;
    float hpStateRight;
    float combLineLeft0[kCombLeft0];
    float combLineLeft1[kCombLeft1];
    float combLineLeft2[kCombLeft2];
    float combLineLeft3[kCombLeft3];
    float allpassLineLeft0[kAllpassLeft0];
    float allpassLineLeft1[kAllpassLeft1];
    float combLineRight0[kCombRight0];
    float combLineRight1[kCombRight1];
    float combLineRight2[kCombRight2];
    float combLineRight3[kCombRight3];
    float allpassLineRight0[kAllpassRight0];
    float allpassLineRight1[kAllpassRight1];

    // Zeroes the whole record, coefficients included: silent until set.
    void init() noexcept;
    // Zeroes positions, filter states and lines; the coefficients stay.
    void clearState() noexcept;
    // Four parameters in parameter units. Never clears state: a tail goes on
    // with the new coefficients.
    void set(const float* params, const SampleRateTables& tables) noexcept;
    // Adds the reverberation of the mono send bus `input` to `output`. A
    // block in which any of its arithmetic underflowed drops the whole tail
    // afterwards, so the next block starts from silent lines.
    void render(const float* input, StereoFrame* output, int32_t frames) noexcept;
};
static_assert(std::is_trivial_v<Reverb>);
static_assert(std::is_standard_layout_v<Reverb>);

}  // namespace ml
