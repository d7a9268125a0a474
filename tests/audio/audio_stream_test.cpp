#include "audio/audio_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>

#include "audio/memory_sound_device.h"
#include "data/embedded_song.h"
#include "player/song_player.h"
#include "support/alloc_counter.h"

namespace ml {
namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for `done`; a stream thread wakes every 21 ms.
template <typename Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

struct CountingCallback {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> frames{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};

    static void render(void* context, StereoFrame* buffer, uint32_t frames) {
        auto* self = static_cast<CountingCallback*>(context);
        if (self->inside.exchange(true)) self->overlapped = true;
        for (uint32_t i = 0; i < frames; ++i) buffer[i] = {0.25f, -0.25f};
        self->frames += frames;
        ++self->calls;
        self->inside = false;
    }
};

TEST(AudioStreamStart, FailedStartReleasesOnlyWhatExists) {
    struct Case {
        MemorySoundDevice::Step failAt;
        int closes;  // the device is closed exactly when it had been opened
    };
    constexpr Case kCases[] = {
        {MemorySoundDevice::Step::Open, 0},
        {MemorySoundDevice::Step::Lock, 1},
        {MemorySoundDevice::Step::Play, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.failAt));
        auto device = std::make_shared<MemorySoundDevice>();
        device->failAt(c.failAt);
        CountingCallback callback;
        AudioStream stream;
        EXPECT_FALSE(stream.start(device, &CountingCallback::render, &callback));
        EXPECT_FALSE(stream.running());
        EXPECT_FALSE(device->isOpen());
        EXPECT_EQ(device->closeCount(), c.closes);
        stream.close();
        EXPECT_EQ(device->closeCount(), c.closes);
        // Nothing runs: a moving cursor brings no callback.
        device->advance(4096);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(callback.calls, 0u);
    }
}

TEST(AudioStreamStart, NoDeviceOrNoCallbackFails) {
    AudioStream stream;
    CountingCallback callback;
    EXPECT_FALSE(stream.start(nullptr, &CountingCallback::render, &callback));
    auto device = std::make_shared<MemorySoundDevice>();
    EXPECT_FALSE(stream.start(device, nullptr, nullptr));
    EXPECT_EQ(device->openCount(), 0);
}

TEST(AudioStreamRun, StartPlaysASilentRingAndFillsWhatThePlayCursorPassed) {
    auto device = std::make_shared<MemorySoundDevice>();
    device->ring()[100] = 7;  // open() clears the ring...
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    EXPECT_TRUE(device->isPlaying());
    EXPECT_EQ(device->ring()[100], 0);  // ...and start clears it again
    EXPECT_EQ(stream.position(), -65536);

    // The cycle converts after the callback returns and unlocks last: the
    // ring is read once the device has been handed it back (the clear was
    // the first unlock).
    device->advance(3704);
    stream.wake();
    ASSERT_TRUE(eventually([&] { return device->unlockCount() == 2; }));
    EXPECT_EQ(callback.frames, 920u);
    EXPECT_EQ(callback.calls, 1u);
    // 0.25 at volume 32768.
    EXPECT_EQ(device->ring()[0], 8192);
    EXPECT_EQ(device->ring()[1], -8192);
    EXPECT_EQ(device->ring()[920 * 2], 0);

    stream.setVolume(0.5f);
    device->advance(3680);
    stream.wake();
    ASSERT_TRUE(eventually([&] { return device->unlockCount() == 3; }));
    EXPECT_EQ(callback.frames, 1840u);
    EXPECT_EQ(device->ring()[920 * 2], 4096);
    EXPECT_EQ(stream.position(), -65536 + 2 * 3680 + 24);

    stream.close();
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->closeCount(), 1);
    EXPECT_EQ(stream.position(), 0);
}

TEST(AudioStreamRun, ThreadWakesByItselfWithinTheTimeout) {
    auto device = std::make_shared<MemorySoundDevice>();
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    device->advance(64);
    EXPECT_TRUE(eventually([&] { return callback.calls == 1u; }));  // no wake()
}

TEST(AudioStreamClose, SecondCloseDoesNothing) {
    auto device = std::make_shared<MemorySoundDevice>();
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    stream.close();
    stream.close();
    EXPECT_EQ(device->closeCount(), 1);
    device->advance(4096);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callback.calls, 0u);

    // The stream can be started again afterwards.
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    EXPECT_EQ(device->openCount(), 2);
}

TEST(AudioStreamLock, HeldLockKeepsTheCallbackFromRunning) {
    auto device = std::make_shared<MemorySoundDevice>();
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    stream.lock();
    device->advance(4096);
    stream.wake();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(callback.calls, 0u);
    stream.unlock();
    EXPECT_TRUE(eventually([&] { return callback.calls == 1u; }));
    EXPECT_FALSE(callback.overlapped);
}

// A callback that does not return until the test lets it.
struct StuckCallback {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    static void render(void* context, StereoFrame*, uint32_t) {
        auto* self = static_cast<StuckCallback*>(context);
        self->entered = true;
        while (!self->release) std::this_thread::sleep_for(1ms);
    }
};

TEST(AudioStreamClose, ThreadThatDoesNotEndKeepsItsDeviceUntilItDoes) {
    auto device = std::make_shared<MemorySoundDevice>();
    StuckCallback callback;
    {
        AudioStream stream;
        ASSERT_TRUE(stream.start(device, &StuckCallback::render, &callback));
        device->advance(4096);
        stream.wake();
        ASSERT_TRUE(eventually([&] { return callback.entered.load(); }));

        const auto before = std::chrono::steady_clock::now();
        stream.close();
        const auto waited = std::chrono::steady_clock::now() - before;
        // It gives up after its one second, and not much later: a loaded
        // machine may add some scheduling delay, never seconds.
        EXPECT_GE(waited, 990ms);
        EXPECT_LT(waited, 2500ms);
        EXPECT_FALSE(stream.running());
        // The thread is still inside its cycle: its device must stay open.
        EXPECT_TRUE(device->isOpen());
        EXPECT_EQ(device->closeCount(), 0);
    }
    // The stream object is gone; the thread finishes its cycle and closes.
    callback.release = true;
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    EXPECT_EQ(device->closeCount(), 1);
    EXPECT_GE(device->unlockCount(), 2);  // the clear, then the stuck cycle's own
}

// A device whose close does not return until the test lets it, as one does
// on a sound server that was paused.
class HangingCloseDevice : public MemorySoundDevice {
public:
    void close() override {
        if (isOpen()) {
            closing = true;
            while (!release) std::this_thread::sleep_for(1ms);
        }
        MemorySoundDevice::close();
    }
    std::atomic<bool> closing{false};
    std::atomic<bool> release{false};
};

TEST(AudioStreamClose, ADeviceCloseThatHangsIsLeftBehindInBoundedTime) {
    auto device = std::make_shared<HangingCloseDevice>();
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream.close());
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_FALSE(stream.running());
    EXPECT_TRUE(device->closing.load());
    // The close goes on by itself and finishes once the device answers.
    device->release = true;
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    EXPECT_EQ(device->closeCount(), 1);

    // A device that closes at once is released before close returns.
    auto quick = std::make_shared<MemorySoundDevice>();
    ASSERT_TRUE(stream.start(quick, &CountingCallback::render, &callback));
    EXPECT_TRUE(stream.close());
    EXPECT_FALSE(quick->isOpen());
}

TEST(AudioStreamRun, APositionDuringACycleThatHangsGivesUpInTime) {
    auto device = std::make_shared<MemorySoundDevice>();
    StuckCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &StuckCallback::render, &callback));
    int32_t bytes = 0;
    EXPECT_TRUE(stream.positionWithin(100ms, bytes));
    EXPECT_EQ(bytes, -65536);
    device->advance(4096);
    stream.wake();
    ASSERT_TRUE(eventually([&] { return callback.entered.load(); }));
    bytes = 12345;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream.positionWithin(50ms, bytes));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(bytes, 12345);
    callback.release = true;
    EXPECT_TRUE(eventually([&] { return stream.positionWithin(100ms, bytes); }));
    EXPECT_TRUE(stream.close());
}

TEST(AudioStreamRun, FillCyclesAllocateNothing) {
    auto device = std::make_shared<MemorySoundDevice>();
    CountingCallback callback;
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &CountingCallback::render, &callback));
    device->advance(3704);
    stream.wake();
    ASSERT_TRUE(eventually([&] { return callback.calls == 1u; }));

    const uint64_t before = test::allocationCount();
    for (uint32_t cycle = 2; cycle <= 100; ++cycle) {
        device->advance(3704);
        stream.wake();
        while (callback.calls != cycle) std::this_thread::sleep_for(1ms);
    }
    (void)stream.position();
    const uint64_t after = test::allocationCount();
    EXPECT_EQ(after, before);
}

// The render path with the real player: the mixing thread renders the song
// through the player's callback, and nothing on the way allocates.
TEST(AudioStreamRun, SongPlaybackAllocatesNothing) {
    auto player = std::make_unique<SongPlayer>();
    const EmbeddedSong song = embeddedSongImage();
    ASSERT_TRUE(player->open(song.data, song.size, kOutputRate));
    auto device = std::make_shared<MemorySoundDevice>();
    AudioStream stream;
    ASSERT_TRUE(stream.start(device, &songRenderCallback, player.get()));
    player->play(0);
    ASSERT_TRUE(player->isPlaying());

    // Two seconds of song in 21 ms cycles; the first cycle warms up.
    const auto cycle = [&] {
        const int before = device->unlockCount();
        device->advance(3704);
        stream.wake();
        while (device->unlockCount() == before) std::this_thread::sleep_for(1ms);
    };
    cycle();
    const uint64_t before = test::allocationCount();
    for (int i = 0; i < 95; ++i) cycle();
    const uint64_t after = test::allocationCount();
    stream.close();
    EXPECT_EQ(after, before);

    // It was the song that played, not silence.
    int loudest = 0;
    for (uint32_t i = 0; i < kRingBytes / 2; ++i) loudest = std::max(loudest, std::abs(int(device->ring()[i])));
    EXPECT_GT(loudest, 100);
}

}  // namespace
}  // namespace ml
