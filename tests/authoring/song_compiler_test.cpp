#include "authoring/song_compiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compile_midi.h"
#include "data/embedded_song.h"
#include "midi_builder.h"
#include "player/song_image.h"
#include "support/test_songs.h"

namespace ml::authoring {
namespace {

using test::Compiled;
using test::compileMidi;
using test::midiFile;
using test::Track;

// The second program answers to MIDI programs 1 and 5, so a program change to 5 comes out as bank
// program 1. No program answers to 9, which the refusal test needs. The text has no speech and no
// channel setup; tests that want these add them to the text or to the Bank they get back.
constexpr const char* kTwoPrograms = R"(
[[program]]
number = 0
osc1 = { mode = "sine", gain = 64 }

[[program]]
number = 1
midi = [1, 5]
osc1 = { mode = "pulse", gain = 64 }
)";

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. After a failed read the test carries on with whatever the bank holds by then, so the first
// failure printed is the one to look at.
Bank bankOf(const char* text) {
    Bank bank;
    std::string error;
    EXPECT_TRUE(readBank(text, "test.toml", bank, error)) << error;
    return bank;
}

// For songs that come from compiling a MIDI file. The hand-built songs below go through
// test::imageOf, a different function, so the qualifier matters there.
std::vector<uint8_t> imageOf(const SongData& song) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(writeSongImage(song, image, error)) << error;
    return image;
}

// Image -> MIDI file + bank -> image, through the files' bytes as a user would.
std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& image, std::vector<std::string>* warnings = nullptr) {
    SongImage located;
    SongImageError rejected;
    EXPECT_TRUE(readSongImage(image.data(), image.size(), located, rejected)) << rejected.message;
    MidiFile midi;
    Bank bank;
    std::vector<std::string> notes;
    std::string error;
    EXPECT_TRUE(decompileSong(decodeSongImage(located), midi, bank, notes, error)) << error;
    if (warnings != nullptr) *warnings = notes;
    // The bank goes out as text and into a fresh object, so a value that the text form loses shows
    // up as a difference in the final image. Handing the first bank straight to the compiler would
    // hide that.
    Bank reread;
    EXPECT_TRUE(readBank(writeBank(bank), "bank.toml", reread, error)) << error;
    const std::vector<uint8_t> midiBytes = writeMidiFile(midi);
    std::vector<uint8_t> again;
    CompileReport report;
    EXPECT_TRUE(compileSongImage(midiBytes.data(), midiBytes.size(), reread, "song.mid", again, report, error)) << error;
    return again;
}

// Equal images, or the first byte offset where they differ.
::testing::AssertionResult sameImage(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // Both bounds are tested before the bytes are. If one image is the start of the other, the
    // scan stops at the shorter length: 10 bytes against 12 with the same beginning reports byte
    // 10.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                         << ", first difference at byte " << i;
}

TEST(SongCompilerRoundTripTest, ImagesComeBackByteForByte) {
    const EmbeddedSong embedded = embeddedSongImage();
    const std::vector<uint8_t> embeddedImage(embedded.data, embedded.data + embedded.size);

    // Every program selects one patch, no events, an end tick without events.
    const std::vector<uint8_t> empty = test::imageOf(test::emptySong());

    // An end tick further away than one MIDI delta time reaches.
    SongData distant = test::emptySong();
    // One MIDI delta time holds 28 bits, at most 0x0FFFFFFF. Fifteen of those reach 0xEFFFFFF1,
    // still 15 ticks short, so at least sixteen delta times must add up to this end.
    distant.endTick = 0xF0000000u;
    const std::vector<uint8_t> distantImage = test::imageOf(distant);

    // Channel 15 plays without texts; tempo and time-signature changes at one
    // tick; controllers, bends and repeated keys at one tick.
    SongData busy = test::emptySong();
    busy.endTick = 5000;
    // The two entries at tick 960 differ only in tempo. Both must survive and in this order;
    // merging them into one would shorten the image.
    busy.globalEvents = {{0, 400000, 3, 4, 8}, {960, 350000, 6, 8, 12}, {960, 300000, 6, 8, 12}};
    busy.channels[15].notes = {{0, 60, 90}, {96, 60, 0}, {96, 60, 80}, {96, 64, 70}, {200, 60, 0}, {200, 64, 0}};
    busy.channels[2].notes = {{10, 40, 1}, {4000, 40, 0}};
    // The second program change shares tick 10 with the first note, so events of different kinds
    // meet at one tick.
    busy.channels[2].programs = {{0, 3}, {10, 100}};
    // 127, 127 sets all 14 bits of a bend, the largest value there is.
    busy.channels[2].pitchBends = {{0, 0, 64}, {20, 127, 127}};
    // Two values at tick 0: the first is overridden at once but still has to be kept for the bytes
    // to match.
    busy.channels[2].controllers[0] = {{0, 1}, {0, 2}, {30, 3}};
    busy.channels[2].controllers[6] = {{5, 0}};
    const std::vector<uint8_t> busyImage = test::imageOf(busy);

    // Bytes outside what their parameters name: an oscillator mode of 9 (it
    // plays as 1), a master compressor mode of 5, polyphony 200, and 70 texts.
    SongData odd = test::emptySong();
    // The patch map starts with one 4-byte offset for each of 128 programs, so the single patch
    // begins at 4 × 128 = 512 and the added number is the byte within that patch.
    odd.patches[512 + 2] = 9;
    // 200 lies above 127, the most a MIDI data byte can carry, so the value must survive through
    // the bank text.
    odd.patches[512 + 88] = 200;
    odd.globals[13] = 5;
    odd.speech = buildSpeechBlock(std::vector<std::string>(70, "AA_ !"));
    const std::vector<uint8_t> oddImage = test::imageOf(odd);

    // Holds pointers, so the images are not copied; the vectors outlive the loop.
    struct Case { const char* name; const std::vector<uint8_t>* image; };
    for (const Case& c : {Case{"embedded song", &embeddedImage}, Case{"empty song", &empty},
                          Case{"busy song", &busyImage}, Case{"odd values", &oddImage},
                          Case{"distant end", &distantImage}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        EXPECT_TRUE(sameImage(roundTrip(*c.image, &warnings), *c.image));
        for (const std::string& w : warnings) ADD_FAILURE() << w;
    }
}

// Starts from MIDI rather than from an image. Compiling rewrites some things, such as program 5
// becoming 1, so the comparison is between the first image and the one after the round trip, not
// between MIDI files.
TEST(SongCompilerRoundTripTest, MidiAndBankCompileDecompileCompileIsStable) {
    const std::vector<uint8_t> bytes = midiFile(
        0, 120,
        {Track{}
             .tempo(0, 500000)
             .at(0, {0xC0, 5})
             .at(0, {0xB0, 1, 30})
             .at(0, {0x90, 48, 100})
             .at(0, {0x99, 36, 100})
             .at(60, {0x89, 36, 0})
             .at(60, {0x80, 48, 0})
             .at(0, {0x90, 48, 90})
             .at(0, {0xE0, 0, 80})
             .tempo(0, 400000)
             .at(240, {0x80, 48, 0})
             .end()});
    const Compiled first = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(first.ok) << first.error;
    const std::vector<uint8_t> image = imageOf(first.song);
    EXPECT_TRUE(sameImage(roundTrip(image), image));
}

TEST(SongCompilerTest, MergesTracksAndKeepsTheTempoList) {
    // Format 1: a conductor track with the tempo changes, two instrument tracks
    // that use running status, the second starting later.
    const std::vector<uint8_t> bytes = midiFile(
        1, 96,
        {Track{}.tempo(0, 600000).at(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8}).tempo(384, 300000).end(),
         Track{}.at(0, {0x90, 60, 100}).at(96, {60, 0}).at(0, {62, 100}).at(96, {62, 0}).end(),
         Track{}.at(48, {0x91, 40, 90}).at(300, {40, 0}).at(0, {0xFF, 0x01, 1, 'x'}).at(100, {0xF0, 1, 0xF7}).end()});
    const Compiled c = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(c.ok) << c.error;
    // The tempo and the time signature at tick 0 share one entry; the tempo change at 384 makes
    // the second.
    ASSERT_EQ(c.song.globalEvents.size(), 2u);
    EXPECT_EQ(c.song.globalEvents[0].tick, 0u);
    EXPECT_EQ(c.song.globalEvents[0].tempo, 600000u);
    EXPECT_EQ(c.song.globalEvents[0].numerator, 3);
    // The file stores the denominator as a power of two: 2 means 2^2 = 4.
    EXPECT_EQ(c.song.globalEvents[0].denominator, 4);
    EXPECT_EQ(c.song.globalEvents[0].third, 8);
    EXPECT_EQ(c.song.globalEvents[1].tick, 384u);
    EXPECT_EQ(c.song.globalEvents[1].tempo, 300000u);
    EXPECT_EQ(c.song.globalEvents[1].numerator, 3);  // the time signature carries on
    EXPECT_EQ(c.song.ticksPerBeat, 96u);
    // The tracks end at 384, 192 and 48 + 300 + 0 + 100 = 448. The text event and the system
    // exclusive message leave no notes but their delta times still count.
    EXPECT_EQ(c.song.endTick, 448u);  // the last end-of-track
    // A message without a status byte reuses the last one, here note-on, and velocity 0 makes it a
    // note's end. Entry 1 is therefore the end of key 60 and entry 2 the start of 62, both at tick
    // 96.
    ASSERT_EQ(c.song.channels[0].notes.size(), 4u);
    EXPECT_EQ(c.song.channels[0].notes[2].tick, 96u);
    EXPECT_EQ(c.song.channels[0].notes[2].key, 62);
    ASSERT_EQ(c.song.channels[1].notes.size(), 2u);
    EXPECT_EQ(c.song.channels[1].notes[1].tick, 348u);
    EXPECT_EQ(c.song.channels[1].notes[1].velocity, 0);
}

TEST(SongCompilerTest, NoteOffsEndEarlierNotesBeforeTheSameKeyRestarts) {
    // Track 2 restarts key 60 at tick 96 before track 3 ends the first 60 there;
    // key 64 is a zero-length note (on, then off, at one tick), and two
    // overlapping 67s end one after the other.
    const std::vector<uint8_t> bytes = midiFile(
        1, 96,
        {Track{}.at(0, {0x90, 60, 100}).at(0, {0x90, 67, 100}).at(10, {0x90, 67, 90}).end(),
         Track{}.at(96, {0x90, 60, 80}).at(0, {0x90, 64, 70}).at(0, {0x80, 64, 0}).at(96, {0x80, 60, 0}).end(),
         Track{}.at(96, {0x80, 60, 0}).at(0, {0x80, 67, 0}).at(50, {0x80, 67, 0}).end()});
    const Compiled c = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(c.ok) << c.error;
    struct Expected { uint32_t tick; uint8_t key, velocity; };
    // Ends are not simply sorted ahead of starts at tick 96. The end of 60 from track 3 moves in
    // front of the restart from track 2, because it belongs to the note from tick 0. The end of 64
    // stays behind its own start, or that note would never end. The first 67 ends at 96 and the
    // second at 96 + 50 = 146.
    const Expected kNotes[] = {{0, 60, 100}, {0, 67, 100}, {10, 67, 90}, {96, 60, 0}, {96, 60, 80}, {96, 64, 70},
                               {96, 64, 0},  {96, 67, 0},  {146, 67, 0}, {192, 60, 0}};
    const auto& notes = c.song.channels[0].notes;
    // Must stop the test on a mismatch, since the loop indexes kNotes by the length of notes.
    ASSERT_EQ(notes.size(), std::size(kNotes));
    for (size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].tick, kNotes[i].tick);
        EXPECT_EQ(notes[i].key, kNotes[i].key);
        EXPECT_EQ(notes[i].velocity, kNotes[i].velocity);
    }
}

TEST(SongCompilerTest, ControllersAndProgramsGoThroughTheBank) {
    const std::vector<uint8_t> bytes = midiFile(
        0, 96,
        {Track{}
             .at(0, {0xC3, 5})       // MIDI program 5 selects bank program 1
             .at(0, {0xB3, 1, 20})   // modulation wheel: controller 1
             .at(0, {0xB3, 7, 90})   // volume: controller 7
             .at(0, {0xB3, 10, 64})  // pan: not mapped
             .at(0, {0xB3, 91, 40})  // not mapped
             .at(0, {0xD3, 50})      // channel pressure
             .at(0, {0xA3, 60, 50})  // poly pressure
             .at(0, {0x93, 60, 100})
             .at(0, {0xC9, 1})       // no notes on channel 10: dropped
             .at(96, {0x83, 60, 0})
             .end()});
    const Compiled c = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(c.ok) << c.error;
    const ChannelEvents& ch = c.song.channels[3];
    ASSERT_EQ(ch.programs.size(), 1u);
    EXPECT_EQ(ch.programs[0].program, 1);
    // Without a mapping in the bank text, MIDI controller 1 feeds list 0 and controller 7 feeds
    // list 6.
    ASSERT_EQ(ch.controllers[0].size(), 1u);
    EXPECT_EQ(ch.controllers[0][0].value, 20);
    ASSERT_EQ(ch.controllers[6].size(), 1u);
    EXPECT_EQ(ch.controllers[6][0].value, 90);
    // This program change is dropped silently: the exact count of two warnings below leaves no
    // room for a third.
    EXPECT_TRUE(c.song.channels[9].programs.empty());
    ASSERT_EQ(c.report.warnings.size(), 2u);
    // Left-out controllers are gathered into one warning with a total and their numbers, not one
    // warning per event.
    EXPECT_NE(c.report.warnings[0].find("2 controller events left out: controllers 10, 91"), std::string::npos)
        << c.report.warnings[0];
    // Channel pressure and poly pressure are counted together, one of each here.
    EXPECT_NE(c.report.warnings[1].find("2 pressure"), std::string::npos) << c.report.warnings[1];
}

TEST(SongCompilerTest, TheSustainPedalHoldsNoteOffsUntilItComesUp) {
    // Pedal down at 0; key 60 let go at 10 and struck again at 20; key 64 let
    // go at 30; pedal up at 50; key 67 let go at 60 under a second pedal that
    // stays down to the end of the file at 100.
    const std::vector<uint8_t> bytes = midiFile(
        0, 96,
        {Track{}
             .at(0, {0xB0, 64, 127})
             .at(0, {0x90, 60, 100})
             .at(0, {0x90, 64, 100})
             .at(10, {0x80, 60, 0})
             .at(10, {0x90, 60, 90})
             .at(10, {0x80, 64, 0})
             .at(20, {0xB0, 64, 0})
             .at(0, {0x80, 60, 0})  // after the pedal: ends the second 60 at once
             .at(0, {0x90, 67, 80})
             .at(5, {0xB0, 64, 100})
             .at(5, {0x80, 67, 0})
             .end(40)});
    struct Expected { uint32_t tick; uint8_t key, velocity; };
    // The held end of the first 60 comes out at 20, just ahead of the new strike, so the key is
    // free when it restarts. At tick 50 key 64 precedes key 60 because the pedal message, which
    // releases 64, stands before the note-off for 60 in the file. The last pedal value, 100,
    // counts as down just as 127 does, so 67 waits until the end at 60 + 40 = 100.
    const Expected kHeld[] = {{0, 60, 100}, {0, 64, 100}, {20, 60, 0}, {20, 60, 90}, {50, 64, 0},
                              {50, 60, 0},  {50, 67, 80}, {100, 67, 0}};
    const Compiled pedal = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(pedal.ok) << pedal.error;
    // The pedal is used up in shaping the notes, so it is not reported as a controller left out.
    EXPECT_TRUE(pedal.report.warnings.empty());
    const auto& notes = pedal.song.channels[0].notes;
    ASSERT_EQ(notes.size(), std::size(kHeld));
    for (size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].tick, kHeld[i].tick);
        EXPECT_EQ(notes[i].key, kHeld[i].key);
        EXPECT_EQ(notes[i].velocity, kHeld[i].velocity);
    }

    // A bank that gives controller 64 to the synthesizer gets it as a controller.
    Bank mapped = bankOf(kTwoPrograms);
    // The index is the synthesizer's controller list, the value the MIDI controller number that
    // feeds it.
    mapped.controllers[2] = 64;
    const Compiled plain = compileMidi(bytes, mapped);
    ASSERT_TRUE(plain.ok) << plain.error;
    // All three pedal messages arrive as plain values, and the notes are no longer held: the first
    // 60 ends at its own tick 10 instead of 20.
    EXPECT_EQ(plain.song.channels[0].controllers[2].size(), 3u);
    EXPECT_EQ(plain.song.channels[0].notes[2].tick, 10u);
    EXPECT_EQ(plain.song.channels[0].notes[2].velocity, 0);
}

TEST(SongCompilerTest, ExpressionScalesTheVolumeController) {
    const std::vector<uint8_t> bytes = midiFile(
        0, 96,
        {Track{}
             .at(0, {0x90, 60, 100})
             .at(0, {0xB0, 11, 64})   // expression alone: full volume × 64/127
             .at(10, {0xB0, 7, 100})  // volume 100 × 64/127
             .at(10, {0xB0, 11, 127})
             .at(10, {0xB0, 11, 0})
             .at(10, {0x80, 60, 0})
             .end()});
    const Compiled folded = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(folded.ok) << folded.error;
    const auto& volume = folded.song.channels[0].controllers[6];
    // Each change of either controller writes a new volume. Before any volume message the volume
    // counts as 127, giving 127 × 64/127 = 64; then 100 × 64/127 = 50.39 becomes 50, full
    // expression gives 100, and expression 0 gives 0.
    ASSERT_EQ(volume.size(), 4u);
    EXPECT_EQ(volume[0].value, 64);
    EXPECT_EQ(volume[1].value, 50);
    EXPECT_EQ(volume[2].value, 100);
    EXPECT_EQ(volume[3].value, 0);
    EXPECT_TRUE(folded.report.warnings.empty());

    // A bank that maps expression gets it as it is.
    Bank mapped = bankOf(kTwoPrograms);
    // Once the bank maps controller 11, it no longer scales the volume: list 6 holds just the 100
    // that was sent, and list 4 the three expression values.
    mapped.controllers[4] = 11;
    const Compiled plain = compileMidi(bytes, mapped);
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_EQ(plain.song.channels[0].controllers[6].size(), 1u);
    EXPECT_EQ(plain.song.channels[0].controllers[6][0].value, 100);
    EXPECT_EQ(plain.song.channels[0].controllers[4].size(), 3u);
}

TEST(SongCompilerTest, ChannelsStartOnTheirBankProgramAndDrumChannelsKeepIt) {
    Bank bank = bankOf(kTwoPrograms);
    // The first value is the program the channel starts on, the second whether it follows the
    // file's program changes.
    bank.channels[9] = {1, false};
    const std::vector<uint8_t> bytes = midiFile(
        0, 96, {Track{}.at(0, {0xC9, 0}).at(0, {0x99, 36, 100}).at(10, {0xC9, 1}).at(10, {0x89, 36, 0}).end()});
    const Compiled c = compileMidi(bytes, bank);
    ASSERT_TRUE(c.ok) << c.error;
    // The changes at ticks 0 and 10 are both ignored, so the bank's starting program is the one
    // entry left.
    ASSERT_EQ(c.song.channels[9].programs.size(), 1u);
    EXPECT_EQ(c.song.channels[9].programs[0].tick, 0u);
    EXPECT_EQ(c.song.channels[9].programs[0].program, 1);
}

TEST(SongCompilerTest, ChannelSixteenMovesToAFreeChannelUnlessTheBankSings) {
    // Controller 16 on channel 16 is the singer's text switch (controller 4).
    const std::vector<uint8_t> bytes = midiFile(
        0, 96, {Track{}.at(0, {0x90, 60, 100}).at(0, {0x9F, 50, 100}).at(90, {0xBF, 16, 1}).at(6, {0x8F, 50, 0}).at(0, {0x80, 60, 0}).end()});
    const Compiled moved = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(moved.ok) << moved.error;
    // Index 1 is the first channel after the one in use; the warning below calls it channel 2.
    EXPECT_EQ(moved.report.movedChannel, 1);
    EXPECT_TRUE(moved.song.channels[15].notes.empty());
    EXPECT_EQ(moved.song.channels[1].notes.size(), 2u);
    ASSERT_EQ(moved.report.warnings.size(), 1u);
    EXPECT_NE(moved.report.warnings[0].find("plays on the unused channel 2"), std::string::npos);

    // The speech key has to stand before the first [[program]]: in TOML a key after a table header
    // belongs to that table.
    const std::string singing = std::string("speech = [\"hEH_lOW !\"]\n") + kTwoPrograms;
    const Compiled sung = compileMidi(bytes, bankOf(singing.c_str()));
    ASSERT_TRUE(sung.ok) << sung.error;
    // -1 means that no channel was moved.
    EXPECT_EQ(sung.report.movedChannel, -1);
    EXPECT_EQ(sung.song.channels[15].notes.size(), 2u);
    // The text switch lands in list 3, controller 4 when counted from 1, at the tick of its
    // message.
    ASSERT_EQ(sung.song.channels[15].controllers[3].size(), 1u);
    EXPECT_EQ(sung.song.channels[15].controllers[3][0].tick, 90u);
    EXPECT_EQ(sung.song.channels[15].controllers[3][0].value, 1);
    EXPECT_FALSE(sung.song.speech.empty());

    // Every channel set up, notes on a few: channel 16 takes the first
    // channel without notes, whose own setup is then left out.
    Track setUp;
    // The cast is needed because 0xB0 | c is an int, and a braced list of bytes does not accept a
    // narrowing conversion.
    for (uint8_t c = 0; c < 16; ++c) setUp.at(0, {static_cast<uint8_t>(0xB0 | c), 7, 100});
    setUp.at(0, {0xC2, 1}).at(0, {0x90, 60, 100}).at(0, {0x91, 62, 100}).at(0, {0x9F, 50, 100});
    setUp.at(10, {0x80, 60, 0}).at(0, {0x81, 62, 0}).at(0, {0x8F, 50, 0});
    const Compiled quiet = compileMidi(midiFile(0, 96, {setUp.end()}), bankOf(kTwoPrograms));
    ASSERT_TRUE(quiet.ok) << quiet.error;
    // Channels 0 and 1 play notes, and channel 2 has only a volume and a program change, so it is
    // the first one without notes even though it is not empty.
    EXPECT_EQ(quiet.report.movedChannel, 2);
    EXPECT_TRUE(quiet.song.channels[15].notes.empty());
    ASSERT_EQ(quiet.song.channels[2].notes.size(), 2u);
    EXPECT_EQ(quiet.song.channels[2].notes[0].key, 50);
    EXPECT_TRUE(quiet.song.channels[2].programs.empty());  // channel 3's program change stayed out
    ASSERT_EQ(quiet.report.warnings.size(), 1u);
    EXPECT_NE(quiet.report.warnings[0].find("plays on channel 3 instead, which plays no notes"), std::string::npos)
        << quiet.report.warnings[0];

    // All sixteen channels play notes and no texts: nowhere to go.
    Track full;
    for (uint8_t c = 0; c < 16; ++c) full.at(0, {static_cast<uint8_t>(0x90 | c), 60, 100});
    const Compiled crowded = compileMidi(midiFile(0, 96, {full.end(10)}), bankOf(kTwoPrograms));
    // With no channel to spare the compile fails as a whole, rather than dropping channel 16's
    // notes with a warning.
    EXPECT_FALSE(crowded.ok);
    EXPECT_NE(crowded.error.find("nowhere to move it"), std::string::npos) << crowded.error;
}

// Channel 16 moved to a free channel takes its bank setup with it: it starts
// on channel 16's program, and channel 16's choice about the file's program
// changes holds on the channel it now plays on.
TEST(SongCompilerTest, AMovedChannelSixteenKeepsItsBankSetup) {
    const std::vector<uint8_t> bytes = midiFile(
        0, 96,
        {Track{}.at(0, {0x90, 60, 100}).at(0, {0x9F, 50, 100}).at(10, {0xCF, 0}).at(0, {0xC0, 5})
             .at(0, {0x8F, 50, 0}).at(0, {0x80, 60, 0}).end()});  // delta times
    struct Case { bool programChanges; std::vector<ProgramEvent> moved; };
    // Both cases start on the bank's program 1 at tick 0. The file's change to program 0 at tick
    // 10 is added only when channel 16 follows program changes.
    const Case kCases[] = {{false, {{0, 1}}}, {true, {{0, 1}, {10, 0}}}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.programChanges);
        Bank bank = bankOf(kTwoPrograms);
        bank.channels[15] = {1, k.programChanges};
        const Compiled c = compileMidi(bytes, bank);
        ASSERT_TRUE(c.ok) << c.error;
        ASSERT_EQ(c.report.movedChannel, 1);
        const std::vector<ProgramEvent>& got = c.song.channels[1].programs;
        ASSERT_EQ(got.size(), k.moved.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tick, k.moved[i].tick) << i;
            EXPECT_EQ(got[i].program, k.moved[i].program) << i;
        }
        // Channel 1 keeps its own setup: program changes on, MIDI program 5 is program 1.
        ASSERT_FALSE(c.song.channels[0].programs.empty());
        // Looks at the last entry only, so a starting program at tick 0 may come before it. The
        // delta of 0 after channel 16's change puts this one at tick 10 as well.
        EXPECT_EQ(c.song.channels[0].programs.back().tick, 10u);
        EXPECT_EQ(c.song.channels[0].programs.back().program, 1);
    }
}

TEST(SongCompilerTest, TheSongEndsAtTheLastEndOfTrackAndKeepsHeldNotes) {
    // The note on channel 2 is held past every other event.
    const std::vector<uint8_t> bytes =
        midiFile(1, 96,
                 {Track{}.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0}).end(),
                  Track{}.at(0, {0x91, 40, 100}).at(5000, {0x81, 40, 0}).end(20)});
    const Compiled c = compileMidi(bytes, bankOf(kTwoPrograms));
    ASSERT_TRUE(c.ok) << c.error;
    // The second track ends at 5000 + 20 = 5020, long after the first at 96; the later end counts.
    EXPECT_EQ(c.song.endTick, 5020u);
    EXPECT_EQ(c.song.channels[1].notes.back().tick, 5000u);
}

TEST(SongCompilerTest, RefusesWhatTheImageCannotHoldSayingWhere) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // A division with its top bit set means SMPTE timing, so 0xFFFF is refused for that reason,
    // not for its size. The gap of 0x1000000 is 16777216 ticks, one more than 24 bits can hold; it
    // limits the space between events, while the end tick alone may lie further out, as the
    // distant song shows. A denominator of 2^9 would be 512, more than a byte holds.
    const Case kCases[] = {
        {"format 2", midiFile(2, 96, {Track{}.end()}), "song.mid: format 2 files"},
        {"SMPTE division", midiFile(0, 0xE728, {Track{}.end()}), "SMPTE"},
        {"division 0", midiFile(0, 0, {Track{}.end()}), "0 ticks per quarter note"},
        {"huge division", midiFile(0, 0xFFFF, {Track{}.end()}), "SMPTE"},
        {"unknown program", midiFile(0, 96, {Track{}.at(0, {0x90, 60, 1}).at(1920, {0xC0, 9}).end()}),
         "song.mid: track 1, tick 1920: channel 1 changes to program 9, which the bank does not have"},
        {"gap too long", midiFile(0, 96, {Track{}.at(0, {0x90, 60, 1}).at(0x1000000, {0x80, 60, 0}).end()}),
         "song.mid: track 1, tick 16777216: this note event comes 16777216 ticks after"},
        {"time signature", midiFile(0, 96, {Track{}.at(0, {0xFF, 0x58, 4, 4, 9, 24, 8}).end()}), "2^9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Compiled result = compileMidi(c.bytes, bankOf(kTwoPrograms));
        EXPECT_FALSE(result.ok);
        // Searches for a fragment, so the rest of the wording can change. The fragments that name
        // a track and tick pin down the place reported to the user.
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
}

// Reads in binary mode so that MIDI bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error, so callers have to check for that.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(MEADOWLIGHTS_SOURCE_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SongCompilerTest, TheReadmeExampleCompilesAndPlaysBothPrograms) {
    const std::string midi = sourceFile("docs/example/song.mid");
    const std::string bankText = sourceFile("docs/example/bank.toml");
    // Tells a missing example file apart from one that fails to compile.
    ASSERT_FALSE(midi.empty());
    const Bank bank = bankOf(bankText.c_str());
    const Compiled c = compileMidi(std::vector<uint8_t>(midi.begin(), midi.end()), bank);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_TRUE(c.report.warnings.empty());
    ASSERT_EQ(c.song.channels[1].programs.size(), 1u);
    EXPECT_EQ(c.song.channels[1].programs[0].program, 1);
    EXPECT_FALSE(c.song.channels[0].notes.empty());
    EXPECT_EQ(c.song.ticksPerBeat, 480u);
    // The README shows the bank in full.
    EXPECT_NE(sourceFile("README.md").find(bankText.substr(bankText.find("name = "))), std::string::npos);
}

}  // namespace
}  // namespace ml::authoring
