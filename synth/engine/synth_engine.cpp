#include "synth/engine/synth_engine.h"

#include <cstring>

namespace ml {

// Placeholder engine frame: renders silence in control blocks until the voices,
// channel strips and global bus are in.

bool SynthEngine::supportsSampleRate(int32_t sampleRate) noexcept { return blockLengthFor(sampleRate) != 0; }

bool SynthEngine::init(const uint8_t* patches, int32_t rate) noexcept {
    const uint32_t seed = randomSeed;
    const int32_t seedFixed = randomSeedFixed;
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    randomSeed = seed;
    randomSeedFixed = seedFixed;
    if (!tables.compute(rate)) return false;
    sampleRate = rate;
    patchMap = patches;
    return true;
}

void SynthEngine::setGlobals(const uint8_t*) noexcept {}
void SynthEngine::setSpeechTexts(const SpeechTextTable&) noexcept {}
void SynthEngine::processMessages(const uint8_t*) noexcept {}

void SynthEngine::render(float* out, int32_t count, float* rightOut, bool add) noexcept {
    while (count > 0) {
        if (readPosition == 0) {
            std::memset(masterMix, 0, sizeof(masterMix));
            readPosition = tables.blockLength;
        }
        const int32_t k = count < readPosition ? count : readPosition;
        const StereoFrame* src = masterMix + (tables.blockLength - readPosition);
        for (int32_t i = 0; i < k; ++i) {
            if (rightOut) {
                out[i] = add ? out[i] + src[i].left : src[i].left;
                rightOut[i] = add ? rightOut[i] + src[i].right : src[i].right;
            } else {
                out[2 * i] = add ? out[2 * i] + src[i].left : src[i].left;
                out[2 * i + 1] = add ? out[2 * i + 1] + src[i].right : src[i].right;
            }
        }
        out += rightOut ? k : 2 * k;
        if (rightOut) rightOut += k;
        count -= k;
        readPosition -= k;
    }
}

void SynthEngine::setMeterMode(int32_t mode) noexcept { meterMode = mode; }
void SynthEngine::getChannelLevel(int32_t, float& left, float& right) const noexcept { left = right = 0.0f; }
void SynthEngine::getMasterLevel(float& left, float& right) const noexcept { left = right = 0.0f; }
void SynthEngine::getVoiceCounts(int32_t counts[kChannelCount + 1]) const noexcept {
    for (int32_t i = 0; i <= kChannelCount; ++i) counts[i] = 0;
}
void SynthEngine::getChannelPrograms(int32_t programs[kChannelCount]) const noexcept {
    for (int32_t i = 0; i < kChannelCount; ++i) programs[i] = 0;
}
void SynthEngine::setRandomSeed(uint32_t seed) noexcept {
    randomSeed = seed;
    randomSeedFixed = 1;
}

}  // namespace ml
