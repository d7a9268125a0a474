#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The engine's message format and the buffer that carries it: channel
// messages with running status, ended by kMessageEnd. The sequencer hands the
// engine one buffer per step, the live instrument one per run of messages at
// a frame.

#include <cstdint>
#include <type_traits>

namespace ml {

constexpr uint32_t kMessageBufferSize = 4096;  // bytes, the end mark included
constexpr uint8_t kMessageEnd = 0xFD;
constexpr uint8_t kSystemReset = 0xFF;         // the engine starts again as after init
constexpr uint32_t kLongestMessage = 3;        // bytes, status included

// Controller numbers the engine acts on itself, beside controllers 1..7.
constexpr uint8_t kAllSoundOff = 120;          // voices of the channel stop at once
constexpr uint8_t kFirstAllNotesOff = 123;     // 123..127: every gate of the channel closes
constexpr uint8_t kLastAllNotesOff = 127;

struct MessageBuffer {
    uint8_t bytes[kMessageBufferSize];
    uint32_t length;      // bytes written, the end mark included once finished
    uint32_t lastStatus;  // last status byte written; kNoStatus at the start of a buffer
    bool overflowed;      // a message was dropped because it did not fit

    static constexpr uint32_t kNoStatus = 0x100;

    void begin() noexcept {
        length = 0;
        lastStatus = kNoStatus;
        overflowed = false;
    }

    // Writes the status byte only when it differs from the last one written.
    // A message that would leave no room for the end mark is dropped whole and
    // marks the buffer overflowed, so the buffer always stays well-formed.
    void write(uint8_t status, uint8_t first) noexcept { put(status, first, 0, 1); }
    void write(uint8_t status, uint8_t first, uint8_t second) noexcept { put(status, first, second, 2); }

    void finish() noexcept { bytes[length++] = kMessageEnd; }

private:
    void put(uint8_t status, uint8_t first, uint8_t second, uint32_t dataBytes) noexcept {
        const bool withStatus = status != lastStatus;
        const uint32_t needed = (withStatus ? 1u : 0u) + dataBytes;
        if (overflowed || length + needed + 1 > kMessageBufferSize) {
            overflowed = true;
            return;
        }
        if (withStatus) {
            bytes[length++] = status;
            lastStatus = status;
        }
        bytes[length++] = first;
        if (dataBytes == 2) bytes[length++] = second;
    }
};
static_assert(std::is_trivial_v<MessageBuffer>);

}  // namespace ml
