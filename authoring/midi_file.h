#pragma once
// Standard MIDI Files: reading formats 0, 1 and 2 with metrical or SMPTE
// division into absolute-tick events per track (the compiler decides what it
// accepts), and writing format 1 files with metrical division.
//
// Files come from anywhere: every length, delta time and data byte is checked
// against what remains, and a fault names the track, tick and byte offset.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "player/song_image.h"

namespace ml::authoring {

// Status values of events that are not channel messages.
constexpr uint8_t kMetaStatus = 0xFF;
constexpr uint8_t kSysexStatus = 0xF0;   // also 0xF7 escapes, stored as 0xF0

// Meta event types the compiler reads.
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTrackName = 0x03;
constexpr uint8_t kMetaLyric = 0x05;     // one sung syllable, at the tick of its note

// Longest lyric text kept from a file: a syllable or a few words.
constexpr uint32_t kMaxLyricBytes = 256;

// Largest absolute tick a file may reach: the song image counts ticks in 32 bits.
constexpr uint64_t kMaxMidiTick = kMaxTick;

// A lyric event's bytes. Nearly every event has none, and a dense file holds
// millions of events, so an empty text costs one pointer, not a whole string.
class LyricText {
public:
    LyricText() = default;
    LyricText(const std::string& text) { assign(text.data(), text.size()); }  // NOLINT: reads as a string
    LyricText(const char* text) { if (text != nullptr) assign(text, std::strlen(text)); }  // NOLINT
    LyricText(const LyricText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    LyricText(LyricText&&) noexcept = default;
    LyricText& operator=(const LyricText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    LyricText& operator=(LyricText&&) noexcept = default;

    void assign(const char* bytes, size_t size) {
        if (size == 0) text_.reset();
        else text_ = std::make_unique<std::string>(bytes, size);
    }
    const std::string& str() const {
        static const std::string kNone;
        return text_ ? *text_ : kNone;
    }
    operator const std::string&() const { return str(); }  // NOLINT: used where a string is
    bool empty() const { return !text_; }
    size_t size() const { return text_ ? text_->size() : 0; }
    std::string::const_iterator begin() const { return str().begin(); }
    std::string::const_iterator end() const { return str().end(); }
    bool operator==(const LyricText& other) const { return str() == other.str(); }

private:
    std::unique_ptr<std::string> text_;
};

struct MidiEvent {
    uint32_t tick;      // absolute
    uint8_t status;     // 0x80..0xEF channel message, kMetaStatus or kSysexStatus
    uint8_t data1;      // channel: first data byte; meta: type
    uint8_t data2;      // channel: second data byte (0 for one-byte messages)
    uint32_t payload;   // meta: first bytes of the data, big-endian (tempo, time signature)
    uint32_t length;    // meta and sysex: data length
    LyricText text;     // lyric events: their bytes, at most kMaxLyricBytes; empty for every other event
};

struct MidiTrack {
    std::string name;               // written as a track-name event at tick 0 when not empty; not read
    std::vector<MidiEvent> events;  // in file order, ticks never decrease; ends with end-of-track
    size_t bytesAfterEnd = 0;       // read: bytes of the chunk after its end-of-track event, left out
};

struct MidiFile {
    uint16_t format = 1;
    uint16_t division = 96;   // ticks per quarter note; top bit set: SMPTE
    std::vector<MidiTrack> tracks;
};

// Where a file is wrong. `track` counts from 1; 0 means the header or the
// chunk structure, where only the offset is known.
struct MidiError {
    std::string message;
    uint32_t track = 0;
    uint32_t tick = 0;
    size_t offset = 0;

    // "NAME: track 3, tick 1920: message; what to do" or
    // "NAME: byte 14: message; what to do".
    std::string describe(const std::string& fileName) const;
};

// True when `data` starts like a Standard MIDI File ("MThd"), bare or in a
// RIFF "RMID" file's data chunk (.rmi), which the readers take alike.
bool looksLikeMidi(const uint8_t* data, size_t size);

bool readMidiFile(const uint8_t* data, size_t size, MidiFile& file, MidiError& error);

// A file too large to hold as events is compiled straight from its bytes:
// scanned once for faults (the same readMidiFile finds), then read again
// event by event, track by track, as often as the compiler needs.
struct MidiTrackBytes {
    size_t begin = 0;          // offset of its first event in the file
    size_t end = 0;            // just after its end-of-track event
    uint32_t lastTick = 0;     // tick of its end-of-track event
    size_t bytesAfterEnd = 0;  // bytes of the chunk after its end-of-track event, left out
};

struct MidiFileBytes {
    const uint8_t* data = nullptr;  // the file, held by the caller
    uint16_t format = 1;
    uint16_t division = 96;
    std::vector<MidiTrackBytes> tracks;
    bool sungText = false;  // a lyric event holds a word, not only spaces
};

bool scanMidiFile(const uint8_t* data, size_t size, MidiFileBytes& file, MidiError& error);

// One track of a scanned file, event by event in file order. Lyric events
// come without their text: lyricText() shows it in the file's bytes.
class MidiEventCursor {
public:
    MidiEventCursor(const MidiFileBytes& file, size_t track);
    MidiEventCursor(MidiEventCursor&&) noexcept;
    MidiEventCursor& operator=(MidiEventCursor&&) noexcept;
    ~MidiEventCursor();
    // False after the end-of-track event.
    bool next(MidiEvent& event);
    // The bytes of the last lyric event read, at most kMaxLyricBytes.
    std::string_view lyricText() const;

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

// A format 1 file of `file`'s tracks. Each track's events must be in tick
// order and end with an end-of-track meta event; meta and sysex data are at
// most the four bytes of `payload`. Channel messages are written with running
// status; gaps longer than a delta time holds get empty text events between.
// A lyric event with a `text` writes that text instead.
std::vector<uint8_t> writeMidiFile(const MidiFile& file);

// The same, one event at a time, for files too large to hold as events
// first: `tracks` tracks, each begun, given its events and ended in turn.
class MidiFileWriter {
public:
    MidiFileWriter(uint16_t division, uint16_t tracks);
    void beginTrack(const std::string& name);
    void add(const MidiEvent& event);
    void endTrack();
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    size_t trackStart_ = 0;  // just after the open track's length
    uint32_t previous_ = 0;
    uint8_t running_ = 0;
};

}  // namespace ml::authoring
