/*
 * Checks that one text using many kinds of statement parses into the expected song data and can be
 * written as an image, and that small faulty texts are refused with a message that tells what is
 * wrong.
 */
#include "player/song_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

TEST(SongText, EventsPatchesAndBlocks) {
    const char* text = R"(# a comment
ticks-per-beat 48
tempo 96 150 3 4 24   # the tempo
tempo 0 120
globals 1 2 3
speech hel lo
patch 1
  osc1 3 0 64 64 0 100
  route 0 100 37
end
patch 0
end
channel 2
  program 0 1
  note 10 C4 100 20
  chord 30 5 90 A3 C#4
  notes 30 10 4 80 Bb2 - 60
  control 0 7 99
  bend 5 8192
end
)";
    SongData song;
    std::string error;
    ASSERT_TRUE(parseSongText(text, song, error)) << error;
    EXPECT_EQ(song.ticksPerBeat, 48u);
    ASSERT_EQ(song.globalEvents.size(), 2u);
    // Tempo is kept in microseconds per beat: 60000000 / 120 = 500000, and 150 beats per minute
    // give 400000.
    EXPECT_EQ(song.globalEvents[0].tempo, 500000u);  // sorted by tick
    EXPECT_EQ(song.globalEvents[1].tempo, 400000u);
    EXPECT_EQ(song.globalEvents[1].third, 24);
    EXPECT_EQ(song.globals, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(song.endTick, 96u);  // the last event: the tempo change

    // The 'notes' line starts at tick 30 with a step of 10 and a length of 4: Bb2 sounds from 30
    // to 34, the rest takes 40, and key 60 sounds from 50 to 54.
    const ChannelEvents& ch = song.channels[2];
    struct Note {
        uint32_t tick;
        uint8_t key, velocity;
    };
    // A note end at a tick comes before the starts of that tick; a rest ('-') skips a step.
    const Note kNotes[] = {{10, 60, 100}, {30, 60, 0}, {30, 57, 90}, {30, 61, 90}, {30, 46, 80},
                           {34, 46, 0},   {35, 57, 0}, {35, 61, 0},  {50, 60, 80}, {54, 60, 0}};
    ASSERT_EQ(ch.notes.size(), std::size(kNotes));
    for (size_t i = 0; i < ch.notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ch.notes[i].tick, kNotes[i].tick);
        EXPECT_EQ(ch.notes[i].key, kNotes[i].key);
        EXPECT_EQ(ch.notes[i].velocity, kNotes[i].velocity);
    }
    EXPECT_EQ(ch.programs[0].program, 1);
    // The text numbers controllers from 1, so 7 is index 6.
    EXPECT_EQ(ch.controllers[6][0].value, 99);
    // 8192 is 64 * 128, so the part above the low seven bits is 64.
    EXPECT_EQ(ch.pitchBends[0].high, 64);

    // Table of two entries, patch 0 (90 bytes) then patch 1 with one route.
    ASSERT_EQ(song.patches.size(), 8u + 90 + 93);
    // Table entries take 4 bytes each, so patch 0 starts at 8 and patch 1 at 8 + 90 = 98, although
    // the text defines patch 1 first.
    EXPECT_EQ(song.patches[0], 8);
    EXPECT_EQ(song.patches[4], 98);
    EXPECT_EQ(song.patches[8 + 88], 8);        // default polyphony
    EXPECT_EQ(song.patches[98 + 2], 3);        // osc1 mode of patch 1
    EXPECT_EQ(song.patches[98 + 89], 1);       // route count
    // A route's three bytes follow the 90 fixed ones, so its last value is at 92.
    EXPECT_EQ(song.patches[98 + 92], 37);      // route destination
    EXPECT_EQ(song.speech, buildSpeechBlock({"hel lo"}));
    std::vector<uint8_t> image;
    EXPECT_TRUE(writeSongImage(song, image, error)) << error;
}

TEST(SongText, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case kCases[] = {
        {"tempo 0 120\nbogus 1\n", "line 2: unknown statement 'bogus'"},
        {"channel 0\n note 0 H4 1 1\nend\n", "line 2: 'H4' is not a key"},
        {"channel 16\nend\n", "line 1: 16 is larger than 15"},
        {"patch 1\nend\n", "patch 0 is missing"},
        {"patch 0\n osc1 1 2\nend\n", "line 2: osc1 takes 6 values"},
        {"channel 0\n note 0 C4 1 1\n", "has no 'end'"},
        {"end\n", "line 1: 'end' outside"},
        {"channel 0\n control 0 0 5\nend\n", "line 2: controllers are numbered 1 to 7"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        SongData song;
        std::string error;
        EXPECT_FALSE(parseSongText(c.text, song, error));
        // Only part of the message has to match, so the words around it may change.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace ml
