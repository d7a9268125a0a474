/*
 * Checks that a song survives being written to an image, read back and written again, that the
 * writer turns down songs the format cannot hold, and that a speech block has its exact byte
 * layout.
 */
#include "player/song_image_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_songs.h"

namespace ml {
namespace {

SongData richSong() {
    SongData song = test::emptySong();
    song.ticksPerBeat = 480;
    song.endTick = 20000;
    // Two events share tick 1920, so the round trip also covers the order of events at equal
    // ticks.
    song.globalEvents = {{0, 500000, 4, 4, 8}, {1920, 428571, 3, 4, 24}, {1920, 400000, 3, 4, 24}};
    for (int c : {0, 2, 9, 15}) {
        ChannelEvents& ch = song.channels[c];
        for (uint32_t i = 0; i < 20; ++i) {
            // Velocities run from 1 to 115, so no start carries the 0 of a note end, and each end,
            // 100 ticks on, precedes the next start at 120.
            ch.notes.push_back({i * 120, static_cast<uint8_t>(40 + (i * 7 + c) % 50), static_cast<uint8_t>(1 + i * 6)});
            ch.notes.push_back({i * 120 + 100, static_cast<uint8_t>(40 + (i * 7 + c) % 50), 0});
        }
        ch.programs = {{0, static_cast<uint8_t>(c % 4)}, {960, 3}};
        ch.pitchBends = {{10, 0, 64}, {20, 127, 127}, {20, 0, 0}};
        for (int k = 0; k < kControllerCount; ++k) ch.controllers[k] = {{static_cast<uint32_t>(k * 30), 127}, {5000, 1}};
    }
    song.channels[2].controllers[3].clear();
    song.speech = buildSpeechBlock({"hel lo", "there"});
    return song;
}

TEST(SongImageWriter, RoundTripIsByteIdentical) {
    const std::vector<uint8_t> first = test::imageOf(richSong());
    SongImage image;
    SongImageError error;
    ASSERT_TRUE(readSongImage(first.data(), first.size(), image, error)) << error.message;
    const SongData decoded = decodeSongImage(image);
    EXPECT_EQ(decoded.channels[2].notes.size(), 40u);
    EXPECT_EQ(decoded.globalEvents[1].tempo, 428571u);
    EXPECT_EQ(decoded.channels[9].pitchBends[1].high, 127);
    // Writing the decoded song again lets one comparison reach fields the checks above skip.
    const std::vector<uint8_t> second = test::imageOf(decoded);
    EXPECT_EQ(first, second);
}

TEST(SongImageWriter, RefusesWhatTheFormatCannotHold) {
    struct Case {
        const char* name;
        void (*change)(SongData&);
        const char* words;
    };
    // 0x1000000 is 16777216, one more than 24 bits hold; the first event's gap is counted from
    // tick 0.
    const Case kCases[] = {
        {"list going back", [](SongData& s) { s.channels[0].notes = {{10, 60, 1}, {9, 60, 0}}; }, "comes before"},
        {"delta beyond 24 bits", [](SongData& s) { s.channels[0].notes = {{0, 60, 1}, {0x1000000, 60, 0}}; },
         "at most 16777215"},
        {"first event beyond 24 bits", [](SongData& s) { s.globalEvents = {{0x1000000, 500000, 4, 4, 8}}; },
         "global events"},
        {"events without notes", [](SongData& s) { s.channels[5].programs = {{0, 1}}; }, "channel 5"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SongData song = test::emptySong();
        c.change(song);
        std::vector<uint8_t> image;
        std::string error;
        EXPECT_FALSE(writeSongImage(song, image, error));
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
}

TEST(SongImageWriter, SpeechBlockLayout) {
    // The count and two offsets take 12 bytes, so the first text starts at 12; 'ab' and its zero
    // take three more, which puts the second at 15.
    const std::vector<uint8_t> block = buildSpeechBlock({"ab", ""});
    EXPECT_EQ(block, (std::vector<uint8_t>{2, 0, 0, 0, 12, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 0, 0}));
}

}  // namespace
}  // namespace ml
