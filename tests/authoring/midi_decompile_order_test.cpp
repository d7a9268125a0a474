// The decompiler's MIDI file read back by a reader written here from the
// Standard MIDI File rules (chunks, variable-length delta times, running
// status that meta and system-exclusive events cancel), not by our own MIDI
// reader, which shares its idea of the format with the writer. Compiling the
// file back cannot show the order of events within a tick (the compiler
// sorts each list again), so the order is checked here against the player's:
// per channel and step, the program, controllers 1 to 7, the pitch bend, then
// every note of the tick; a second event of one list at the same tick comes
// in the next step.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "player/song_image_writer.h"
#include "support/test_songs.h"

namespace ml::authoring {
namespace {

struct Message {
    uint32_t tick;
    std::vector<uint8_t> bytes;  // status and data; meta events as 0xFF, type, data
    bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* out) {
    *out << "@" << m.tick << std::hex;
    for (uint8_t b : m.bytes) *out << " " << int(b);
    *out << std::dec;
}

struct Track {
    std::vector<Message> events;
};

// Reads a whole file; fails the test at the first thing that breaks the rules.
std::vector<Track> readStandardMidi(const std::vector<uint8_t>& file, uint16_t& division) {
    std::vector<Track> tracks;
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= file.size(); };
    auto be32 = [&](size_t p) {
        return (uint32_t(file[p]) << 24) | (uint32_t(file[p + 1]) << 16) | (uint32_t(file[p + 2]) << 8) | file[p + 3];
    };
    if (!need(14) || std::string(file.begin(), file.begin() + 4) != "MThd" || be32(4) != 6) {
        ADD_FAILURE() << "no MThd chunk of length 6";
        return tracks;
    }
    const uint16_t trackCount = static_cast<uint16_t>((file[10] << 8) | file[11]);
    division = static_cast<uint16_t>((file[12] << 8) | file[13]);
    at = 14;
    for (uint16_t t = 0; t < trackCount; ++t) {
        if (!need(8) || std::string(file.begin() + at, file.begin() + at + 4) != "MTrk") {
            ADD_FAILURE() << "track " << t << ": no MTrk chunk";
            return tracks;
        }
        const size_t end = at + 8 + be32(at + 4);
        if (end > file.size()) {
            ADD_FAILURE() << "track " << t << ": chunk runs past the file";
            return tracks;
        }
        at += 8;
        Track track;
        uint32_t tick = 0;
        uint8_t running = 0;
        bool ended = false;
        auto vlq = [&](uint32_t& value) {
            value = 0;
            for (int i = 0; i < 4; ++i) {
                if (at >= end) return false;
                const uint8_t b = file[at++];
                value = (value << 7) | (b & 0x7F);
                if ((b & 0x80) == 0) return true;
            }
            return false;
        };
        while (at < end && !ended) {
            uint32_t delta = 0;
            if (!vlq(delta)) {
                ADD_FAILURE() << "track " << t << ": bad delta time at byte " << at;
                return tracks;
            }
            tick += delta;
            uint8_t status = file[at];
            Message m{tick, {}};
            if (status == 0xFF) {
                ++at;
                if (at >= end) break;
                const uint8_t type = file[at++];
                uint32_t length = 0;
                if (!vlq(length) || at + length > end) {
                    ADD_FAILURE() << "track " << t << ": bad meta event";
                    return tracks;
                }
                m.bytes = {0xFF, type};
                m.bytes.insert(m.bytes.end(), file.begin() + at, file.begin() + at + length);
                at += length;
                running = 0;  // meta events cancel running status
                ended = type == 0x2F;
            } else if (status == 0xF0 || status == 0xF7) {
                ++at;
                uint32_t length = 0;
                if (!vlq(length) || at + length > end) {
                    ADD_FAILURE() << "track " << t << ": bad system-exclusive event";
                    return tracks;
                }
                m.bytes = {status};
                at += length;
                running = 0;  // so do system-exclusive events
            } else {
                if (status & 0x80) {
                    running = status;
                    ++at;
                } else if (running == 0) {
                    ADD_FAILURE() << "track " << t << ": data byte " << int(status) << " without a status at byte "
                                  << at;
                    return tracks;
                }
                const uint8_t kind = running & 0xF0;
                const size_t dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
                if (at + dataBytes > end) {
                    ADD_FAILURE() << "track " << t << ": message cut short";
                    return tracks;
                }
                m.bytes = {running};
                for (size_t i = 0; i < dataBytes; ++i) {
                    if (file[at] & 0x80) ADD_FAILURE() << "track " << t << ": status byte where data was due";
                    m.bytes.push_back(file[at++]);
                }
            }
            track.events.push_back(m);
        }
        if (!ended) ADD_FAILURE() << "track " << t << ": no end-of-track event";
        if (at != end) ADD_FAILURE() << "track " << t << ": bytes after end-of-track";
        tracks.push_back(track);
        at = end;
    }
    return tracks;
}

// The channel messages of channel `c` in file order, from every track.
std::vector<Message> channelMessages(const std::vector<Track>& tracks, uint8_t c) {
    std::vector<Message> out;
    for (const Track& t : tracks) {
        for (const Message& m : t.events) {
            if (m.bytes[0] < 0xF0 && (m.bytes[0] & 0x0F) == c) out.push_back(m);
        }
    }
    return out;
}

TEST(DecompiledMidi, EventsOfATickComeInThePlayersOrder) {
    SongData song = test::emptySong();
    song.endTick = 400;
    song.globalEvents = {{0, 500000, 4, 4, 8}, {0, 400000, 3, 4, 8}};
    ChannelEvents& ch = song.channels[2];
    ch.notes = {{0, 40, 90}, {0, 43, 80}, {48, 40, 0}, {48, 47, 70}, {96, 43, 0}, {96, 47, 0}};
    ch.controllers[6] = {{0, 100}, {0, 90}, {48, 80}};  // controller 7 twice at tick 0
    ch.controllers[0] = {{0, 5}, {48, 6}};               // controller 1
    ch.pitchBends = {{0, 0, 64}, {48, 0x11, 0x50}};
    song.channels[5].notes = {{48, 60, 100}, {96, 60, 0}};
    song.channels[5].controllers[2] = {{48, 33}};

    MidiFile midi;
    Bank bank;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(decompileSong(song, midi, bank, warnings, error)) << error;
    const std::vector<uint8_t> bytes = writeMidiFile(midi);
    uint16_t division = 0;
    const std::vector<Track> tracks = readStandardMidi(bytes, division);
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_EQ(division, 96);

    // MIDI controller numbers of the synthesizer's controllers 1, 3 and 7.
    const uint8_t cc1 = static_cast<uint8_t>(bank.controllers[0]);
    const uint8_t cc3 = static_cast<uint8_t>(bank.controllers[2]);
    const uint8_t cc7 = static_cast<uint8_t>(bank.controllers[6]);
    const std::vector<Message> expected2 = {
        // tick 0, first step: controllers 1 and 7, the bend, both notes
        {0, {0xB2, cc1, 5}}, {0, {0xB2, cc7, 100}}, {0, {0xE2, 0, 64}}, {0, {0x92, 40, 90}}, {0, {0x92, 43, 80}},
        // tick 0, second step: the second controller-7 event
        {0, {0xB2, cc7, 90}},
        // tick 48
        {48, {0xB2, cc1, 6}}, {48, {0xB2, cc7, 80}}, {48, {0xE2, 0x11, 0x50}}, {48, {0x92, 40, 0}},
        {48, {0x92, 47, 70}},
        {96, {0x92, 43, 0}}, {96, {0x92, 47, 0}},
    };
    std::vector<Message> got2;
    for (const Message& m : channelMessages(tracks, 2)) {
        if ((m.bytes[0] & 0xF0) != 0xC0) got2.push_back(m);  // program changes: the bank's choice
    }
    // A note-off may be written as 0x80; it is the same event as a note-on of velocity 0.
    for (Message& m : got2) {
        if ((m.bytes[0] & 0xF0) == 0x80) m.bytes = {static_cast<uint8_t>(0x90 | (m.bytes[0] & 0x0F)), m.bytes[1], 0};
    }
    EXPECT_EQ(got2, expected2);

    std::vector<Message> got5;
    for (const Message& m : channelMessages(tracks, 5)) {
        if ((m.bytes[0] & 0xF0) != 0xC0) got5.push_back(m);
    }
    for (Message& m : got5) {
        if ((m.bytes[0] & 0xF0) == 0x80) m.bytes = {static_cast<uint8_t>(0x90 | (m.bytes[0] & 0x0F)), m.bytes[1], 0};
    }
    const std::vector<Message> expected5 = {{48, {0xB5, cc3, 33}}, {48, {0x95, 60, 100}}, {96, {0x95, 60, 0}}};
    EXPECT_EQ(got5, expected5);

    // The tempo events keep their order at tick 0: 500000, then 400000.
    std::vector<uint32_t> tempos;
    for (const Track& t : tracks) {
        for (const Message& m : t.events) {
            if (m.bytes.size() == 5 && m.bytes[0] == 0xFF && m.bytes[1] == 0x51) {
                tempos.push_back((uint32_t(m.bytes[2]) << 16) | (uint32_t(m.bytes[3]) << 8) | m.bytes[4]);
            }
        }
    }
    EXPECT_EQ(tempos, (std::vector<uint32_t>{500000, 400000}));
}

}  // namespace
}  // namespace ml::authoring

namespace ml::authoring {
namespace {

// A gap longer than one delta time holds (28 bits) is bridged by meta events,
// after which the next channel message must carry its status again.
TEST(DecompiledMidi, LongGapsKeepEveryMessageReadable) {
    SongData song = test::emptySong();
    song.endTick = 0x30000000u;
    // Note-ons on both sides of each gap, so that a status dropped after the
    // bridge would be a running status across a meta event.
    song.channels[7].notes = {{0, 60, 100}, {0x10000005u, 62, 90}, {0x2FFFFFFFu, 64, 80}, {0x2FFFFFFFu, 60, 0}};
    MidiFile midi;
    Bank bank;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(decompileSong(song, midi, bank, warnings, error)) << error;
    uint16_t division = 0;
    const std::vector<Track> tracks = readStandardMidi(writeMidiFile(midi), division);
    ASSERT_FALSE(testing::Test::HasFailure());
    std::vector<Message> got;
    for (Message m : channelMessages(tracks, 7)) {
        if ((m.bytes[0] & 0xF0) == 0xC0) continue;
        if ((m.bytes[0] & 0xF0) == 0x80) m.bytes = {0x97, m.bytes[1], 0};
        got.push_back(m);
    }
    const std::vector<Message> expected = {
        {0, {0x97, 60, 100}}, {0x10000005u, {0x97, 62, 90}}, {0x2FFFFFFFu, {0x97, 64, 80}}, {0x2FFFFFFFu, {0x97, 60, 0}}};
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace ml::authoring
