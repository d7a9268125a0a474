#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Stereo delay line with one tap per side, swept by an integer triangle LFO,
// with feedback and a dry/wet mix. Serves as each channel's chorus/flanger
// (insert use, 2048-sample rings) and as the global delay (send use,
// 32768-sample rings).

#include <cstdint>
#include <type_traits>

#include "synth/core/core_types.h"

namespace ml {

constexpr int32_t kChannelDelayLength = 2048;  // ring length per side, channel chorus
constexpr int32_t kGlobalDelayLength = 32768;  // ring length per side, global delay
static_assert((kChannelDelayLength & (kChannelDelayLength - 1)) == 0);
static_assert((kGlobalDelayLength & (kGlobalDelayLength - 1)) == 0);

constexpr int32_t kModDelayParamCount = 7;  // mix, feedback, delayLeft, delayRight, rate, depth, phase

struct ModDelay {
    float* bufferLeft;     // left ring, mask + 1 floats; not owned
    float* bufferRight;    // right ring, same length; not owned
    int32_t mask;          // ring length − 1; the owner sets 2047 or 32767
    int32_t writePos;      // ring slot written by the next sample, both rings
    int32_t delayLeft;     // base delay of the left tap, samples
    int32_t delayRight;    // base delay of the right tap, samples
    uint32_t modPhase;     // LFO phase, 2^32 per cycle
    int32_t rate;          // LFO phase increment per sample
    uint32_t phaseOffset;  // added to modPhase for the right tap
    uint32_t depth;        // modulation depth, samples, 0..1023
    float feedback;        // −1 .. 1
    float dry;             // 1 − |wet|
    float wet;             // −1 .. 1; a bit pattern of zero means bypass

    // The owner stores bufferLeft, bufferRight and mask first. Clears both
    // rings, writePos and modPhase; nothing else.
    void init() noexcept;
    // Seven parameters in parameter units (mix, feedback, delayLeft,
    // delayRight, rate, depth, phase). Never touches the rings, writePos or
    // modPhase, so echoes keep sounding with the new settings.
    void set(const float* params, const SampleRateTables& tables) noexcept;
    // Channel use: processes `frames` frames in place.
    void renderInsert(StereoFrame* buffer, int32_t frames) noexcept;
    // Global use: reads the mono send bus and adds only the delayed signal
    // to `output`.
    void renderSend(const float* input, StereoFrame* output, int32_t frames) noexcept;
};
static_assert(std::is_trivial_v<ModDelay>);

}  // namespace ml
