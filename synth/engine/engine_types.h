#pragma once
// Sizes and types shared by the song player and the synthesizer engine.
// Standard library only.

#include <cstdint>

#include "synth/core/core_types.h"

namespace ml {

constexpr int32_t kVoiceCount = 64;     // voice slots shared by all channels
constexpr int32_t kChannelCount = 16;   // channels of the song and the engine
constexpr int32_t kSpeechChannel = 15;  // the channel the speech synthesizer shapes
constexpr int32_t kSpeechTextCount = 256;  // entries of a SpeechTextTable
constexpr int32_t kChannelControllers = 7;  // controllers 1..7 of a channel, which routes can read
constexpr int32_t kGlobalParamCount = 22;  // bytes of the globals block the master section reads

// The player's table of speech texts: zero-terminated phoneme strings, or
// null for entries the song does not provide.
struct SpeechTextTable {
    const char* texts[kSpeechTextCount];
};

}  // namespace ml
