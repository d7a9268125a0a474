#pragma once
// The speech block of a song: the texts channel 15 sings, as a 32-bit text
// count, that many 32-bit offsets from the start of the block and the
// zero-terminated texts. Controller 4 of channel 15 chooses a text by its
// number. A block is read in place: the table points into it.

#include <cstdint>
#include <string>
#include <vector>

#include "synth/engine/engine_types.h"

namespace ml {

constexpr uint32_t kSpeechSizeLimit = 8192;  // blocks of this size or more are not used

// The one-space text every entry points to when a song has no usable speech block.
extern const char kDefaultSpeechText[];

// Why a speech block was rejected, and the offset in the block it refers to.
struct SpeechBlockError {
    std::string message;
    uint32_t offset = 0;
};

// Fills `texts` from the `size` bytes at `block`: texts 0..count-1 point into
// the block, the entries after them are null. An empty block, or one of
// kSpeechSizeLimit bytes or more, is not used: every entry is then
// kDefaultSpeechText and `used` is false. Fails when the count is above
// kSpeechTextCount or an offset or a text lies outside the block.
bool readSpeechBlock(const uint8_t* block, uint32_t size, SpeechTextTable& texts, bool& used,
                     SpeechBlockError& error);

// The block for `texts`, as readSpeechBlock reads it back.
std::vector<uint8_t> buildSpeechBlock(const std::vector<std::string>& texts);

}  // namespace ml
