#pragma once
// Builds song images from event lists with absolute ticks and plain values,
// and turns a located image back into such lists. Tools and tests make songs
// with it; writing what decodeSongImage returns gives the same bytes again.

#include <cstdint>
#include <string>
#include <vector>

#include "player/song_image.h"

namespace ml {

struct NoteEvent {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;  // 0 ends the note
};

struct ProgramEvent {
    uint32_t tick;
    uint8_t program;
};

struct PitchBendEvent {
    uint32_t tick;
    uint8_t low;   // bits 0..6 of the bend
    uint8_t high;  // bits 7..13 of the bend
};

struct ControllerEvent {
    uint32_t tick;
    uint8_t value;
};

struct GlobalEvent {
    uint32_t tick;
    uint32_t tempo;  // microseconds per beat
    uint8_t numerator;
    uint8_t denominator;
    uint8_t third;
};

struct ChannelEvents {
    std::vector<NoteEvent> notes;
    std::vector<ProgramEvent> programs;
    std::vector<PitchBendEvent> pitchBends;
    std::vector<ControllerEvent> controllers[kControllerCount];  // controllers 1..7
};

// A song as event lists. Every list is in tick order; events of one list at
// the same tick keep their order.
struct SongData {
    uint32_t ticksPerBeat = 96;
    uint32_t endTick = 0;
    std::vector<GlobalEvent> globalEvents;
    ChannelEvents channels[kChannelCount];
    std::vector<uint8_t> globals;
    std::vector<uint8_t> patches;
    std::vector<uint8_t> speech;
};

// Writes the image. Fails, saying why, when a list goes back in time, when two
// consecutive events of a list lie more than 2^24 − 1 ticks apart, or when a
// channel without notes holds other events (the format has no room for them).
// Block sizes and data values are written as given, so tests can build
// images the reader must reject.
bool writeSongImage(const SongData& song, std::vector<uint8_t>& image, std::string& error);

// The lists and blocks of a located image, with absolute ticks and plain values.
SongData decodeSongImage(const SongImage& image);

}  // namespace ml
