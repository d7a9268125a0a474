#include "player/song_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "support/file_bytes.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using Bytes = std::vector<uint8_t>;
using test::emptySong;
using test::imageOf;
using test::MessageRecorder;

// Notes on every tick from 0 to count − 1. At 44100 Hz a tempo of 960000
// microseconds per beat makes one tick exactly 441 samples.
SongData tickSong(uint32_t count, uint32_t tempo = 960000) {
    SongData song = emptySong();
    song.globalEvents = {{0, tempo, 4, 4, 8}};
    for (uint32_t t = 0; t < count; ++t) song.channels[0].notes.push_back({t, static_cast<uint8_t>(t % 128), 1});
    return song;
}

std::vector<uint64_t> framesOf(const MessageRecorder& r) {
    std::vector<uint64_t> frames;
    for (const auto& s : r.steps) frames.push_back(s.frame);
    return frames;
}

TEST(SongPlayerRender, BlockIsCutAtEventBoundaries) {
    // Tempo 217688: one tick is 96000408 / 960000 = 100 samples (remainder 408).
    const Bytes image = imageOf(tickSong(20, 217688));
    auto player = test::openPlayer(image);
    MessageRecorder recorder;
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> block(512);
    player->render(block.data(), 512, false);
    EXPECT_EQ(framesOf(recorder), (std::vector<uint64_t>{0, 100, 200, 300, 400, 500}));
    EXPECT_EQ(player->enginePosition, 512u);
    EXPECT_EQ(player->samplesToNext, 88u);

    // A block of 0 frames renders nothing and does not advance.
    player->render(block.data(), 0, false);
    EXPECT_EQ(recorder.steps.size(), 6u);
    EXPECT_EQ(player->samplesToNext, 88u);
    EXPECT_EQ(player->enginePosition, 512u);
}

TEST(SongPlayerRender, FirstEventBeforeTheFirstSample) {
    const Bytes image = imageOf(tickSong(3));
    auto player = test::openPlayer(image);
    MessageRecorder recorder;
    recorder.attach(*player);
    player->play(0);
    EXPECT_TRUE(recorder.steps.empty());
    StereoFrame frame;
    player->render(&frame, 1, false);
    ASSERT_EQ(recorder.steps.size(), 1u);
    EXPECT_EQ(recorder.steps[0].frame, 0u);
    EXPECT_EQ(recorder.steps[0].bytes, (Bytes{0x90, 0, 1, 0xFD}));
}

TEST(SongPlayerRender, StoppedGivesZerosOrLeavesTheBuffer) {
    const Bytes image = imageOf(tickSong(3));
    auto player = test::openPlayer(image);
    std::vector<StereoFrame> block(64, StereoFrame{0.5f, -0.5f});
    player->render(block.data(), 64, true);  // add: left alone
    EXPECT_EQ(block[63].left, 0.5f);
    player->render(block.data(), 64, false);
    for (const StereoFrame& f : block) {
        ASSERT_EQ(f.left, 0.0f);
        ASSERT_EQ(f.right, 0.0f);
    }
    EXPECT_EQ(player->enginePosition, 0u);
    player->render(nullptr, 64, false);  // no buffer: nothing happens
}

TEST(SongPlayerRender, EndedKeepsRenderingTheEngine) {
    const Bytes image = imageOf(tickSong(3));  // events at samples 0, 441, 882
    auto player = test::openPlayer(image);
    MessageRecorder recorder;
    recorder.attach(*player);
    player->play(0);
    std::vector<StereoFrame> block(1000);
    player->render(block.data(), 1000, false);
    EXPECT_EQ(recorder.steps.size(), 3u);
    EXPECT_EQ(player->state(), PlayState::Ended);
    EXPECT_FALSE(player->isPlaying());
    player->render(block.data(), 1000, false);
    EXPECT_EQ(player->enginePosition, 2000u);  // the tail is rendered
    EXPECT_EQ(recorder.steps.size(), 3u);      // the sequencer is not
    player->stop(0);
    player->render(block.data(), 1000, false);
    EXPECT_EQ(player->enginePosition, 2000u);
}

TEST(SongPlayerStop, AtOnceSilencesTheNextBlock) {
    const Bytes image = imageOf(tickSong(100));
    auto player = test::openPlayer(image);
    player->play(0);
    std::vector<StereoFrame> block(256, StereoFrame{1.0f, 1.0f});
    player->render(block.data(), 256, false);
    EXPECT_TRUE(player->isPlaying());
    player->stop(0);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->state(), PlayState::Stopped);
    block.assign(256, StereoFrame{1.0f, 1.0f});
    player->render(block.data(), 256, false);
    EXPECT_EQ(block[0].left, 0.0f);
    EXPECT_EQ(block[255].right, 0.0f);
    EXPECT_EQ(player->enginePosition, 256u);
}

TEST(SongPlayerStop, FadeOfOneSecondEndsAfter44123Frames) {
    const Bytes image = imageOf(tickSong(500));
    auto player = test::openPlayer(image);
    player->play(0);
    player->stop(1000);
    EXPECT_EQ(player->fadeStep, 1.0f / 44100.0f);
    EXPECT_TRUE(player->isPlaying());

    // The engine adds nothing audible yet, so rendering with add onto ones
    // shows the gain of every frame.
    std::vector<StereoFrame> block(1000, StereoFrame{1.0f, 1.0f});
    player->render(block.data(), 1000, true);
    EXPECT_EQ(block[0].left, 1.0f);
    EXPECT_EQ(block[1].left, 1.0f - 1.0f / 44100.0f);
    EXPECT_LT(block[999].right, block[998].right);
    uint32_t frames = 1000;
    while (frames < 44122) {
        const uint32_t n = std::min<uint32_t>(1000, 44122 - frames);
        player->render(block.data(), n, false);
        frames += n;
    }
    EXPECT_GT(player->gain, 0.0f);
    EXPECT_EQ(player->state(), PlayState::Playing);
    StereoFrame one{1.0f, 1.0f};
    player->render(&one, 1, true);  // frame 44123
    EXPECT_EQ(player->gain, 0.0f);
    EXPECT_EQ(player->state(), PlayState::Stopped);
}

TEST(SongPlayerStop, FadeStopsAtTheEndOfTheBlockThatReachesZero) {
    const Bytes image = imageOf(tickSong(500));
    auto player = test::openPlayer(image);
    player->play(0);
    player->stop(10);  // 441 frames at 44100 Hz
    std::vector<StereoFrame> block(400, StereoFrame{1.0f, 1.0f});
    player->render(block.data(), 400, true);
    EXPECT_EQ(player->state(), PlayState::Playing);
    block.assign(400, StereoFrame{1.0f, 1.0f});
    player->render(block.data(), 400, true);
    EXPECT_EQ(player->state(), PlayState::Stopped);
    EXPECT_EQ(block[399].left, 0.0f);  // frames after the gain reached 0 in the same block are silent
}

TEST(SongPlayerPlay, FromAPositionEventsKeepTheirExactSample) {
    const Bytes image = imageOf(tickSong(20));  // event k at sample 441 k
    struct Case {
        uint32_t position;  // milliseconds
        uint32_t target;    // samples
    };
    constexpr Case kCases[] = {{10, 441}, {15, 661}, {1, 44}, {100, 4410}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.position);
        auto player = test::openPlayer(image);
        MessageRecorder recorder;
        recorder.attach(*player);
        player->play(c.position);
        EXPECT_TRUE(player->isPlaying());
        const uint32_t firstPlayed = (c.target + 440) / 441;  // events before the target were skipped
        ASSERT_EQ(recorder.steps.size(), firstPlayed);
        for (const auto& s : recorder.steps) EXPECT_EQ(s.frame, 0u);  // skipped: nothing rendered
        recorder.steps.clear();
        std::vector<StereoFrame> block(10000);
        player->render(block.data(), 10000, false);
        ASSERT_EQ(recorder.steps.size(), 20 - firstPlayed);
        for (size_t i = 0; i < recorder.steps.size(); ++i) {
            EXPECT_EQ(recorder.steps[i].frame + c.target, 441u * (firstPlayed + i)) << i;
            EXPECT_EQ(recorder.steps[i].bytes[1], firstPlayed + i);  // the key says which event
        }
    }
}

TEST(SongPlayerPlay, BeyondTheEndLeavesItEnded) {
    const Bytes image = imageOf(tickSong(5));
    auto player = test::openPlayer(image);
    player->play(60000);
    EXPECT_TRUE(player->ready.load());
    EXPECT_EQ(player->state(), PlayState::Ended);
    EXPECT_FALSE(player->isPlaying());
}

TEST(SongPlayerOpen, FailedOpenLeavesThePlayerSilent) {
    const Bytes good = imageOf(tickSong(5));
    Bytes bad = good;
    bad.resize(bad.size() - 1);
    struct Case {
        const char* name;
        const Bytes* image;
        int32_t rate;
        const char* words;
    };
    const Case kCases[] = {
        {"truncated image", &bad, 44100, "image"},
        {"rate 0", &good, 0, "sample rate 0 Hz"},
        {"rate beyond the work buffers", &good, 200000, "sample rate 200000 Hz"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto player = test::openPlayer(good);  // a song that was open before
        player->play(0);
        SongImageError error;
        EXPECT_FALSE(player->open(c.image->data(), c.image->size(), c.rate, &error));
        EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
        EXPECT_FALSE(player->ready.load());
        player->play(0);
        EXPECT_FALSE(player->isPlaying());
        std::vector<StereoFrame> block(16, StereoFrame{1.0f, 1.0f});
        player->render(block.data(), 16, false);
        EXPECT_EQ(block[0].left, 0.0f);
        EXPECT_FALSE(player->renderToWave("never-written.wav", nullptr));
        EXPECT_FALSE(std::ifstream("never-written.wav").good());
    }
}

struct ValidatorLog {
    ProgramUsage usage{};
    int calls = 0;
    bool accept = true;
    uint32_t engineSteps = 0;  // steps the engine had seen when the validator ran
    SongPlayer* player = nullptr;
};

bool logValidator(void* context, const uint8_t*, uint32_t patchSize, const ProgramUsage& usage,
                  SongImageError& error) {
    auto* log = static_cast<ValidatorLog*>(context);
    log->usage = usage;
    ++log->calls;
    log->engineSteps = log->player->largestStep;
    if (!log->accept) {
        error.message = "program 5 has no patch";
        error.offset = patchSize > 0 ? 1 : 0;
    }
    return log->accept;
}

TEST(SongPlayerOpen, PatchValidatorSeesProgramsBeforeTheEngineDoes) {
    SongData song = tickSong(4);
    song.channels[0].programs = {{0, 5}, {2, 9}};
    song.channels[6].notes = {{1, 40, 1}};
    song.channels[6].programs = {{1, 5}};
    const Bytes image = imageOf(song);
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        auto player = std::make_unique<SongPlayer>();
        ValidatorLog log;
        log.accept = accept;
        log.player = player.get();
        player->patchValidator = &logValidator;
        player->patchValidatorContext = &log;
        SongImageError error;
        EXPECT_EQ(player->open(image.data(), image.size(), 44100, &error), accept);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.engineSteps, 0u);  // no message reached the engine yet
        EXPECT_TRUE(log.usage.uses(0, 0) && log.usage.uses(0, 5) && log.usage.uses(0, 9));
        EXPECT_TRUE(log.usage.uses(6, 5) && log.usage.uses(3, 0));
        EXPECT_FALSE(log.usage.uses(0, 6) || log.usage.uses(6, 9) || log.usage.uses(3, 5));
        if (!accept) {
            EXPECT_EQ(error.message, "program 5 has no patch");
            SongImage located;
            SongImageError ignored;
            ASSERT_TRUE(readSongImage(image.data(), image.size(), located, ignored));
            EXPECT_EQ(error.offset, located.patchOffset + 1);  // counted from the image start
            EXPECT_FALSE(player->ready.load());
        }
    }
}

// Without a test seam, open runs the synthesizer's own patch check: a program
// the song selects whose patch says polyphony 0 is refused before any note.
TEST(SongPlayerOpen, RefusesAPatchTheSynthesizerCannotPlay) {
    for (uint8_t polyphony : {0, 4}) {
        SCOPED_TRACE(static_cast<int>(polyphony));
        SongData song = tickSong(4);
        song.channels[0].programs = {{0, 5}};
        // Program 5 gets a copy of the shared patch, placed after it.
        const uint32_t shared = 512;  // just past the 128-entry offset table
        const uint32_t own = shared + 90;
        song.patches[4 * 5] = static_cast<uint8_t>(own & 0xFF);
        song.patches[4 * 5 + 1] = static_cast<uint8_t>(own >> 8);
        std::vector<uint8_t> patch(song.patches.begin() + shared, song.patches.begin() + shared + 90);
        patch[88] = polyphony;
        song.patches.insert(song.patches.end(), patch.begin(), patch.end());
        const Bytes image = imageOf(song);
        auto player = std::make_unique<SongPlayer>();
        SongImageError error;
        const bool opened = player->open(image.data(), image.size(), 44100, &error);
        EXPECT_EQ(opened, polyphony != 0) << error.message;
        EXPECT_EQ(player->ready.load(), opened);
        if (!opened) {
            EXPECT_NE(error.message.find("program 5"), std::string::npos) << error.message;
            EXPECT_NE(error.message.find("polyphony"), std::string::npos) << error.message;
        }
    }
}

// A patch byte that would put NaN into the mix is refused at open, naming the
// program, the parameter and the byte's offset in the image; unusual values
// that are computed safely still open and play finite samples.
TEST(SongPlayerOpen, PatchValuesThatBreakTheMixAreRefusedAndSafeOnesPlay) {
    constexpr uint32_t kShared = 512;  // the one patch, just past the 128-entry table
    const auto songWith = [](std::initializer_list<std::pair<int, uint8_t>> bytes) {
        SongData song = tickSong(40);
        for (const auto& [byte, value] : bytes) song.patches[kShared + byte] = value;
        return song;
    };
    {
        const Bytes image = imageOf(songWith({{kVoicePan, 186}}));
        auto player = std::make_unique<SongPlayer>();
        SongImageError error;
        EXPECT_FALSE(player->open(image.data(), image.size(), 44100, &error));
        EXPECT_NE(error.message.find("program 0"), std::string::npos) << error.message;
        EXPECT_NE(error.message.find("voicePan 186"), std::string::npos) << error.message;
        SongImage located;
        SongImageError ignored;
        ASSERT_TRUE(readSongImage(image.data(), image.size(), located, ignored));
        EXPECT_EQ(error.offset, located.patchOffset + kShared + kVoicePan);
    }
    // Oscillator 1 noise far up with the strongest damping, oscillator 2 a
    // pulse with a colour past 128, oscillator 3 a sine far up, and polyphony
    // beyond the 64 voices.
    const Bytes image = imageOf(songWith({{2, 4}, {4, 131}, {5, 128}, {6, 0}, {7, 100},
                                          {8, 2}, {10, 64}, {12, 200}, {13, 100},
                                          {14, 3}, {16, 255}, {19, 100},
                                          {33, 64}, {34, 127}, {37, 127}, {kPolyphonyByte, 200}}));
    auto player = test::openPlayer(image);
    player->play(0);
    std::vector<StereoFrame> block(4410);
    float loudest = 0.0f;
    for (int i = 0; i < 40; ++i) {
        player->render(block.data(), static_cast<uint32_t>(block.size()), false);
        for (const StereoFrame& f : block) {
            ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right)) << "block " << i;
            loudest = std::max({loudest, std::fabs(f.left), std::fabs(f.right)});
        }
    }
    EXPECT_GT(loudest, 0.001f) << "the notes should sound";
}

TEST(SongPlayerRender, AllocatesNothing) {
    const Bytes image = imageOf(tickSong(200));
    auto player = test::openPlayer(image);
    std::vector<StereoFrame> block(300);
    player->play(0);
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 100; ++i) player->render(block.data(), 300, false);
    songRenderCallback(player.get(), block.data(), 300);
    EXPECT_EQ(test::allocationCount(), before);
}

TEST(SongPlayerFreeFunctions, DriveTheOnePlayer) {
    const Bytes image = imageOf(tickSong(200));
    SongPlayer& player = songPlayer();
    ASSERT_TRUE(player.open(image.data(), image.size(), 44100));
    EXPECT_FALSE(songIsPlaying());
    songPlay(0);
    EXPECT_TRUE(songIsPlaying());
    std::vector<StereoFrame> block(100, StereoFrame{1.0f, 1.0f});
    songRenderCallback(&player, block.data(), 100);
    EXPECT_EQ(player.enginePosition, 100u);
    songStop(0);
    EXPECT_FALSE(songIsPlaying());
    block.assign(100, StereoFrame{1.0f, 1.0f});
    songRenderCallback(&player, block.data(), 100);
    EXPECT_EQ(block[99].right, 0.0f);
}

// The lock of a stand-in audio stream: its mixing thread holds it around
// every render, as the real stream does.
// A waiting control thread gets the lock after the current render, so the
// mixer can render back to back without starving it.
class StreamLock final : public RenderLock {
public:
    void lock() noexcept override {
        ++waiting;
        mutex.lock();
        --waiting;
        ++taken;
    }
    void unlock() noexcept override { mutex.unlock(); }

    void lockForRender() {
        while (waiting.load() != 0) std::this_thread::yield();
        mutex.lock();
    }

    std::mutex mutex;
    std::atomic<int> waiting{0};
    std::atomic<int> taken{0};
};

struct ThreadCheck {
    const SongPlayer* player = nullptr;
    std::atomic<std::thread::id> mixer{};
    std::atomic<int> mixerStepsWhileNotReady{0};
    std::atomic<int> mixerSteps{0};
};

// A step on the mixing thread while the player is not ready would mean that
// render touched the sequencer during a play set-up or an export.
void checkThread(void* context, const uint8_t*, uint32_t, uint64_t) {
    auto* check = static_cast<ThreadCheck*>(context);
    if (std::this_thread::get_id() != check->mixer.load()) return;
    ++check->mixerSteps;
    if (!check->player->ready.load()) ++check->mixerStepsWhileNotReady;
}

TEST(SongPlayerConcurrency, ControlAndExportExcludeARenderOnAnotherThread) {
    // A tick is 4.4 samples, so the mixer's long blocks step all the time and
    // an unguarded state change would meet a render half-way; the song lasts
    // 4 s, longer than the test plays it.
    const Bytes image = imageOf(tickSong(40000, 10000));
    // Names of this run's own: suites of other builds may run at the same time.
    const std::string run = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string reference = testing::TempDir() + "concurrency-reference-" + run + ".wav";
    const std::string exported = testing::TempDir() + "concurrency-exported-" + run + ".wav";
    {
        auto alone = test::openPlayer(image);
        ASSERT_TRUE(alone->renderToWave(reference.c_str(), nullptr));
    }

    auto player = test::openPlayer(image);
    StreamLock lock;
    player->renderLock = &lock;
    ThreadCheck check;
    check.player = player.get();
    player->messageObserver = &checkThread;
    player->messageObserverContext = &check;

    std::atomic<bool> quit{false};
    std::atomic<int> blocks{0};
    std::atomic<int> loudWhileNotReady{0};
    std::atomic<int> changedDuringRender{0};
    std::thread mixer([&] {
        check.mixer.store(std::this_thread::get_id());
        constexpr uint32_t kBlock = 2048;
        std::vector<StereoFrame> block(kBlock, StereoFrame{1.0f, 1.0f});
        while (!quit.load()) {
            lock.lockForRender();
            block.assign(kBlock, StereoFrame{1.0f, 1.0f});
            // Render changes neither of these; a change across the call came
            // from a state change outside the lock.
            const bool readyBefore = player->ready.load();
            const float fadeBefore = player->fadeStep;
            songRenderCallback(player.get(), block.data(), kBlock);
            if (player->ready.load() != readyBefore || player->fadeStep != fadeBefore) ++changedDuringRender;
            if (!player->ready.load() && block[kBlock - 1].left != 0.0f) ++loudWhileNotReady;
            ++blocks;
            lock.mutex.unlock();
        }
    });
    while (check.mixer.load() == std::thread::id{}) std::this_thread::yield();

    for (int round = 0; round < 10; ++round) {
        // Each play meets the mixer in the middle of a render of the playing song.
        for (int k = 0; k < 10; ++k) {
            int seen = blocks.load();
            while (blocks.load() < seen + 1) std::this_thread::yield();
            player->play(static_cast<uint32_t>((round * 10 + k) * 3));
            seen = blocks.load();
            while (blocks.load() < seen + 1) std::this_thread::yield();
            player->stop(static_cast<uint32_t>(20 + k));
        }
        if (round % 2 == 0) {
            player->stop(0);
        } else {
            player->stop(5);
        }
        const int taken = lock.taken.load();
        ASSERT_TRUE(player->renderToWave(exported.c_str(), nullptr));
        EXPECT_GE(lock.taken.load(), taken + 2);  // set-up and finishing
        EXPECT_EQ(test::fileBytes(exported), test::fileBytes(reference)) << "round " << round;
    }
    quit.store(true);
    mixer.join();
    EXPECT_GT(check.mixerSteps.load(), 0);               // the mixer really played the song
    EXPECT_EQ(check.mixerStepsWhileNotReady.load(), 0);  // and kept away during set-ups and exports
    EXPECT_EQ(loudWhileNotReady.load(), 0);
    EXPECT_EQ(changedDuringRender.load(), 0);
    EXPECT_GT(lock.taken.load(), 40);
    std::remove(reference.c_str());
    std::remove(exported.c_str());
}

}  // namespace
}  // namespace ml
