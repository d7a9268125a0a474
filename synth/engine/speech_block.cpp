/*
 * Checks a block of speech texts and builds one in the same layout. Reading tests the count, then
 * the offset table, then each text, so every read stays inside the bytes already checked. The
 * resulting table points into the caller's block, which must therefore outlive it.
 */
#include "synth/engine/speech_block.h"

#include <cstring>

#include "synth/core/little_endian.h"

namespace ml {

const char kDefaultSpeechText[] = " ";

bool readSpeechBlock(const uint8_t* block, uint32_t size, SpeechTextTable& texts, bool& used,
                     SpeechBlockError& error) {
    // A rejected block leaves the entries before the faulty text pointing into the block and the
    // others on the default.
    for (const char*& text : texts.texts) text = kDefaultSpeechText;
    used = size != 0 && size < kSpeechSizeLimit;
    if (!used) return true;
    auto fail = [&error](std::string message, uint32_t offset) {
        error.message = std::move(message);
        error.offset = offset;
        return false;
    };
    if (size < 4) {
        return fail("the speech block of " + std::to_string(size) + " bytes cannot hold its 4-byte text count", 0);
    }
    const uint32_t textCount = readLe32(block);
    if (textCount > kSpeechTextCount) {
        return fail("the speech block holds " + std::to_string(textCount) + " texts; at most " +
                        std::to_string(kSpeechTextCount) + " are allowed",
                    0);
    }
    // Two texts need 4 + 2 * 4 = 12 bytes, so a block of 11 is refused.
    if (4 + uint64_t{textCount} * 4 > size) {
        return fail("the speech block of " + std::to_string(size) + " bytes cannot hold the offsets of its " +
                        std::to_string(textCount) + " texts",
                    0);
    }
    for (uint32_t i = 0; i < textCount; ++i) {
        const uint32_t textOffset = readLe32(block + 4 + 4 * i);
        // The offset test comes first: without it, size - textOffset could wrap around and the
        // search would run past the block.
        if (textOffset >= size || std::memchr(block + textOffset, 0, size - textOffset) == nullptr) {
            return fail("speech text " + std::to_string(i) + " at block offset " + std::to_string(textOffset) +
                            " does not end with a zero byte inside the " + std::to_string(size) +
                            "-byte speech block",
                        4 + 4 * i);
        }
        texts.texts[i] = reinterpret_cast<const char*>(block + textOffset);
    }
    for (uint32_t i = textCount; i < static_cast<uint32_t>(kSpeechTextCount); ++i) texts.texts[i] = nullptr;
    return true;
}

std::vector<uint8_t> buildSpeechBlock(const std::vector<std::string>& texts) {
    std::vector<uint8_t> block;
    appendLe32(block, static_cast<uint32_t>(texts.size()));
    // The first text follows the table: for "ab" and "c" the offsets are 12 and 12 + 2 + 1 = 15.
    uint32_t offset = 4 + 4 * static_cast<uint32_t>(texts.size());
    for (const std::string& t : texts) {
        appendLe32(block, offset);
        offset += static_cast<uint32_t>(t.size()) + 1;
    }
    for (const std::string& t : texts) {
        block.insert(block.end(), t.begin(), t.end());
        block.push_back(0);
    }
    return block;
}

}  // namespace ml
