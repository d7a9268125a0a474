/*
 * Turns Standard MIDI File bytes into events, and events back into bytes. A walk over the header
 * and chunks hands each track's byte range to a reader, which checks and decodes one event at a
 * time. One caller of the walk keeps the events; the other keeps only where each track lies, so
 * that a cursor can decode the same bytes again later. The first fault stops the walk and is left
 * in the MidiError that walk and readers share. The writer appends to one buffer and needs begin,
 * events and end for each track, in that order.
 */
#include "authoring/midi_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ml::authoring {

namespace {

constexpr uint32_t kHeaderLength = 6;
constexpr int kMaxVarLengthBytes = 4;
constexpr uint32_t kMaxDelta = 0x0FFFFFFF;  // what four bytes of a variable-length number hold

// Most significant byte first, as MIDI files store numbers; at most four bytes fit. The tempo
// bytes 07 A1 20 give 0x07A120, which is 500000, and a count of zero gives 0.
uint32_t readBig(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

std::string hexByte(uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

// Data bytes a channel message of this status carries.
int dataBytesOf(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Decodes the events of one track between two offsets of the file's bytes, which it does not own.
// next() returns false at a plain end as well as at a fault, so callers tell them apart by the
// error's message, which must be empty when reading starts.
class TrackReader {
public:
    TrackReader(const uint8_t* data, size_t begin, size_t end, uint32_t track, MidiError& error)
        : data_(data), pos_(begin), end_(end), track_(track), error_(error) {}

    // Reads the track twice: first only counting its events, so that the
    // list is made at its size once (a dense file holds millions of events,
    // and a growing list would need up to twice their memory).
    bool read(MidiTrack& out) {
        const size_t begin = pos_;
        if (!count(out.bytesAfterEnd)) return false;
        out.events.reserve(counted_);
        restart(begin);
        keepText_ = true;
        MidiEvent e{};
        while (next(e)) out.events.push_back(std::move(e));
        return error_.message.empty();
    }

    // Checks every event of the track without keeping any.
    bool count(size_t& bytesAfterEnd) {
        MidiEvent e{};
        while (next(e)) {
            ++counted_;
            sungText_ = sungText_ || (e.status == kMetaStatus && e.data1 == kMetaLyric && lyricHasWord_);
        }
        if (!error_.message.empty()) return false;
        // No fault and no end-of-track event means that the chunk's bytes ran out; an empty chunk
        // ends up here too.
        if (!ended_) return fail("the track has no end-of-track event");
        bytesAfterEnd = end_ - pos_;
        return true;
    }

    void restart(size_t begin) {
        pos_ = begin;
        tick_ = 0;
        running_ = 0;
        ended_ = false;
    }

    // The next event; false after the end-of-track event, at the chunk's end
    // or at a fault (then the error is set).
    bool next(MidiEvent& e) {
        if (pos_ >= end_ || ended_) return false;
        uint32_t delta = 0;
        if (!varLength(delta, "delta time")) return false;
        // Added in 64 bits, since a 32-bit sum could wrap past the limit and look small.
        const uint64_t tick = uint64_t{tick_} + delta;
        if (tick > kMaxMidiTick) {
            return fail("the delta time of " + std::to_string(delta) + " ticks takes the track past tick " +
                        std::to_string(kMaxMidiTick));
        }
        // Set before the event is decoded, so that a fault inside the event is reported at its own
        // tick.
        tick_ = static_cast<uint32_t>(tick);
        if (pos_ >= end_) return fail("the track ends after a delta time, without an event");
        // Callers reuse one event, even after moving from it, so no field of the last one may
        // stay.
        e = MidiEvent{};
        e.tick = tick_;
        uint8_t status = data_[pos_];
        if (status < 0x80) {
            if (running_ == 0) return fail("data byte " + hexByte(status) + " without a status byte before it");
            status = running_;  // running status: the byte is the first data byte
        } else {
            ++pos_;
        }
        if (status < 0xF0) {
            // Only channel messages set the running status; meta and system exclusive events leave
            // it standing. After 90 3C 64, the bytes 00 3E 64 are a delta time of 0 and a note on
            // for key 3E.
            running_ = status;
            e.status = status;
            const int count = dataBytesOf(status);
            if (end_ - pos_ < static_cast<size_t>(count)) return fail("the track ends inside a channel message");
            for (int i = 0; i < count; ++i) {
                const uint8_t b = data_[pos_ + i];
                if (b >= 0x80) {
                    return fail("status byte " + hexByte(b) + " where a data byte of " + hexByte(status) +
                                " belongs");
                }
            }
            e.data1 = data_[pos_];
            e.data2 = count == 2 ? data_[pos_ + 1] : 0;
            pos_ += static_cast<size_t>(count);
        } else if (status == 0xFF) {
            if (pos_ >= end_) return fail("the track ends inside a meta event");
            e.status = kMetaStatus;
            e.data1 = data_[pos_++];
            if (!payload(e, "meta event")) return false;
            // Set once the payload is consumed, so the position lies after the whole event. The
            // event itself is still returned; the next call gives false.
            if (e.data1 == kMetaEndOfTrack) ended_ = true;
        } else if (status == 0xF0 || status == 0xF7) {
            e.status = kSysexStatus;
            if (!payload(e, "system exclusive message")) return false;
        } else {
            return fail("status byte " + hexByte(status) + " cannot stand in a file");
        }
        return true;
    }

    size_t position() const { return pos_; }
    uint32_t tick() const { return tick_; }
    bool sungText() const { return sungText_; }
    std::string_view lyricText() const { return lyricText_; }

private:
    bool fail(const std::string& message) {
        error_.message = message;
        error_.track = track_;
        error_.tick = tick_;
        error_.offset = pos_;
        return false;
    }

    // Seven bits per byte, high bits first, a set top bit meaning that more follow: 81 48 gives 1
    // × 128 + 72 = 200. A fourth byte with its top bit set is a fault, which keeps values within
    // 28 bits.
    bool varLength(uint32_t& value, const char* what) {
        value = 0;
        for (int i = 0; i < kMaxVarLengthBytes; ++i) {
            if (pos_ >= end_) return fail(std::string("the track ends inside a ") + what);
            const uint8_t b = data_[pos_++];
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80) == 0) return true;
        }
        return fail(std::string("the ") + what + " is longer than 4 bytes");
    }

    // Length and data of a meta or sysex event; keeps the first four data bytes.
    bool payload(MidiEvent& e, const char* what) {
        uint32_t length = 0;
        if (!varLength(length, "length")) return false;
        if (length > end_ - pos_) {
            return fail(std::string("the ") + what + " of " + std::to_string(length) +
                        " bytes runs past the end of the track");
        }
        e.length = length;
        // Shorter data sits in the low bytes: the two bytes 12 34 give 0x1234. Data past the
        // fourth byte is skipped, not refused.
        const int kept = length < 4 ? static_cast<int>(length) : 4;
        e.payload = readBig(data_ + pos_, kept);
        if (e.status == kMetaStatus && e.data1 == kMetaLyric) {
            const uint32_t textLength = length < kMaxLyricBytes ? length : kMaxLyricBytes;
            if (keepText_) e.text.assign(reinterpret_cast<const char*>(data_ + pos_), textLength);
            // A view into the file's bytes, valid only as long as the caller keeps them.
            lyricText_ = std::string_view(reinterpret_cast<const char*>(data_ + pos_), textLength);
            lyricHasWord_ = false;
            for (uint32_t i = 0; i < textLength && !lyricHasWord_; ++i) {
                lyricHasWord_ = std::isspace(data_[pos_ + i]) == 0;
            }
        }
        pos_ += length;
        return true;
    }

    const uint8_t* data_;
    size_t pos_;
    size_t end_;
    uint32_t track_;
    uint32_t tick_ = 0;
    uint8_t running_ = 0;
    bool ended_ = false;
    MidiError& error_;
    // Set by read() for its second pass only; counting and the cursor leave event texts empty.
    bool keepText_ = false;
    bool lyricHasWord_ = false;
    bool sungText_ = false;
    std::string_view lyricText_;
    size_t counted_ = 0;
};

uint32_t readLittle32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Where the MIDI file inside a RIFF file of form "RMID" starts (its "data"
// chunk, which Windows programs write), or 0 for a file not so wrapped.
size_t wrappedMidi(const uint8_t* data, size_t size) {
    // 0 can mean "not wrapped" because the content of a data chunk starts at offset 20 at the
    // earliest.
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "RMID", 4) != 0) return 0;
    size_t pos = 12;
    while (size - pos >= 8) {
        const uint32_t length = readLittle32(data + pos + 4);
        if (std::memcmp(data + pos, "data", 4) == 0) return pos + 8;
        if (length > size - pos - 8) return 0;
        pos += 8 + size_t{length} + (length & 1);  // chunks are padded to an even length
    }
    return 0;
}

// Walks the header and the chunks; `track(begin, end, number)` sees each
// track chunk's bytes in turn and may stop the walk by returning false.
template <typename OnTrack>
bool walkChunks(const uint8_t* data, size_t size, uint16_t& format, uint16_t& division, MidiError& error,
                OnTrack&& track) {
    // Clears an earlier call's fault; the track readers take a non-empty message for a fault of
    // their own.
    error = MidiError{};
    auto fail = [&](size_t offset, const std::string& message) {
        error.offset = offset;
        error.message = message;
        return false;
    };
    if (!looksLikeMidi(data, size)) return fail(0, "not a MIDI file: it does not start with \"MThd\"");
    // Offsets stay those of the whole file, wrapped or not.
    const size_t start = wrappedMidi(data, size);
    // From here on, size is the end of the MIDI data, not of the file. The data chunk's length
    // stands in the four bytes before start: with start 20 and length 1000 the end is 1020, or the
    // file's end if that comes first.
    size = start == 0 ? size : std::min(size, start + size_t{readLittle32(data + start - 4)});
    if (size - start < 8 + kHeaderLength) return fail(size, "the file ends inside its header");
    const uint32_t headerLength = readBig(data + start + 4, 4);
    if (headerLength < kHeaderLength) {
        return fail(start + 4, "the header is " + std::to_string(headerLength) + " bytes long; 6 are needed");
    }
    if (headerLength > size - start - 8) {
        return fail(start + 4, "the header's length of " + std::to_string(headerLength) +
                                   " bytes runs past the end of the file");
    }
    format = static_cast<uint16_t>(readBig(data + start + 8, 2));
    const uint32_t trackCount = readBig(data + start + 10, 2);
    division = static_cast<uint16_t>(readBig(data + start + 12, 2));

    size_t pos = start + 8 + size_t{headerLength};
    uint32_t tracks = 0;
    // Only track chunks count towards the announced number, and chunks after the last announced
    // track are not looked at. A header that announces none gives a file without tracks.
    while (tracks < trackCount) {
        if (size - pos < 8) {
            return fail(pos, "the header announces " + std::to_string(trackCount) + " tracks, the file holds " +
                                 std::to_string(tracks));
        }
        const uint32_t length = readBig(data + pos + 4, 4);
        if (length > size - pos - 8) {
            return fail(pos + 4, "the chunk length of " + std::to_string(length) + " bytes runs past the end of the file");
        }
        const bool isTrack = std::memcmp(data + pos, "MTrk", 4) == 0;
        const size_t begin = pos + 8;
        pos = begin + length;
        if (!isTrack) continue;  // chunks of unknown kinds are skipped, as the format asks
        ++tracks;
        if (!track(begin, begin + length, tracks)) return false;
    }
    return true;
}

// Collects 7-bit groups from the low end, then writes them in reverse: 200 gives 48, then 81,
// written as 81 48. The reader takes four groups at most, so values must stay within 28 bits.
void putVarLength(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = static_cast<uint8_t>(v & 0x7F);
    while ((v >>= 7) != 0) bytes[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(bytes[--n]);
}

// At most four bytes: a shift by 32 or more is undefined for a 32-bit value.
void putBig(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string MidiError::describe(const std::string& fileName) const {
    // Every fault the reader finds is in the file's structure, which no
    // setting of ours can mend: what helps is a sound copy of the file.
    const std::string advice = offset == 0 && track == 0
                                   ? "; give a Standard MIDI File (.mid)"
                                   : "; the file is damaged or cut short: copy it again, or save it again from the "
                                     "program that made it";
    if (track == 0) return fileName + ": byte " + std::to_string(offset) + ": " + message + advice;
    return fileName + ": track " + std::to_string(track) + ", tick " + std::to_string(tick) + ": " + message + advice;
}

bool looksLikeMidi(const uint8_t* data, size_t size) {
    if (size >= 4 && std::memcmp(data, "MThd", 4) == 0) return true;
    const size_t start = wrappedMidi(data, size);
    return start != 0 && size - start >= 4 && std::memcmp(data + start, "MThd", 4) == 0;
}

// After a fault, file still holds the tracks read before it, so its contents are complete only
// when this returns true.
bool readMidiFile(const uint8_t* data, size_t size, MidiFile& file, MidiError& error) {
    file = MidiFile{};
    return walkChunks(data, size, file.format, file.division, error, [&](size_t begin, size_t end, uint32_t number) {
        MidiTrack track;
        TrackReader reader(data, begin, end, number, error);
        if (!reader.read(track)) return false;
        file.tracks.push_back(std::move(track));
        return true;
    });
}

bool scanMidiFile(const uint8_t* data, size_t size, MidiFileBytes& file, MidiError& error) {
    file = MidiFileBytes{};
    file.data = data;
    return walkChunks(data, size, file.format, file.division, error, [&](size_t begin, size_t end, uint32_t number) {
        TrackReader reader(data, begin, end, number, error);
        MidiTrackBytes track;
        track.begin = begin;
        if (!reader.count(track.bytesAfterEnd)) return false;
        // The end is set just after the end-of-track event, so a cursor does not reach the bytes
        // left out.
        track.end = reader.position();
        track.lastTick = reader.tick();
        file.sungText = file.sungText || reader.sungText();
        file.tracks.push_back(track);
        return true;
    });
}

// The track reader keeps a reference to the error, so the error is declared first, and both live
// on the heap, where moving the cursor does not move them.
struct MidiEventCursor::Reader {
    Reader(const uint8_t* data, const MidiTrackBytes& track, uint32_t number)
        : reader(data, track.begin, track.end, number, error) {}
    MidiError error;
    TrackReader reader;
};

MidiEventCursor::MidiEventCursor(const MidiFileBytes& file, size_t track)
    : reader_(std::make_unique<Reader>(file.data, file.tracks[track], static_cast<uint32_t>(track + 1))) {}
// The moves and the destructor are defined here because they need the complete Reader. A
// moved-from cursor has no reader and must not be read.
MidiEventCursor::MidiEventCursor(MidiEventCursor&&) noexcept = default;
MidiEventCursor& MidiEventCursor::operator=(MidiEventCursor&&) noexcept = default;
MidiEventCursor::~MidiEventCursor() = default;

// A fault would also give false, with no way to see it: the cursor relies on bytes that
// scanMidiFile accepted and that have not changed since.
bool MidiEventCursor::next(MidiEvent& event) { return reader_->reader.next(event); }
std::string_view MidiEventCursor::lyricText() const { return reader_->reader.lyricText(); }

MidiFileWriter::MidiFileWriter(uint16_t division, uint16_t tracks) {
    out_ = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    putBig(out_, 1, 2);
    putBig(out_, tracks, 2);
    putBig(out_, division, 2);
}

void MidiFileWriter::beginTrack(const std::string& name) {
    // The four zeros hold the place of the chunk length until endTrack() fills it in.
    out_.insert(out_.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    trackStart_ = out_.size();
    previous_ = 0;
    running_ = 0;
    if (!name.empty()) {
        out_.insert(out_.end(), {0x00, 0xFF, kMetaTrackName});
        putVarLength(out_, static_cast<uint32_t>(name.size()));
        out_.insert(out_.end(), name.begin(), name.end());
    }
}

void MidiFileWriter::add(const MidiEvent& e) {
    std::vector<uint8_t>& body = out_;
    // A delta time holds 28 bits: longer gaps are bridged by empty
    // text events, which readers skip.
    uint32_t delta = e.tick - previous_;
    // A gap of 0x10000000 ticks becomes an empty text event after 0x0FFFFFFF ticks and a remaining
    // delta of 1. A tick below the previous one would wrap to a huge gap, hence the need for tick
    // order.
    while (delta > kMaxDelta) {
        putVarLength(body, kMaxDelta);
        body.insert(body.end(), {0xFF, 0x01, 0x00});
        delta -= kMaxDelta;
        // A meta event ends running status, so the next channel message must write its status
        // again.
        running_ = 0;
    }
    putVarLength(body, delta);
    previous_ = e.tick;
    if (e.status == kMetaStatus) {
        running_ = 0;
        body.push_back(0xFF);
        body.push_back(e.data1);
        // Events from a cursor carry no text; set it from lyricText() first, or the payload bytes
        // are written instead.
        if (e.data1 == kMetaLyric && !e.text.empty()) {
            putVarLength(body, static_cast<uint32_t>(e.text.size()));
            body.insert(body.end(), e.text.begin(), e.text.end());
        } else {
            putVarLength(body, e.length);
            putBig(body, e.payload, static_cast<int>(e.length));
        }
    } else if (e.status == kSysexStatus) {
        running_ = 0;
        body.push_back(0xF0);
        putVarLength(body, e.length);
        putBig(body, e.payload, static_cast<int>(e.length));
    } else {
        if (e.status != running_) body.push_back(e.status);
        running_ = e.status;
        body.push_back(e.data1);
        if (dataBytesOf(e.status) == 2) body.push_back(e.data2);
    }
}

void MidiFileWriter::endTrack() {
    // A body of 300 bytes (0x12C) gets 00 00 01 2C in front of it. No end-of-track event is added
    // here; it must come through add().
    const auto length = static_cast<uint32_t>(out_.size() - trackStart_);
    for (int i = 0; i < 4; ++i) out_[trackStart_ - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

std::vector<uint8_t> writeMidiFile(const MidiFile& file) {
    MidiFileWriter writer(file.division, static_cast<uint16_t>(file.tracks.size()));
    for (const MidiTrack& track : file.tracks) {
        writer.beginTrack(track.name);
        for (const MidiEvent& e : track.events) writer.add(e);
        writer.endTrack();
    }
    return writer.take();
}

}  // namespace ml::authoring
