#include "synth/speech/speech_synth.h"

#include <numbers>

#include "synth/speech/phoneme_table.h"
#include "synth/units/synth_math.h"

namespace ml {

namespace {

constexpr char kEmptyText[] = "";  // stands in for an absent text: endless silence
constexpr uint32_t kMaxControllerValue = 127;
constexpr uint32_t kLastTextSelector = kSelectableTexts - 1;
constexpr uint32_t kSpeedSelectorBase = kSelectableTexts;

}  // namespace

void SpeechSynth::setSampleRate(int32_t rate) noexcept {
    sampleRate = rate;
    twoPiOverRate = static_cast<float>(2.0 * std::numbers::pi / static_cast<double>(rate));
    minusPiOverRate = static_cast<float>(-std::numbers::pi / static_cast<double>(rate));
}

void SpeechSynth::init() noexcept {
    (void)speechTable();
    // The reset builds both coefficient sets before the formant scale is set,
    // so they start from a scale of 0; the first spoken block glides from them.
    reset();
    formantScale = 1.0f;
    blocksPerStep = kDefaultBlocksPerStep;
    textStart = textPos = texts[0] != nullptr ? texts[0] : kEmptyText;
    prevExcitation = 0.0f;
    outputCoefs = makeResonator(12000.0f, 4000.0f, 2.0f, twoPiOverRate, minusPiOverRate);
}

void SpeechSynth::reset() noexcept {
    interpolateFrames(kSilenceFrame, kSilenceFrame, 0.0f, current);
    target = current;
    prevFrame = curFrame = kSilenceFrame;
    segment = kPhonemeSlotCount;
}

void SpeechSynth::setTexts(const char* const* table) noexcept {
    for (int32_t i = 0; i < kSpeechTextSlots; ++i) texts[i] = table[i];
    textStart = textPos = texts[0];
}

void SpeechSynth::control(int32_t number, uint32_t value) noexcept {
    if (value > kMaxControllerValue) value = kMaxControllerValue;
    if (number == 4) {
        if (value <= kLastTextSelector) {
            reset();
            textStart = textPos = texts[value] != nullptr ? texts[value] : kEmptyText;
        } else {
            // Value 63 would mean 0 blocks per step; it plays at the fastest speed.
            const int32_t steps = static_cast<int32_t>(value - kSpeedSelectorBase);
            blocksPerStep = steps < 1 ? 1 : steps;
        }
    } else if (number == 5) {
        formantScale = pow2(static_cast<float>(static_cast<int32_t>(value) - 64) * 0.0078125f);
    }
}

}  // namespace ml
