/*
 * Turns the raw bytes of a song into a SongImage whose lists and blocks point into those bytes;
 * what the checks here refuse, the player never has to handle. One cursor walks header, global
 * events, channel lists, globals, patches and speech in stored order, since each block starts
 * where the one before it ended. A list's content is examined only after its bytes are known to
 * lie inside the image. The first failure ends the walk with a message and an image offset.
 * Afterwards the accessors decode global events on demand, and the program lists can be replayed
 * to find the programs used.
 */
#include "player/song_image.h"

#include <string>

#include "synth/core/little_endian.h"

namespace ml {

namespace {

// Walks the image front to back; every read is checked against the length.
class ImageCursor {
public:
    ImageCursor(const uint8_t* data, uint32_t size, SongImageError& error) : data_(data), size_(size), error_(error) {}

    uint32_t position() const { return pos_; }
    // Cannot wrap below zero: pos_ moves only after a check against this value, so it never passes
    // size_.
    uint32_t remaining() const { return size_ - pos_; }

    // On failure neither the position nor `value` changes; `what` opens the error message.
    bool readCount(uint32_t& value, const std::string& what) {
        if (remaining() < 4) {
            return fail(what + " needs 4 bytes, but the image ends after " + std::to_string(remaining()), pos_);
        }
        value = readLe32(data_ + pos_);
        pos_ += 4;
        return true;
    }

    // Skips count × width bytes of a block that starts at the current position.
    bool skip(uint64_t bytes, const std::string& what, uint32_t reportAt) {
        // Compared in 64 bits, before any narrowing: a count near 2^32 times its width would wrap
        // in 32 bits and could pass as a small block.
        if (bytes > remaining()) {
            return fail(what + " needs " + std::to_string(bytes) + " bytes, but only " + std::to_string(remaining()) +
                            " remain in the image",
                        reportAt);
        }
        pos_ += static_cast<uint32_t>(bytes);
        return true;
    }

    // Returns false in every case, so that a caller can record the error and leave in one return
    // statement.
    bool fail(const std::string& message, uint32_t offset) {
        error_.message = message;
        error_.offset = offset;
        return false;
    }

private:
    const uint8_t* data_;
    uint32_t size_;
    // Bytes consumed so far; stays within 0..size_.
    uint32_t pos_ = 0;
    SongImageError& error_;
};

// Reads one count-prefixed planar list and checks its content.
bool readList(ImageCursor& cursor, const uint8_t* data, uint32_t width, const std::string& name, EventList& list) {
    // The offset of the count word, not of the events: a count too large for the image is reported
    // where it is stored.
    list.offset = cursor.position();
    if (!cursor.readCount(list.count, "the event count of the " + name)) return false;
    // Points into the caller's bytes, nothing is copied. The accessors may be used only once the
    // skip below has succeeded.
    list.planes = data + cursor.position();
    const uint64_t bytes = uint64_t{list.count} * width;
    if (!cursor.skip(bytes, "the " + name + " with " + std::to_string(list.count) + " events", list.offset)) {
        return false;
    }
    return true;
}

// `field` counts the data planes after the three delta planes, so 0 is the first value byte of an
// event.
const char* fieldName(uint32_t width, uint32_t field, bool notes) {
    if (notes) return field == 0 ? "key" : "velocity";
    if (width == kPitchBendWidth) return field == 0 ? "bend low byte" : "bend high byte";
    return "value";
}

// The values a list carries become data bytes of channel messages, so each
// running value must stay within 0..127; and no event may lie beyond kMaxTick.
bool checkListContent(const EventList& list, const uint8_t* data, uint32_t width, bool notes, const std::string& name,
                      SongImageError& error) {
    // Expects a list that readList has accepted, as it reads every plane without further bounds
    // checks.
    const uint32_t planesOffset = static_cast<uint32_t>(list.planes - data);
    // 64 bits wide, so the sum of up to 2^32 - 1 deltas cannot wrap and slip back under kMaxTick.
    uint64_t tick = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        tick += list.delta(i);
        if (tick > kMaxTick) {
            error.message = "event " + std::to_string(i) + " of the " + name + " lies at tick " + std::to_string(tick) +
                            ", beyond the last possible tick " + std::to_string(kMaxTick);
            error.offset = planesOffset + i;
            return false;
        }
    }
    // The first three planes hold the deltas, the rest one data byte per event each: a width of 5
    // gives fields 0 and 1. Written as a sum because width - 3 would wrap for a smaller width.
    for (uint32_t field = 0; field + 3 < width; ++field) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < list.count; ++i) {
            // Values are stored as differences modulo 256, the same wrap as the sequencer's
            // uint8_t sums: after 60, a stored 255 gives 315 & 0xFF = 59, one step down.
            value = (value + list.data(field, i)) & 0xFFu;
            if (value > 127) {
                error.message = "event " + std::to_string(i) + " of the " + name + " has " +
                                fieldName(width, field, notes) + " " + std::to_string(value) +
                                "; message data must lie in 0..127";
                // Points at the byte that pushed the value out of range: with 10 events, event 4
                // of field 1 lies (3 + 1) * 10 + 4 = 44 bytes into the planes.
                error.offset = planesOffset + (3 + field) * list.count + i;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// The low, middle and high bytes lie in separate planes of g bytes. With g = 2, event 1 takes
// bytes 1, 3 and 5; 0x10, 0x01, 0x00 make 272 ticks. `i` must be below globalEventCount.
uint32_t SongImage::globalDelta(uint32_t i) const noexcept {
    const uint32_t g = globalEventCount;
    return uint32_t{globalEvents[i]} | (uint32_t{globalEvents[g + i]} << 8) | (uint32_t{globalEvents[2 * g + i]} << 16);
}

// Unlike the deltas, the tempos are whole little-endian words, stored one after another behind the
// three delta planes.
uint32_t SongImage::globalTempo(uint32_t i) const noexcept { return readLe32(globalEvents + 3 * globalEventCount + 4 * i); }

// Three delta bytes and four tempo bytes per event come first, so the time signature planes start
// at 7 * globalEventCount; `k` is 0..2.
uint8_t SongImage::globalTimeSignature(uint32_t i, uint32_t k) const noexcept {
    return globalEvents[(7 + k) * globalEventCount + i];
}

// The image keeps pointers into `data`, which must outlive it. After a false return it may be
// partly filled and must not be played.
bool readSongImage(const uint8_t* data, size_t size, SongImage& image, SongImageError& error) {
    image = SongImage{};
    if (data == nullptr) {
        error.message = "there is no image";
        error.offset = 0;
        return false;
    }
    // Has to come before the cursor is built, where the size is cut to 32 bits.
    if (size > kMaxSongImageSize) {
        error.message = "the image of " + std::to_string(size) + " bytes is larger than the " +
                        std::to_string(kMaxSongImageSize) + " bytes a song image may hold";
        error.offset = 0;
        return false;
    }
    image.data = data;
    ImageCursor cursor(data, static_cast<uint32_t>(size), error);

    // Header.
    if (!cursor.readCount(image.ticksPerBeat, "the ticks per beat")) return false;
    // Zero would make the sequencer divide by zero. The upper bound, 429496, is the largest value
    // whose product with 10000 still fits 32 bits.
    if (image.ticksPerBeat == 0 || image.ticksPerBeat > 0xFFFFFFFFu / 10000u) {
        return cursor.fail("ticks per beat " + std::to_string(image.ticksPerBeat) + " must lie in 1.." +
                               std::to_string(0xFFFFFFFFu / 10000u),
                           0);
    }
    // The sequencer divides ticks times samples per beat by this. At 96 ticks per beat it is
    // 960000; one beat at 44100 Hz and the starting 220500000 samples per beat gives 96 *
    // 220500000 / 960000 = 22050 samples, half a second.
    image.tickDivisor = image.ticksPerBeat * 10000u;
    if (!cursor.readCount(image.endTick, "the end tick")) return false;
    if (!cursor.readCount(image.globalEventCount, "the global event count")) return false;

    // Global events and the 16 channel sections.
    image.globalEvents = data + cursor.position();
    // Offset 8 is the global event count, after the two header words at 0 and 4; the events
    // themselves start at 12.
    if (!cursor.skip(uint64_t{image.globalEventCount} * kGlobalEventWidth,
                     "the " + std::to_string(image.globalEventCount) + " global events", 8)) {
        return false;
    }
    {
        uint64_t tick = 0;
        for (uint32_t i = 0; i < image.globalEventCount; ++i) {
            tick += image.globalDelta(i);
            if (tick > kMaxTick) {
                return cursor.fail("global event " + std::to_string(i) + " lies at tick " + std::to_string(tick) +
                                       ", beyond the last possible tick " + std::to_string(kMaxTick),
                                   12 + i);
            }
        }
    }

    for (int32_t c = 0; c < kChannelCount; ++c) {
        ChannelLists& ch = image.channels[c];
        const std::string prefix = "channel " + std::to_string(c) + " ";
        if (!readList(cursor, data, kNoteWidth, prefix + "note list", ch.notes)) return false;
        // A channel without notes stores nothing but its zero count, so the next bytes already
        // belong to the next channel. Its other lists stay empty from the reset at the top.
        if (ch.notes.count == 0) continue;
        if (!readList(cursor, data, kProgramWidth, prefix + "program list", ch.programs)) return false;
        if (!readList(cursor, data, kPitchBendWidth, prefix + "pitch-bend list", ch.pitchBends)) return false;
        for (int32_t k = 0; k < kControllerCount; ++k) {
            if (!readList(cursor, data, kControllerWidth, prefix + "controller " + std::to_string(k + 1) + " list",
                          ch.controllers[k])) {
                return false;
            }
        }
        // Content is checked once all lists of the channel have been read, so a list that runs
        // past the end is reported ahead of a bad value in an earlier list of the same channel.
        if (!checkListContent(ch.notes, data, kNoteWidth, true, prefix + "note list", error)) return false;
        if (!checkListContent(ch.programs, data, kProgramWidth, false, prefix + "program list", error)) return false;
        if (!checkListContent(ch.pitchBends, data, kPitchBendWidth, false, prefix + "pitch-bend list", error)) {
            return false;
        }
        for (int32_t k = 0; k < kControllerCount; ++k) {
            if (!checkListContent(ch.controllers[k], data, kControllerWidth, false,
                                  prefix + "controller " + std::to_string(k + 1) + " list", error)) {
                return false;
            }
        }
    }

    // Globals block.
    const uint32_t globalsSizeAt = cursor.position();
    if (!cursor.readCount(image.globalsSize, "the globals size")) return false;
    if (image.globalsSize > kMaxGlobalsSize) {
        return cursor.fail("the globals block of " + std::to_string(image.globalsSize) + " bytes exceeds the limit of " +
                               std::to_string(kMaxGlobalsSize),
                           globalsSizeAt);
    }
    // The engine is handed only a pointer to this block, without its size, so a short block would
    // let it read past the end.
    if (image.globalsSize < kGlobalParamCount) {
        return cursor.fail("the globals block of " + std::to_string(image.globalsSize) + " bytes is shorter than the " +
                               std::to_string(kGlobalParamCount) + " bytes the synthesizer reads",
                           globalsSizeAt);
    }
    image.globalsOffset = cursor.position();
    image.globals = data + cursor.position();
    if (!cursor.skip(image.globalsSize, "the globals block", globalsSizeAt)) return false;

    // Patch block.
    const uint32_t patchSizeAt = cursor.position();
    if (!cursor.readCount(image.patchSize, "the patch size")) return false;
    // Only the upper bound is checked here; a patch block of zero bytes passes.
    if (image.patchSize > kMaxPatchSize) {
        return cursor.fail("the patch block of " + std::to_string(image.patchSize) + " bytes exceeds the limit of " +
                               std::to_string(kMaxPatchSize),
                           patchSizeAt);
    }
    image.patchOffset = cursor.position();
    image.patches = data + cursor.position();
    if (!cursor.skip(image.patchSize, "the patch block", patchSizeAt)) return false;

    // Speech block.
    const uint32_t speechSizeAt = cursor.position();
    if (!cursor.readCount(image.speechSize, "the speech size")) return false;
    image.speechOffset = cursor.position();
    image.speech = data + cursor.position();
    if (!cursor.skip(image.speechSize, "the speech block", speechSizeAt)) return false;
    SpeechBlockError speechError;
    if (!readSpeechBlock(image.speech, image.speechSize, image.speechTexts, image.speechUsed, speechError)) {
        // The speech reader counts offsets from the start of its block; adding the block's place
        // turns them into image offsets.
        return cursor.fail(speechError.message, image.speechOffset + speechError.offset);
    }

    // The blocks must fill the image exactly; leftover bytes are refused rather than ignored.
    if (cursor.remaining() != 0) {
        return cursor.fail(std::to_string(cursor.remaining()) + " bytes follow the end of the speech block",
                           cursor.position());
    }
    image.size = cursor.position();
    return true;
}

ProgramUsage collectProgramUsage(const SongImage& image) noexcept {
    ProgramUsage usage{};
    for (int32_t c = 0; c < kChannelCount; ++c) {
        // Program 0 is entered for every channel, even one without notes or with program events of
        // its own.
        usage.add(c, 0);
        const EventList& list = image.channels[c].programs;
        uint32_t program = 0;
        for (uint32_t i = 0; i < list.count; ++i) {
            // The same running sum as in the content check, so in an accepted image the program
            // stays within 0..127: stored bytes 5 and 254 give programs 5 and 3.
            program = (program + list.data(0, i)) & 0xFFu;
            usage.add(c, program);
        }
    }
    return usage;
}

}  // namespace ml
