#pragma once
// The song image: one contiguous little-endian byte image holding the timing
// header, the tempo events, the planar event lists of 16 channels and the
// globals, patch and speech blocks. The reader locates every piece in place;
// nothing is copied, so the image must outlive the view.
//
// Images may come from files, so the reader checks every count, offset and
// size against the image's length and reports what is wrong and where.

#include <cstddef>
#include <cstdint>
#include <string>

#include "synth/engine/engine_types.h"
#include "synth/engine/speech_block.h"

namespace ml {

// Larger images are rejected before anything is read: a real song is a few
// hundred kilobytes, and the reader's own limits (1 MiB of patches, 16 KiB of
// globals) leave the rest for event lists no song comes near.
constexpr uint64_t kMaxSongImageSize = 16u << 20;  // 16 MiB
constexpr uint32_t kMaxGlobalsSize = 16384;    // larger globals blocks are rejected
constexpr uint32_t kMaxPatchSize = 1048576;    // larger patch blocks are rejected
constexpr int32_t kControllerCount = kChannelControllers;  // controller lists 1..7 of a channel
constexpr uint32_t kGlobalEventWidth = 10;     // bytes per global event
constexpr uint32_t kNoteWidth = 5;             // delta ×3, key, velocity
constexpr uint32_t kProgramWidth = 4;          // delta ×3, program
constexpr uint32_t kPitchBendWidth = 5;        // delta ×3, low 7 bits, high 7 bits
constexpr uint32_t kControllerWidth = 4;       // delta ×3, value
constexpr uint32_t kMaxTick = 0xFFFFFFFEu;     // 0xFFFFFFFF stands for "no pending event"
constexpr uint32_t kMaxDeltaTick = 0xFFFFFFu;  // a list's 24-bit step from one event to the next

// One planar event list: count events of `width` bytes, stored plane after
// plane, so field j of event i is planes[j × count + i]. Planes 0..2 are the
// 24-bit delta tick; the data planes are delta-coded modulo 256.
struct EventList {
    uint32_t count;
    const uint8_t* planes;  // start of the planes, just after the count word
    uint32_t offset;        // image offset of the count word

    // Delta tick of event i.
    uint32_t delta(uint32_t i) const noexcept {
        return uint32_t{planes[i]} | (uint32_t{planes[count + i]} << 8) | (uint32_t{planes[2 * count + i]} << 16);
    }
    // Stored (delta-coded) byte of data field `field` (0 = first after the ticks) of event i.
    uint8_t data(uint32_t field, uint32_t i) const noexcept { return planes[(3 + field) * count + i]; }
};

// A channel's lists. A channel without notes stores no other list; its other
// lists are then empty here.
struct ChannelLists {
    EventList notes;
    EventList programs;
    EventList pitchBends;
    EventList controllers[kControllerCount];  // controllers 1..7
};

// A located song image. Pointers point into the image.
struct SongImage {
    const uint8_t* data;
    uint32_t size;             // bytes of the image, all of them read
    uint32_t ticksPerBeat;
    uint32_t tickDivisor;      // ticksPerBeat × 10000
    uint32_t endTick;          // last tick whose events are played
    uint32_t globalEventCount;
    const uint8_t* globalEvents;  // planar, globalEventCount × 10 bytes
    ChannelLists channels[kChannelCount];
    const uint8_t* globals;
    uint32_t globalsSize;
    uint32_t globalsOffset;    // image offset of the block (after its size word)
    const uint8_t* patches;
    uint32_t patchSize;
    uint32_t patchOffset;
    const uint8_t* speech;
    uint32_t speechSize;
    uint32_t speechOffset;
    bool speechUsed;           // false: every text is kDefaultSpeechText
    SpeechTextTable speechTexts;

    // Delta tick of global event i.
    uint32_t globalDelta(uint32_t i) const noexcept;
    // Tempo of global event i in microseconds per beat.
    uint32_t globalTempo(uint32_t i) const noexcept;
    // Time-signature byte k (0 numerator, 1 denominator, 2 third) of global event i.
    uint8_t globalTimeSignature(uint32_t i, uint32_t k) const noexcept;
};

// Why an image was rejected: a sentence, and the byte offset it refers to.
struct SongImageError {
    std::string message;
    uint32_t offset = 0;
};

// Programs each channel can select: bit p of programs[channel] is set when
// the channel's program list holds program p. Program 0 is marked for every
// channel, because every channel starts on program 0 and the engine reads its
// patch before any program change.
struct ProgramUsage {
    uint64_t programs[kChannelCount][2];

    bool uses(int32_t channel, uint32_t program) const noexcept {
        return program < 128 && ((programs[channel][program >> 6] >> (program & 63)) & 1u) != 0;
    }
    void add(int32_t channel, uint32_t program) noexcept {
        if (program < 128) programs[channel][program >> 6] |= uint64_t{1} << (program & 63);
    }
};

// Locates every piece of the image of `size` bytes at `data`. Besides the
// layout it checks that every data value lies in 0..127 (the values become
// data bytes of channel messages) and that no list's tick passes kMaxTick.
// On failure returns false and fills `error`; `image` is then unspecified.
bool readSongImage(const uint8_t* data, size_t size, SongImage& image, SongImageError& error);

// The programs each channel's program list selects, plus program 0 everywhere.
ProgramUsage collectProgramUsage(const SongImage& image) noexcept;

}  // namespace ml
