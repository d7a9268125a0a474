#include "synth/engine/voice.h"

#include <cmath>

#include "synth/engine/patch.h"
#include "synth/units/synth_math.h"

namespace ml {

void Voice::init(const uint32_t[2]) noexcept {}

void Voice::set(const float* p, const SampleRateTables&) noexcept {
    transpose = p[kVoiceTranspose] - 64.0f;
    filterRouting = static_cast<int32_t>(std::lrint(p[kFilterRouting]));
    retriggerMode = static_cast<int32_t>(std::lrint(p[kRetriggerMode]));
    const float position = p[kVoicePan] / 128.0f;
    panLeft = std::sqrt(1.0f - position);
    panRight = std::sqrt(position);
    const float d = p[kFilterBalance] - 64.0f;
    if (std::lrint(d) < 0) {
        filter1Weight = 1.0f;
        filter2Weight = 1.0f + d / 64.0f;
    } else {
        filter1Weight = 1.0f - d / 64.0f;
        filter2Weight = 1.0f;
    }
}

void Voice::noteOn(int32_t noteNumber, int32_t noteVelocity) noexcept {
    note = noteNumber;
    velocity = static_cast<float>(noteVelocity);
    gate = 1;
    if (retriggerMode == 2) gain = 0.0f;
}

void Voice::release() noexcept { gate = 0; }

void Voice::advance(const SampleRateTables& tables) noexcept {
    const float target = envelopeOutput(0) / 128.0f;
    gainStep = (target - gain) * tables.blockLengthInverse;
}

void Voice::render(const VoiceBuffers& buffers, int32_t count) noexcept {
    float* a = buffers.a;
    for (int32_t i = 0; i < count; ++i) a[i] = 0.0f;

    // 8. Amplitude ramp and pan. Every voice adds the guard offset even when
    // silent, which keeps the channel's recursive filters out of denormals.
    float g = gain;
    const float step = gainStep;
    const float left = panLeft;
    const float right = panRight;
    StereoFrame* mix = buffers.channelMix;
    for (int32_t i = 0; i < count; ++i) {
        const float s = a[i] * g;
        g = g + step;
        mix[i].left += s * left + kDenormalGuard;
        mix[i].right += s * right + kDenormalGuard;
    }
    gain = g;
}

float Voice::envelopeOutput(int32_t) const noexcept { return 0.0f; }
float Voice::lfoOutput(int32_t) const noexcept { return 0.0f; }
bool Voice::finished() const noexcept { return false; }

}  // namespace ml
