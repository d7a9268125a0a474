#include "data/embedded_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "player/song_image_writer.h"
#include "player/song_player.h"

namespace ml {
namespace {

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(EmbeddedSong, ReadsToItsLastByteAndOpens) {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    ASSERT_TRUE(readSongImage(song.data, song.size, image, error)) << error.message << " at " << error.offset;
    EXPECT_EQ(image.size, song.size);
    EXPECT_EQ(image.speechOffset + image.speechSize, song.size);

    auto player = std::make_unique<SongPlayer>();
    ASSERT_TRUE(player->open(song.data, song.size, 44100, &error)) << error.message;
    EXPECT_GE(player->songFrames, 10u * 44100);
    EXPECT_LE(player->songFrames, 25u * 44100);
    EXPECT_GE(image.globalEventCount, 2u);  // a tempo change
    int channels = 0;
    for (const ChannelLists& ch : image.channels) channels += ch.notes.count != 0 ? 1 : 0;
    EXPECT_GE(channels, 3);
}

// The patch map holds a patch for every program the song selects, each of
// 90 + 3 × routes bytes, back to back after the offset table.
TEST(EmbeddedSong, PatchMapCoversEveryProgram) {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    ASSERT_TRUE(readSongImage(song.data, song.size, image, error));
    const uint8_t* map = image.patches;
    const uint32_t count = loadU32(map) / 4;  // the first patch follows the table
    ASSERT_GE(count, 1u);
    uint32_t expected = 4 * count;
    for (uint32_t p = 0; p < count; ++p) {
        SCOPED_TRACE(p);
        const uint32_t offset = loadU32(map + 4 * p);
        ASSERT_EQ(offset, expected);
        ASSERT_LE(offset + 90u, image.patchSize);
        EXPECT_GE(map[offset + 88], 1);  // polyphony
        expected = offset + 90 + 3u * map[offset + 89];
        for (uint32_t i = 0; i < 88; ++i) EXPECT_LE(map[offset + i], 127) << "byte " << i;
    }
    EXPECT_EQ(expected, image.patchSize);
    const ProgramUsage usage = collectProgramUsage(image);
    for (int32_t c = 0; c < kChannelCount; ++c) {
        for (uint32_t p = count; p < 128; ++p) EXPECT_FALSE(usage.uses(c, p)) << c << " " << p;
    }
    EXPECT_GE(image.globalsSize, kGlobalsBytesRead);
}

// One note event of the speech channel, with the reader's state just before
// the engine received it.
struct SpeechNote {
    uint32_t tick;
    bool on;
    int32_t waitNoteOn;
    int32_t waitNoteOff;
    bool atTextStart;  // nothing of the selected text read yet
};

struct SongRun {
    std::vector<SpeechNote> notes;
    bool onAndOffTogether = false;  // one step held both a note-on and a note-off of the speech channel
    float peak = 0.0f;              // largest sample magnitude of what the export writes
    SpeechSynth endState;
    SpeechTextTable texts;
};

// Plays the embedded song the way the export does, frame-exact up to every
// event, and looks at the speech channel's reader before each step.
SongRun playEmbeddedSong() {
    SongRun run;
    const EmbeddedSong song = embeddedSongImage();
    auto player = std::make_unique<SongPlayer>();
    SongImageError error;
    EXPECT_TRUE(player->open(song.data, song.size, 44100, &error)) << error.message;
    run.texts = player->image.speechTexts;
    player->play(0);
    std::vector<float> buffer(2 * 4096);
    while (player->state() == PlayState::Playing) {
        for (uint32_t left = player->samplesToNext; left != 0;) {
            const uint32_t n = std::min<uint32_t>(left, 4096);
            player->renderEngine(buffer.data(), n, false);
            for (uint32_t i = 0; i < 2 * n; ++i) run.peak = std::max(run.peak, std::fabs(buffer[i]));
            left -= n;
        }
        const SpeechSynth& s = player->engine.speech;
        const SpeechNote before{0, false, s.waitNoteOn, s.waitNoteOff,
                                s.textPos == s.textStart && s.segment >= 4};
        player->advance();
        // Walk the step's messages: status bytes, then 0, 1 or 2 data bytes.
        const uint8_t* m = player->messages.bytes;
        uint8_t status = 0;
        bool on = false, off = false;
        for (size_t i = 0; m[i] != 0xFD;) {
            if (m[i] & 0x80) status = m[i++];
            const int kind = status >> 4;
            const size_t data = (kind == 0xC || kind == 0xD) ? 1 : kind == 0xF ? 0 : 2;
            if ((status & 15) == kSpeechChannel && (kind == 0x8 || kind == 0x9)) {
                SpeechNote note = before;
                note.tick = player->currentTick;
                note.on = kind == 0x9 && m[i + 1] != 0;
                (note.on ? on : off) = true;
                run.notes.push_back(note);
            }
            i += data;
        }
        run.onAndOffTogether = run.onAndOffTogether || (on && off);
    }
    run.endState = player->engine.speech;
    return run;
}

// Channel 15 sings its texts in time: the first syllable starts with the
// song, and every later note-on finds the reader waiting on a "!" and every
// note-off on a "_". A note event that finds no pause is lost, and from then
// on the words run one note behind the music.
TEST(EmbeddedSong, SpeechChannelSingsInStepWithItsNotes) {
    const SongRun run = playEmbeddedSong();
    ASSERT_NE(run.texts.texts[0], nullptr);
    ASSERT_NE(run.texts.texts[1], nullptr);
    ASSERT_GE(run.notes.size(), 20u);
    EXPECT_FALSE(run.onAndOffTogether);
    EXPECT_TRUE(run.notes[0].on);
    EXPECT_EQ(run.notes[0].tick, 0u);
    EXPECT_TRUE(run.notes[0].atTextStart);
    for (size_t i = 1; i < run.notes.size(); ++i) {
        const SpeechNote& n = run.notes[i];
        SCOPED_TRACE(testing::Message() << "note event " << i << " at tick " << n.tick << (n.on ? " (on)" : " (off)"));
        EXPECT_EQ(n.on ? n.waitNoteOn : n.waitNoteOff, 1);
    }
    // Both texts were sung to their end: the reader is parked on the last
    // text's closing "!".
    EXPECT_EQ(run.endState.textStart, run.texts.texts[1]);
    EXPECT_EQ(run.endState.waitNoteOn, 1);
    ASSERT_NE(run.endState.textPos, nullptr);
    EXPECT_EQ(*run.endState.textPos, '\0');
}

TEST(EmbeddedSong, ExportStaysBelowFullScale) {
    const SongRun run = playEmbeddedSong();
    EXPECT_GT(run.peak, 0.5f);
    EXPECT_LT(run.peak, 1.0f);
}

}  // namespace
}  // namespace ml
