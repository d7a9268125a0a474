#include "synth/engine/global_bus.h"

namespace ml {

namespace {

constexpr int32_t kMasterLowCut = 11;
constexpr int32_t kMasterHighCut = 12;
constexpr int32_t kReverbParams = 0;
constexpr int32_t kDelayParams = 4;
constexpr int32_t kCompressorParams = 13;

// The song only holds bytes up to 127. Larger bytes from a file are held at
// 127, so the high-cut coefficient never exceeds 1 (127 switches it off) and
// every unit parameter stays in the range its rings and tables are sized for.
constexpr uint8_t kGlobalByteMax = 127;

float cutCoefficient(float param) noexcept {
    const float t = (param + 1.0f) / 128.0f;
    return t * t;
}

// Low cut: the input minus a one-pole low-pass of it, using the state from
// before the sample. High cut: a one-pole low-pass of that.
void cutFilters(StereoFrame* frames, int32_t count, float a, float b, float& lowL, float& lowR, float& highL,
                float& highR) noexcept {
    float l0 = lowL, l1 = lowR, h0 = highL, h1 = highR;
    for (int32_t i = 0; i < count; ++i) {
        const float xL = frames[i].left;
        const float yL = xL - l0;
        l0 = l0 + a * (xL - l0);
        h0 = h0 + b * (yL - h0);
        frames[i].left = h0;
        const float xR = frames[i].right;
        const float yR = xR - l1;
        l1 = l1 + a * (xR - l1);
        h1 = h1 + b * (yR - h1);
        frames[i].right = h1;
    }
    lowL = l0;
    lowR = l1;
    highL = h0;
    highR = h1;
}

// High cut switched off (b exactly 1): its state is left as it was.
void lowCutOnly(StereoFrame* frames, int32_t count, float a, float& lowL, float& lowR) noexcept {
    float l0 = lowL, l1 = lowR;
    for (int32_t i = 0; i < count; ++i) {
        const float xL = frames[i].left;
        frames[i].left = xL - l0;
        l0 = l0 + a * (xL - l0);
        const float xR = frames[i].right;
        frames[i].right = xR - l1;
        l1 = l1 + a * (xR - l1);
    }
    lowL = l0;
    lowR = l1;
}

}  // namespace

void GlobalBus::set(const uint8_t* globals, const SampleRateTables& tables) noexcept {
    for (int32_t i = 0; i < kGlobalParamCount; ++i) {
        const uint8_t byte = globals[i] > kGlobalByteMax ? kGlobalByteMax : globals[i];
        params[i] = static_cast<float>(byte);
    }
    reverb.set(params + kReverbParams, tables);
    delay.set(params + kDelayParams, tables);
    compressor.set(params + kCompressorParams);
    lowCutCoefficient = cutCoefficient(params[kMasterLowCut]);
    highCutCoefficient = cutCoefficient(params[kMasterHighCut]);
}

void GlobalBus::render(StereoFrame* master, const float* reverbSend, const float* delaySend,
                       StereoFrame* compressorLevels, const SampleRateTables& tables, int32_t count) noexcept {
    reverb.render(reverbSend, master, count);
    delay.renderSend(delaySend, master, count);
    dcFilter.renderStereo(master, master, count, tables);
    if (highCutCoefficient == 1.0f) {
        lowCutOnly(master, count, lowCutCoefficient, lowCutLeft, lowCutRight);
    } else {
        cutFilters(master, count, lowCutCoefficient, highCutCoefficient, lowCutLeft, lowCutRight, highCutLeft,
                   highCutRight);
    }
    compressor.render(master, count, compressorLevels);
}

}  // namespace ml
