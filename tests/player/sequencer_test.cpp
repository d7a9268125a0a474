/*
 * Builds small songs in memory and checks what the sequencer makes of them: the message buffers it
 * sends, the gaps between steps, the measured length and the refusals at open. A song starts as
 * emptySong, becomes a byte image through imageOf, and is measured or refused by open before
 * anything plays. playSteps then goes through play and render as a real host would, while gaps
 * calls advance directly and reads the sample counts without rendering. Unless a test changes it,
 * a beat is 96 ticks and half a second, so 96 ticks are 22050 samples at 44100 Hz. The player
 * reads the image in place, so the image must outlive it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth/engine/message_buffer.h"
#include "player/song_player.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using Bytes = std::vector<uint8_t>;
using test::emptySong;
using test::imageOf;
using test::MessageRecorder;

// Plays the song from the start and renders `frames` frames in blocks of 1000;
// returns every buffer the engine received during playback.
std::vector<test::ReceivedStep> playSteps(const Bytes& image, uint32_t frames, int32_t rate = 44100) {
    auto player = test::openPlayer(image, rate);
    MessageRecorder recorder;
    // Attached after open, so the steps of open's own dry run are not recorded.
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> block(1000);
    // Rounds up to whole blocks, so `frames` is the least that is rendered: 1500 would give 2000.
    for (uint32_t done = 0; done < frames; done += 1000) player->render(block.data(), 1000, false);
    return recorder.steps;
}

// Gaps in samples between consecutive steps of a dry run.
std::vector<uint32_t> gaps(const Bytes& image, int32_t rate = 44100) {
    auto player = test::openPlayer(image, rate);
    std::vector<uint32_t> result;
    player->rewind();  // open's dry run left the cursors at the end
    player->setState(PlayState::Playing);
    // No render counts samplesToNext down here, so the value read after an advance is the whole
    // gap to the next step. The remainder starts at 0 to make the rounding repeatable.
    player->samplesToNext = 0;
    player->remainderSum = 0;
    for (;;) {
        player->advance();
        // The advance that plays the last step also leaves Playing, so n steps give n − 1 gaps.
        if (player->state() != PlayState::Playing) break;
        result.push_back(player->samplesToNext);
    }
    return result;
}

// A status byte is written only when it differs from the one before: 0x92 covers the first two
// notes, and has to be repeated after 0xC2 intervenes.
TEST(MessageBuffer, RunningStatusAndCapacity) {
    MessageBuffer buffer;
    buffer.begin();
    buffer.write(0x92, 60, 100);
    buffer.write(0x92, 64, 90);
    buffer.write(0xC2, 5);
    buffer.write(0x92, 67, 0);
    buffer.finish();
    EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + buffer.length), (Bytes{0x92, 60, 100, 64, 90, 0xC2, 5, 0x92, 67, 0, 0xFD}));

    // A message that would leave no room for the end mark is dropped whole.
    buffer.begin();
    buffer.write(0x90, 1, 1);
    while (!buffer.overflowed) buffer.write(0x90, 1, 1);
    buffer.finish();
    // The first message takes 3 bytes and each later one 2, so 2047 messages fill 4095 bytes and
    // the end mark takes the last. The byte before the mark is still a data byte, which shows that
    // no part of the refused message was written.
    EXPECT_EQ(buffer.length, kMessageBufferSize);
    EXPECT_EQ(buffer.bytes[kMessageBufferSize - 1], kMessageEnd);
    EXPECT_EQ(buffer.bytes[kMessageBufferSize - 2], 1);
}

TEST(SequencerMessages, StepsOfOneTick) {
    struct Case {
        const char* name;
        void (*build)(SongData&);
        // A buffer starts with its own status byte even if the previous buffer ended on the same
        // status, as the last case shows.
        std::vector<Bytes> steps;  // every buffer, in order
    };
    const Case kCases[] = {
        {"three notes, status once",
         [](SongData& s) { s.channels[2].notes = {{0, 60, 100}, {0, 64, 90}, {0, 67, 80}}; },
         {{0x92, 60, 100, 64, 90, 67, 80, 0xFD}}},
        {"program then controller 1",
         [](SongData& s) {
             s.channels[0].notes = {{5, 60, 1}};
             s.channels[0].programs = {{0, 3}};
             // List index i holds controller i + 1, so controllers[0] goes out as controller 1 and
             // controllers[6] as controller 7.
             s.channels[0].controllers[0] = {{0, 77}};
         },
         {{0xC0, 3, 0xB0, 1, 77, 0xFD}, {0x90, 60, 1, 0xFD}}},
        {"two controller-7 events take two steps",
         [](SongData& s) {
             s.channels[1].notes = {{0, 60, 1}};
             // A step takes one event from a controller's list. The second value waits for another
             // step on the same tick, while the note goes out with the first.
             s.channels[1].controllers[6] = {{0, 100}, {0, 50}};
         },
         {{0xB1, 7, 100, 0x91, 60, 1, 0xFD}, {0xB1, 7, 50, 0xFD}}},
        {"list order within and across channels",
         [](SongData& s) {
             // The lists are filled out of order on purpose. Within a channel the output is
             // program, controllers by rising number, pitch bend, notes; channel 0 is finished
             // before channel 3.
             s.channels[0].notes = {{0, 48, 9}};
             s.channels[0].pitchBends = {{0, 0, 64}};
             s.channels[0].controllers[6] = {{0, 1}};
             s.channels[0].controllers[2] = {{0, 2}};
             s.channels[0].programs = {{0, 7}};
             s.channels[3].notes = {{0, 50, 8}};
             s.channels[3].programs = {{0, 1}};
         },
         {{0xC0, 7, 0xB0, 3, 2, 7, 1, 0xE0, 0, 64, 0x90, 48, 9, 0xC3, 1, 0x93, 50, 8, 0xFD}}},
        {"a tempo event alone gives an empty buffer",
         [](SongData& s) {
             s.channels[0].notes = {{0, 60, 1}, {192, 60, 0}};
             s.globalEvents = {{96, 400000, 4, 4, 8}};
         },
         {{0x90, 60, 1, 0xFD}, {0xFD}, {0x90, 60, 0, 0xFD}}},
        {"running values continue across steps",
         [](SongData& s) { s.channels[4].notes = {{0, 100, 127}, {1, 20, 0}, {1, 127, 1}}; },
         {{0x94, 100, 127, 0xFD}, {0x94, 20, 0, 127, 1, 0xFD}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SongData song = emptySong();
        c.build(song);
        // The latest event in the table is on tick 192, at most 44100 samples in, so 50000 frames
        // reach every step.
        const auto steps = playSteps(imageOf(song), 50000);
        ASSERT_EQ(steps.size(), c.steps.size());
        for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].bytes, c.steps[i]) << "step " << i;
    }
}

TEST(SequencerMessages, SecondControllerEventTakesNoSamples) {
    SongData song = emptySong();
    song.channels[1].notes = {{0, 60, 1}, {96, 60, 0}};
    song.channels[1].controllers[6] = {{0, 100}, {0, 50}};
    // The gap of 0 lies between the two steps of tick 0; the 96 ticks after it keep their full
    // 22050 samples.
    EXPECT_EQ(gaps(imageOf(song)), (std::vector<uint32_t>{0, 22050}));
}

TEST(SequencerTiming, TimeRunsFromTheFirstEvent) {
    SongData song = emptySong();
    song.channels[0].notes = {{480, 60, 100}, {576, 60, 0}};
    const auto steps = playSteps(imageOf(song), 30000);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].frame, 0u);  // tick 480 sounds at sample 0
    EXPECT_EQ(steps[1].frame, 22050u);
}

TEST(SequencerTiming, EndTickIsTheLastTickPlayed) {
    struct Case {
        uint32_t endTick;
        size_t steps;
    };
    // The limit is inclusive: 192 still plays the note on tick 192, 191 drops it, and 95 leaves
    // only tick 0.
    constexpr Case kCases[] = {{192, 3}, {191, 2}, {96, 2}, {95, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.endTick);
        SongData song = emptySong();
        song.endTick = c.endTick;
        song.channels[0].notes = {{0, 60, 100}, {96, 60, 0}, {192, 62, 100}};
        const Bytes image = imageOf(song);  // the player reads it in place
        auto player = test::openPlayer(image);
        MessageRecorder recorder;
        recorder.attach(*player);
        player->rewind();
        player->setState(PlayState::Playing);
        player->samplesToNext = 0;
        size_t stepsWhilePlaying = 0;
        while (player->state() == PlayState::Playing) {
            player->advance();
            ++stepsWhilePlaying;
        }
        EXPECT_EQ(recorder.steps.size(), c.steps);
        EXPECT_EQ(stepsWhilePlaying, c.steps);  // Ended right after the step of the last tick played
        // With no step left to wait for, the countdown holds kNever instead of a sample count.
        EXPECT_EQ(player->samplesToNext, kNever);
    }
}

TEST(SequencerTiming, TempoTakesEffectForTheGapFromItsTick) {
    SongData song = emptySong();
    song.channels[0].notes = {{0, 60, 1}, {96, 60, 0}, {192, 62, 1}, {288, 62, 0}};
    // The tempo on tick 96 leaves the gap before it at 13230 samples and shortens the gap after it
    // to 0.25 s, 11025 samples.
    song.globalEvents = {{0, 300000, 4, 4, 8}, {96, 250000, 4, 4, 8}};
    // 441 × 300000 samples per beat × 10000 over 960000 gives 13230 samples a beat.
    EXPECT_EQ(gaps(imageOf(song)), (std::vector<uint32_t>{13230, 11025, 11025}));
    // Without tempo events: 120 beats per minute.
    song.globalEvents.clear();
    EXPECT_EQ(gaps(imageOf(song)), (std::vector<uint32_t>{22050, 22050, 22050}));
}

TEST(SequencerTiming, RemainderSumWrapAddsOneSample) {
    // At 44068 Hz and 96 ticks per beat one tick is 220340000 / 960000 samples:
    // 229, remainder 500000. The remainder sum wraps 2^32 at the 8590th gap.
    SongData song = emptySong();
    for (uint32_t t = 0; t < 8600; ++t) song.channels[0].notes.push_back({t, 60, 0});
    const std::vector<uint32_t> g = gaps(imageOf(song), 44068);
    ASSERT_EQ(g.size(), 8599u);
    for (size_t i = 0; i < g.size(); ++i) {
        // 8589 × 500000 is still below 2^32 and 8590 × 500000 is above it, so only index 8589 gets
        // the extra sample.
        ASSERT_EQ(g[i], i == 8589 ? 230u : 229u) << "gap " << i + 1;
    }
}

TEST(SequencerLength, MeasuredInWholeSeconds) {
    SongData song = emptySong();
    song.channels[0].notes = {{0, 60, 1}, {480, 60, 0}};  // 5 beats: 2.5 s
    const Bytes image = imageOf(song);  // the player reads it in place
    auto player = test::openPlayer(image);
    EXPECT_EQ(player->songFrames, 110250u);
    // The length is in milliseconds but cut down to whole seconds, so 2.5 s gives 2000; songFrames
    // keeps the exact value.
    EXPECT_EQ(player->songLength, 2000u);
    EXPECT_TRUE(player->ready.load());
    EXPECT_EQ(player->state(), PlayState::Stopped);
    // Status, key, velocity and end mark: the mark counts towards the step's size.
    EXPECT_EQ(player->largestStep, 4u);
}

TEST(SequencerLength, RefusesSongsItCannotPlayAsWritten) {
    struct Case {
        const char* name;
        void (*build)(SongData&);
        const char* words;
        uint32_t offset;
    };
    const Case kCases[] = {
        {"one tick beyond the message buffer",
         [](SongData& s) {
             // 1 + 2 × 2048 + 1 = 4098 bytes, where 2047 notes would fit exactly.
             for (int i = 0; i < 2048; ++i) s.channels[0].notes.push_back({0, 60, 0});
         },
         "4096-byte message buffer", 16 + 2047},
        {"tempo product beyond 32 bits",
         [](SongData& s) {
             s.channels[0].notes = {{0, 60, 1}};
             s.globalEvents = {{0, 9739500, 4, 4, 8}};  // 441 × 9739500 > 2^32 − 1
         },
         "tempo", 12 + 3},
        {"gap beyond 32 bits of samples",
         [](SongData& s) {
             s.ticksPerBeat = 1;
             s.endTick = 0xFFFFFFF;
             // At one tick per beat a tick is 22050 samples, so 16777215 of them far exceed 2^32.
             // endTick is raised because a note beyond it would not be played and no gap would
             // arise.
             s.channels[0].notes = {{0, 60, 1}, {0xFFFFFF, 60, 0}};
         },
         "gap", 0},
        {"one step more than a song may have",
         [](SongData& s) {
             s.endTick = kMaxSongSteps + 10;
             // The bound is inclusive, which gives kMaxSongSteps + 1 ticks with a note.
             for (uint32_t t = 0; t <= kMaxSongSteps; ++t) s.channels[0].notes.push_back({t, 60, 0});
         },
         "more than 1000000 ticks with events", 0},
        {"a second longer than a song may be",
         [](SongData& s) {
             s.endTick = 0xFFFFFFF;
             s.globalEvents = {{0, 960000, 4, 4, 8}};  // a tick is 441 samples, 10 ms
             s.channels[0].notes = {{0, 60, 1}, {(kMaxSongSeconds + 1) * 100, 60, 0}};
         },
         "more than 3 hours", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SongData song = emptySong();
        c.build(song);
        const Bytes image = imageOf(song);
        auto player = std::make_unique<SongPlayer>();
        SongImageError error;
        EXPECT_FALSE(player->open(image.data(), image.size(), 44100, &error));
        EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
        EXPECT_EQ(error.offset, c.offset) << error.message;
        EXPECT_FALSE(player->ready.load());
    }
}

TEST(SequencerLength, SongsAtTheLimitsAreAccepted) {
    SongData song = emptySong();
    song.endTick = 0xFFFFFFF;
    song.globalEvents = {{0, 960000, 4, 4, 8}};  // a tick is 441 samples, 10 ms
    // Stops one note short, at kMaxSongSteps − 1, so that the note added below is the last step
    // allowed. Its tick lies beyond all of these, which keeps the list in order.
    for (uint32_t t = 0; t + 1 < kMaxSongSteps; ++t) song.channels[0].notes.push_back({t, 60, 0});
    // The last step comes exactly at the longest length, three hours in.
    song.channels[0].notes.push_back({kMaxSongSeconds * 100, 60, 0});
    const Bytes image = imageOf(song);
    auto player = test::openPlayer(image);
    EXPECT_EQ(player->songSteps, kMaxSongSteps);
    EXPECT_EQ(player->songFrames, uint64_t{kMaxSongSeconds} * 44100u);
}

TEST(SequencerLength, FullMessageBufferIsAccepted) {
    SongData song = emptySong();
    for (int i = 0; i < 2047; ++i) song.channels[0].notes.push_back({0, 60, 0});  // 1 + 2 × 2047 + 1 bytes
    song.globalEvents = {{0, 9739000, 4, 4, 8}};  // 441 × 9739000 still fits 32 bits
    const Bytes image = imageOf(song);  // the player reads it in place
    auto player = test::openPlayer(image);
    EXPECT_EQ(player->largestStep, kMessageBufferSize);
}

}  // namespace
}  // namespace ml
