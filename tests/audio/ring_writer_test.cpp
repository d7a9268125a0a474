#include "audio/ring_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "audio/memory_sound_device.h"

namespace ml {
namespace {

// Renders frame n of the stream as left = n, right = −n (in 16-bit steps at
// full scale), so every sample in the ring tells which frame it came from.
struct CountingSource {
    uint32_t calls = 0;
    uint32_t lastFrames = 0;
    uint32_t nextFrame = 0;

    static void render(void* context, StereoFrame* buffer, uint32_t frames) {
        auto* self = static_cast<CountingSource*>(context);
        ++self->calls;
        self->lastFrames = frames;
        for (uint32_t i = 0; i < frames; ++i, ++self->nextFrame) {
            const float v = static_cast<float>(self->nextFrame % 16384) / kFullScale;
            buffer[i] = {v, -v};
        }
    }
};

class RingWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.open());
        writer->reset(&device, &CountingSource::render, &source);
        ASSERT_TRUE(writer->clearRing());
        writer->setVolumeFactor(kFullScale);
        device.clearLocks();
    }

    // Lets the writer's last write position be `position` by one cycle there.
    void writeUpTo(uint32_t position) {
        device.setPlayCursor(position);
        writer->fill();
        ASSERT_EQ(writer->lastWritePosition(), position);
        source = CountingSource{};
        device.clearLocks();
    }

    MemorySoundDevice device;
    CountingSource source;
    std::unique_ptr<RingWriter> writer = std::make_unique<RingWriter>();
};

TEST_F(RingWriterTest, WrapLocksTwoPartsAndWritesWhereTheCursorPassed) {
    writeUpTo(65504 - 32768);
    writeUpTo(65504);
    device.ring()[96 / 2] = 12345;  // the stretch the cursor has not yet passed
    device.setPlayCursor(100);

    EXPECT_EQ(writer->fill(), 32u);
    EXPECT_EQ(source.calls, 1u);
    EXPECT_EQ(source.lastFrames, 32u);
    EXPECT_EQ(writer->lastWritePosition(), 96u);

    const auto locks = device.locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].offset, 65504u);
    EXPECT_EQ(locks[0].bytes, 128u);
    EXPECT_EQ(locks[0].firstOffset, 65504u);
    EXPECT_EQ(locks[0].firstBytes, 32u);
    EXPECT_EQ(locks[0].secondOffset, 0u);
    EXPECT_EQ(locks[0].secondBytes, 96u);

    // Frames 0..7 of the block at the ring's end, 8..31 from its start, and
    // the stretch the cursor has not yet passed untouched.
    const int16_t* ring = device.ring();
    for (uint32_t frame = 0; frame < 32; ++frame) {
        SCOPED_TRACE(frame);
        const uint32_t sample = ((65504 / 2) + frame * 2) % (kRingBytes / 2);
        EXPECT_EQ(ring[sample], static_cast<int16_t>(frame));
        EXPECT_EQ(ring[sample + 1], static_cast<int16_t>(-static_cast<int32_t>(frame)));
    }
    EXPECT_EQ(ring[96 / 2], 12345);
}

TEST_F(RingWriterTest, CursorMovedLessThanEightFramesCallsNothing) {
    writeUpTo(4096);
    for (uint32_t cursor : {4096u, 4097u, 4096u + 31u}) {
        SCOPED_TRACE(cursor);
        device.setPlayCursor(cursor);
        EXPECT_EQ(writer->fill(), 0u);
        EXPECT_EQ(source.calls, 0u);
        EXPECT_TRUE(device.locks().empty());
        EXPECT_EQ(writer->lastWritePosition(), 4096u);
    }
    device.setPlayCursor(4096 + 32);
    EXPECT_EQ(writer->fill(), 8u);
}

TEST_F(RingWriterTest, AmountIsWholeStepsOfEightFramesPlayedSinceLastCycle) {
    struct Case {
        uint32_t lastWrite;
        uint32_t cursor;
        uint32_t frames;
    };
    constexpr Case kCases[] = {
        {0, 3704, 920},       // a typical 21 ms cycle: 926 frames rounded down to 920
        {3680, 3680 + 35, 8},
        {0, 65535, 16376},    // nearly a whole lap, the largest amount
        {32, 0, 16376},       // the cursor a whole lap minus one step on
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.cursor);
        writeUpTo(c.lastWrite);
        device.setPlayCursor(c.cursor);
        EXPECT_EQ(writer->fill(), c.frames);
        EXPECT_EQ(source.lastFrames, c.frames);
        EXPECT_EQ(writer->lastWritePosition(), c.cursor & ~31u);
    }
}

TEST(PcmSample, ScalesRoundsToEvenAndClamps) {
    struct Case {
        float x;
        float volume;
        int16_t expected;
    };
    const Case kCases[] = {
        {1.0f, kFullScale, 32600},
        {-1.0f, kFullScale, -32600},
        {0.5f, kFullScale, 16384},
        {0.0f, kFullScale, 0},
        {2.5f / kFullScale, kFullScale, 2},    // ties to even
        {3.5f / kFullScale, kFullScale, 4},
        {-2.5f / kFullScale, kFullScale, -2},
        {0.99f, kFullScale, 32440},            // 32440.32
        {32600.5f / kFullScale, kFullScale, 32600},
        {1.0f, 0.5f * kFullScale, 16384},      // volume 0.5
        {1e30f, kFullScale, 32600},
        {std::numeric_limits<float>::infinity(), kFullScale, 32600},
        {-std::numeric_limits<float>::infinity(), kFullScale, -32600},
        {std::numeric_limits<float>::quiet_NaN(), kFullScale, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(pcmSample(c.x, c.volume), c.expected);
    }
}

TEST_F(RingWriterTest, ConvertsWithTheVolumeOfTheCycle) {
    static constexpr float kLevels[] = {1.0f, -1.0f, 0.5f, 0.25f};
    const auto render = [](void*, StereoFrame* buffer, uint32_t frames) {
        for (uint32_t i = 0; i < frames; ++i) buffer[i] = {kLevels[i % 4], kLevels[(i + 1) % 4]};
    };
    writer->reset(&device, render, nullptr);
    writer->setVolumeFactor(kFullScale);
    device.setPlayCursor(32);
    writer->fill();
    const int16_t kExpected[] = {32600, -32600, -32600, 16384, 16384, 8192, 8192, 32600};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(device.ring()[i], kExpected[i]) << i;

    writer->setVolumeFactor(0.5f * kFullScale);
    device.setPlayCursor(64);
    writer->fill();
    const int16_t kHalf[] = {16384, -16384, -16384, 8192, 8192, 4096, 4096, 16384};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(device.ring()[16 + i], kHalf[i]) << i;
}

TEST_F(RingWriterTest, PositionCountsPlayedRenderedBytes) {
    // Before any cycle, the initial silence plays: the position is negative.
    device.setPlayCursor(400);
    EXPECT_EQ(writer->position(), -65536 + 400);

    // Laps of 16000 bytes; after each cycle the cursor moves on 100 bytes.
    struct Step {
        uint32_t cursor;
        int32_t position;
    };
    const Step kSteps[] = {
        {16000, -65536 + 16000 + 100},
        {32000, -65536 + 32000 + 100},
        {48000, -65536 + 48000 + 100},
        {64000, -65536 + 64000 + 100},
        {(80000 % 65536), 80000 - 65536 + 100},   // first lap done: rendered bytes are heard
        {(96000 % 65536), 96000 - 65536 + 100},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.cursor);
        device.setPlayCursor(s.cursor);
        writer->fill();
        device.setPlayCursor(s.cursor + 100);
        EXPECT_EQ(writer->position(), s.position);
    }
    EXPECT_EQ(writer->writtenTotal(), 96000 - 65536);

    // A cursor a quarter ring or more past the last write keeps the last answer.
    device.setPlayCursor((96000 + 16384) % 65536);
    EXPECT_EQ(writer->position(), 96000 - 65536 + 100);
    device.setPlayCursor((96000 + 16383) % 65536);
    EXPECT_EQ(writer->position(), 96000 - 65536 + 16383);
}

TEST_F(RingWriterTest, LostDeviceIsRestoredAndTheCycleRetried) {
    device.setPlayCursor(320);
    device.loseBuffer(1);
    EXPECT_EQ(writer->fill(), 80u);
    EXPECT_EQ(device.restoreCount(), 1);
    EXPECT_EQ(writer->writtenTotal(), -65536 + 320);
    EXPECT_EQ(source.calls, 1u);
}

TEST_F(RingWriterTest, DeviceThatStaysLostEndsTheCycleWithoutRendering) {
    struct Case {
        int failedRestores;
        int restoresTried;  // a failed restore ends the cycle; a working one is retried at most 3 times
    };
    constexpr Case kCases[] = {{100, 1}, {0, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.failedRestores);
        MemorySoundDevice lost;
        source = CountingSource{};
        ASSERT_TRUE(lost.open());
        writer->reset(&lost, &CountingSource::render, &source);
        lost.setPlayCursor(320);
        lost.loseBuffer(100, c.failedRestores);
        EXPECT_EQ(writer->fill(), 0u);
        EXPECT_EQ(lost.restoreCount(), c.restoresTried);
        EXPECT_EQ(source.calls, 0u);
        EXPECT_EQ(writer->writtenTotal(), -65536);

        // Once the device is back, the next cycle catches up with the cursor.
        lost.loseBuffer(0, 0);
        EXPECT_EQ(writer->fill(), 80u);
        EXPECT_EQ(writer->writtenTotal(), -65536 + 320);
    }
}

}  // namespace
}  // namespace ml
