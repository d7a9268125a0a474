/*
 * Checks the Standard MIDI File reader and writer on byte strings made up in memory, so every
 * offset and length is known. Sound files go through readMidiFile and are compared event by event,
 * with ticks counted from the start of the track. Broken ones must make it return false and fill a
 * MidiError, whose parts are checked first as fragments and then as the full sentence from
 * describe. The last tests wrap a file in RIFF and send a song through writeMidiFile and back.
 * Each test builds its own data, so they share no state and can run in any order.
 */
#include "authoring/midi_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi_builder.h"

namespace ml::authoring {
namespace {

using test::midiFile;
using test::Track;

// Two tracks go in: a conductor track of metas only, and one that mixes notes, sysex and program
// changes. Running status is written by leaving the status byte out, as in {64, 90}, and the
// reader must put 0x90 back into the event it returns.
TEST(MidiFileTest, ReadsRunningStatusMetasAndSysexWithAbsoluteTicks) {
    const std::vector<uint8_t> bytes = midiFile(
        1, 480,
        {Track{}.tempo(0, 600000).at(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8}).end(1920),
         Track{}
             .at(0, {0x90, 60, 100})
             .at(0, {64, 90})                    // running status
             .at(240, {0xF0, 0x03, 1, 2, 0xF7})  // sysex keeps the running status
             .at(0, {60, 0})
             .at(240, {0xC1, 5})
             .at(0, {7})                         // running program change
             .at(10, {0xE1, 0, 64})
             .end(5)});
    MidiFile file;
    MidiError error;
    ASSERT_TRUE(readMidiFile(bytes.data(), bytes.size(), file, error)) << error.describe("x.mid");
    EXPECT_EQ(file.format, 1);
    EXPECT_EQ(file.division, 480);
    ASSERT_EQ(file.tracks.size(), 2u);
    const auto& conductor = file.tracks[0].events;
    ASSERT_EQ(conductor.size(), 3u);
    // For a meta event, data1 holds the meta type and payload its data bytes read as one
    // big-endian number. The time signature bytes 3, 2, 24, 8 therefore become 0x03021808.
    EXPECT_EQ(conductor[0].data1, kMetaTempo);
    EXPECT_EQ(conductor[0].payload, 600000u);
    EXPECT_EQ(conductor[1].payload, 0x03021808u);
    EXPECT_EQ(conductor[2].tick, 1920u);

    struct Expected { uint32_t tick; uint8_t status, a, b; };
    // Ticks are running sums of the deltas: 0, 0, 240, 240, 480, 480, 490, 495. The note at tick
    // 240 carried no status byte and follows the sysex, so it shows that the reader kept 0x90
    // across it; likewise the second program change takes over 0xC1.
    const Expected kEvents[] = {{0, 0x90, 60, 100},   {0, 0x90, 64, 90}, {240, kSysexStatus, 0, 0},
                                {240, 0x90, 60, 0},   {480, 0xC1, 5, 0}, {480, 0xC1, 7, 0},
                                {490, 0xE1, 0, 64},   {495, kMetaStatus, kMetaEndOfTrack, 0}};
    const auto& events = file.tracks[1].events;
    // This must stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(events.size(), std::size(kEvents));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].tick, kEvents[i].tick);
        EXPECT_EQ(events[i].status, kEvents[i].status);
        // The zeros in the sysex row only fill the struct; for that event just tick and status are
        // compared.
        if (events[i].status != kSysexStatus) {
            EXPECT_EQ(events[i].data1, kEvents[i].a);
            EXPECT_EQ(events[i].data2, kEvents[i].b);
        }
    }
}

// The header is built with no tracks, so its count has to be patched by hand before the chunks are
// appended. The count announces MTrk chunks only: with the XYZW chunk in front, one track must
// still be found and the count of 1 must still be met.
TEST(MidiFileTest, SkipsChunksOfUnknownKinds) {
    std::vector<uint8_t> bytes = midiFile(0, 96, {});
    bytes[11] = 1;  // one track
    // The chunk's length is 2 and the bytes 9, 9 are its body; the reader has to step over exactly
    // 8 + 2 bytes to land on the next MTrk.
    bytes.insert(bytes.end(), {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 9, 9});
    const std::vector<uint8_t> track = midiFile(0, 96, {Track{}.at(0, {0x90, 60, 1}).end(4)});
    // Skips the donor file's own header, 8 bytes of chunk head and 6 of data, so that only its
    // MTrk chunk is appended.
    bytes.insert(bytes.end(), track.begin() + 14, track.end());
    MidiFile file;
    MidiError error;
    ASSERT_TRUE(readMidiFile(bytes.data(), bytes.size(), file, error)) << error.message;
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].events.size(), 2u);
}

// Takes the bytes by value, so the caller's good file stays whole for the next case. A size of 11
// cuts between the two bytes of the track count, which sit at 10 and 11.
std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Overwrites the first track's length, which starts at 18: 14 header bytes and then the four
// letters MTrk. The bytes go in with the highest first, so 1000 becomes 0, 0, 3, 0xE8. The file
// must already hold at least 22 bytes.
std::vector<uint8_t> withChunkLength(std::vector<uint8_t> bytes, uint32_t length) {
    for (int i = 0; i < 4; ++i) bytes[18 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
    return bytes;
}

TEST(MidiFileTest, RefusesBrokenFilesSayingWhere) {
    const std::vector<uint8_t> good = midiFile(0, 96, {Track{}.at(0, {0x90, 60, 100}).end(96)});
    Track absurd;
    // The largest delta that four bytes can hold is 0x0FFFFFFF. Sixteen of them add up to
    // 4294967280, which still fits 32 bits; the seventeenth carries the sum past that, so a reader
    // that merely added would wrap round to a small tick.
    for (int i = 0; i < 17; ++i) absurd.at(0x0FFFFFFF, {0x90, 60, 0});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
        uint32_t track;
    };
    // Each row breaks one rule. Track 0 in the last column means that the fault belongs to the
    // file's layout, such as its header, a chunk length or the track count; faults among a track's
    // events give its number counted from 1. In the five-byte number, four bytes of 0x81 all have
    // the continuation bit set, so a fifth would be needed. The meta past the track claims 0x40 =
    // 64 bytes where one follows.
    const Case kCases[] = {
        {"not midi", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "does not start with \"MThd\"", 0},
        {"truncated header", truncated(good, 11), "ends inside its header", 0},
        {"short header length", [&] { auto b = good; b[7] = 4; return b; }(), "6 are needed", 0},
        {"chunk past the end", withChunkLength(good, 1000), "runs past the end of the file", 0},
        {"missing track", [&] { auto b = good; b[11] = 2; return b; }(), "announces 2 tracks", 0},
        {"no end of track", midiFile(0, 96, {Track{}.at(0, {0x90, 60, 100})}), "no end-of-track", 1},
        {"absurd delta", midiFile(0, 96, {absurd.end()}), "past tick", 1},
        {"five-byte number", midiFile(0, 96, {Track{}.at(0, {0xFF, 0x01, 0x81, 0x81, 0x81, 0x81, 0x01}).end()}),
         "longer than 4 bytes", 1},
        {"data without status", midiFile(0, 96, {Track{}.at(0, {60, 100}).end()}), "without a status byte", 1},
        {"status inside a message", midiFile(0, 96, {Track{}.at(0, {0x90, 60, 0x90}).end()}), "where a data byte", 1},
        {"meta past the track", midiFile(0, 96, {Track{}.at(0, {0xFF, 0x01, 0x40, 'a'})}), "runs past the end of the track",
         1},
        {"system status", midiFile(0, 96, {Track{}.at(0, {0xF8}).end()}), "cannot stand in a file", 1},
        {"track ends in a message", midiFile(0, 96, {Track{}.at(0, {0x90, 60})}), "inside a channel message", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MidiFile file;
        MidiError error;
        EXPECT_FALSE(readMidiFile(c.bytes.data(), c.bytes.size(), file, error));
        // Only a fragment is looked for, so the wording around it may change; whole sentences are
        // pinned in the next test.
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
        EXPECT_EQ(error.track, c.track);
    }
}

// A reader's fault is always in the file's structure, so the message says
// where and that a sound copy of the file is what helps.
TEST(MidiFileTest, ErrorsNameTrackAndTickOrByteAndWhatToDo) {
    const std::string damaged =
        "; the file is damaged or cut short: copy it again, or save it again from the program that made it";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The literals hold zero bytes, at which a C string would end, so their sizes are passed
    // along. In the second row the length byte 0x90 is 144 and the length field starts at byte 18.
    // In the third the delta 0x60 gives tick 96. Faults of layout are told by byte, faults in a
    // track by track and tick, and a file of another kind gets its own advice in place of the
    // shared ending.
    const Case cases[] = {
        {"not a MIDI file", "RIFF", "song.mid: byte 0: not a MIDI file: it does not start with \"MThd\"; give a Standard MIDI File (.mid)"},
        {"track cut short", std::string("MThd\0\0\0\6\0\1\0\1\0\140MTrk\0\0\0\x90\0", 24),
         "song.mid: byte 18: the chunk length of 144 bytes runs past the end of the file" + damaged},
        {"status byte a file cannot hold", std::string("MThd\0\0\0\6\0\1\0\1\0\140MTrk\0\0\0\4\x60\xF4\0\0", 26),
         "song.mid: track 1, tick 96: status byte 0xF4 cannot stand in a file" + damaged},
    };
    for (const Case& c : cases) {
        MidiFile file;
        MidiError error;
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        ASSERT_FALSE(readMidiFile(data, c.bytes.size(), file, error)) << c.name;
        EXPECT_EQ(error.describe("song.mid"), c.expected) << c.name;
    }
}

// A RIFF file of form "RMID" (.rmi) holds a Standard MIDI File in its
// "data" chunk, after chunks of other kinds; faults are told at offsets of
// the whole file.
TEST(MidiFileTest, AMidiFileInARiffDataChunkReadsAsTheFileItself) {
    // The track length 0x0c covers 12 bytes: a note-on, a note-off 0x60 ticks later and the end of
    // track, four bytes each with their deltas. With 14 + 8 bytes in front that makes 34.
    const std::string bare("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x0c\0\x90\x3c\x40\x60\x80\x3c\0\0\xff\x2f\0", 34);
    // RIFF stores its sizes lowest byte first, the reverse of the MIDI chunks inside it.
    const auto little = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const auto wrapped = [&](const std::string& midi) {
        // The size says 5, without the padding byte that RIFF adds after an odd chunk. A reader
        // that forgot the padding would look for the data chunk one byte too early.
        const std::string info = "LIST" + little(5) + "INFOx" + std::string(1, '\0');  // odd: padded
        const std::string data = "data" + little(static_cast<uint32_t>(midi.size())) + midi;
        // The outer size counts everything after itself: 4 for the form name, 14 for LIST and 42
        // for data give 60 with the bare file inside.
        return "RIFF" + little(static_cast<uint32_t>(4 + info.size() + data.size())) + "RMID" + info + data;
    };
    const auto read = [](const std::string& bytes, MidiFile& file, MidiError& error) {
        return readMidiFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error);
    };
    const std::string rmi = wrapped(bare);
    EXPECT_TRUE(looksLikeMidi(reinterpret_cast<const uint8_t*>(rmi.data()), rmi.size()));
    MidiFile plain, riff;
    MidiError error;
    ASSERT_TRUE(read(bare, plain, error)) << error.message;
    ASSERT_TRUE(read(rmi, riff, error)) << error.message;
    // Both results are written out again and the bytes compared, which covers the whole files
    // without a comparison field by field.
    EXPECT_EQ(writeMidiFile(riff), writeMidiFile(plain));
    ASSERT_EQ(riff.tracks.size(), 1u);
    EXPECT_EQ(riff.tracks[0].events.size(), 3u);
    // The MIDI file starts at byte 34 of the RIFF file (12 + 14 of the
    // LIST chunk + 8): its track's length, at 18 in it, is at 52.
    std::string cut = bare;
    // Byte 21 is the lowest byte of the track length, raised from 12 to 32 while the data stays
    // the same.
    cut[21] = '\x20';
    EXPECT_FALSE(read(wrapped(cut), riff, error));
    EXPECT_EQ(error.offset, 52u);
    EXPECT_EQ(error.message, "the chunk length of 32 bytes runs past the end of the file");
    // A RIFF file of another form, a wave, is no MIDI file.
    const std::string wave = "RIFF" + little(4 + bare.size() + 8) + "WAVEdata" + little(bare.size()) + bare;
    EXPECT_FALSE(looksLikeMidi(reinterpret_cast<const uint8_t*>(wave.data()), wave.size()));
}

// Builds a song in memory, writes it, reads it back and compares the events. The large ticks
// matter: a delta of 200000 needs three bytes and one of 5000000 needs four, so the longer
// variable-length forms are used in both directions.
TEST(MidiFileTest, WrittenFilesReadBackEventForEvent) {
    MidiFile file;
    file.division = 192;
    MidiTrack conductor;
    // The name is a field of the track and no entry in events, yet it comes back as a track-name
    // meta at the front.
    conductor.name = "tempo";
    conductor.events.push_back({0, kMetaStatus, kMetaTempo, 0, 500000, 3});
    conductor.events.push_back({0, kMetaStatus, kMetaTimeSignature, 0, 0x06031808, 4});
    conductor.events.push_back({5000000, kMetaStatus, kMetaEndOfTrack, 0, 0, 0});
    MidiTrack notes;
    notes.events.push_back({0, 0x92, 60, 100, 0, 0});
    notes.events.push_back({0, 0x92, 64, 100, 0, 0});
    notes.events.push_back({200000, 0x82, 60, 64, 0, 0});
    notes.events.push_back({200000, 0xC2, 9, 0, 0, 0});
    notes.events.push_back({200001, kMetaStatus, kMetaEndOfTrack, 0, 0, 0});
    file.tracks = {conductor, notes};

    const std::vector<uint8_t> bytes = writeMidiFile(file);
    MidiFile back;
    MidiError error;
    ASSERT_TRUE(readMidiFile(bytes.data(), bytes.size(), back, error)) << error.message;
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(back.division, 192);
    ASSERT_EQ(back.tracks.size(), 2u);
    ASSERT_EQ(back.tracks[0].events.size(), 4u);  // the track name comes first
    EXPECT_EQ(back.tracks[0].events[0].data1, kMetaTrackName);
    for (size_t t = 0; t < 2; ++t) {
        const auto& want = file.tracks[t].events;
        const auto& got = back.tracks[t].events;
        // Lines the two lists up at their ends, so that events the writer put in front are passed
        // over: 4 - 3 = 1 for the conductor.
        const size_t skip = got.size() - want.size();
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(i));
            EXPECT_EQ(got[i + skip].tick, want[i].tick);
            EXPECT_EQ(got[i + skip].status, want[i].status);
            EXPECT_EQ(got[i + skip].data1, want[i].data1);
            EXPECT_EQ(got[i + skip].payload, want[i].payload);
        }
    }
}

}  // namespace
}  // namespace ml::authoring
