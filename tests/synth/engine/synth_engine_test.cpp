/*
 * Drives the engine through message bytes and rendered frames, then checks samples, meters and
 * queried state. Each test starts its own engines, so read position, meter levels and assigned
 * voices don't carry over between tests. The tests that compare renderings give several engines
 * the same notes and vary how the frames are requested, so a mismatch points at block buffering or
 * at an output form. Samples are compared for exact equality, which means expected values have to
 * repeat the engine's float arithmetic rather than approximate it.
 */
#include "synth/engine/synth_engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine_fixture.h"
#include "support/alloc_counter.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;

TEST(EngineInit, BlockLengthAndStartingState) {
    struct Case { int32_t rate; int32_t length; };
    // The lengths fit 128 frames at 44100 Hz scaled to the rate and rounded up: 128 * 48000 /
    // 44100 is about 139.3 and gives 140, where rounding to nearest would give 139.
    for (const Case c : {Case{44100, 128}, Case{48000, 140}, Case{96000, 279}}) {
        SCOPED_TRACE(c.rate);
        EngineFixture f;
        f.start({basicPatch()}, c.rate);
        EXPECT_EQ(f.engine->controlBlockLength(), c.length);
        EXPECT_EQ(f.engine->sampleRate, c.rate);
        EXPECT_EQ(f.engine->tables.blockLength, c.length);
    }
    EngineFixture f;
    f.start({basicPatch()});
    int32_t programs[kChannelCount];
    f.engine->getChannelPrograms(programs);
    for (int32_t c = 0; c < kChannelCount; ++c) {
        EXPECT_EQ(programs[c], 0);
        // Controller n is stored at index n - 1, so this is controller 7, which starts at full
        // scale while controller 1 below starts at 0.
        EXPECT_EQ(f.engine->channels[c].controllers[6], 127);
        EXPECT_EQ(f.engine->channels[c].controllers[0], 0);
    }
    for (int32_t s = 0; s < kVoiceCount; ++s) EXPECT_EQ(f.engine->slotChannel[s], kSlotFree);
}

TEST(EngineInit, RefusesRatesBeyondTheWorkBuffers) {
    EngineFixture f;
    const std::vector<uint8_t> map = test::buildPatchMap({basicPatch()});
    EXPECT_FALSE(SynthEngine::supportsSampleRate(192000));
    EXPECT_FALSE(f.engine->init(map.data(), 192000));
    EXPECT_FALSE(f.engine->init(map.data(), 0));
    // A refused instance holds no voice and ignores notes.
    f.send({0x90, 60, 100});
    int32_t counts[kChannelCount + 1];
    f.engine->getVoiceCounts(counts);
    // The loop includes index kChannelCount because that last entry holds the total over the
    // channels.
    for (int32_t c = 0; c <= kChannelCount; ++c) EXPECT_EQ(counts[c], 0) << c;
    // A refused instance renders silence and never hangs.
    std::vector<float> out(20, 0.5f);
    // With a null right pointer the output is interleaved, so 10 frames fill all 20 floats.
    // Overwriting must replace the 0.5 prefill with zeros, while the adding call below must leave
    // it unchanged.
    f.engine->render(out.data(), 10, nullptr, false);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    std::vector<float> kept(20, 0.5f);
    f.engine->render(kept.data(), 10, nullptr, true);
    for (float v : kept) EXPECT_EQ(v, 0.5f);
}

TEST(EngineRender, CountZeroLeavesOutputUntouched) {
    EngineFixture f;
    f.start({basicPatch()});
    f.send({0x90, 60, 100});
    float out[4] = {7.0f, 7.0f, 7.0f, 7.0f};
    f.engine->render(out, 0, nullptr, false);
    f.engine->render(out, 0, out + 2, true);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    // A zero-frame call must not advance the position inside the control block, or the pending
    // note would start at a different frame.
    EXPECT_EQ(f.engine->readPosition, 0);
}

TEST(EngineRender, SplitCallsMatchOneCallAndMessagesWaitForTheNextBlock) {
    EngineFixture whole;
    EngineFixture split;
    whole.start({basicPatch()});
    split.start({basicPatch()});

    // Both engines hear the note from the same control-block start.
    std::vector<float> a = whole.render(100);
    // This arrives 100 frames into a 128-frame block, so the remaining 28 frames stay silent and
    // the note starts at frame 128, exactly where the split engine sends it.
    whole.send({0x90, 60, 100});
    const std::vector<float> a2 = whole.render(156);
    a.insert(a.end(), a2.begin(), a2.end());

    std::vector<float> b = split.render(128);
    split.send({0x90, 60, 100});
    const std::vector<float> b2 = split.render(128);
    b.insert(b.end(), b2.begin(), b2.end());

    ASSERT_EQ(a.size(), 512u);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << "sample " << i;
    }
    // Samples are interleaved, so indices below 256 are both sides of frames 0 to 127.
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(a[i], 0.0f) << "sample " << i << " before the block start";
    EXPECT_NE(a[256], 0.0f);  // frame 128
}

TEST(EngineRender, SplitAndAddForms) {
    EngineFixture interleaved;
    EngineFixture splitOut;
    EngineFixture added;
    for (EngineFixture* f : {&interleaved, &splitOut, &added}) {
        f->start({basicPatch()});
        f->send({0x90, 60, 100, 67, 90});
    }
    constexpr int32_t kFrames = 300;
    const std::vector<float> reference = interleaved.render(kFrames);

    std::vector<float> left(kFrames), right(kFrames);
    splitOut.engine->render(left.data(), kFrames, right.data(), false);

    // Different prefills for the two sides make swapped or overwritten outputs show up.
    std::vector<float> sumLeft(kFrames, 0.25f), sumRight(kFrames, -0.5f);
    // Stopping at frame 200 falls inside the second block (128 to 255), so the next call has to
    // resume mid-block.
    added.engine->render(sumLeft.data(), 200, sumRight.data(), true);
    added.engine->render(sumLeft.data() + 200, kFrames - 200, sumRight.data() + 200, true);

    for (int32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(left[i], reference[2 * i]) << i;
        ASSERT_EQ(right[i], reference[2 * i + 1]) << i;
        ASSERT_EQ(sumLeft[i], 0.25f + reference[2 * i]) << i;
        ASSERT_EQ(sumRight[i], -0.5f + reference[2 * i + 1]) << i;
    }

    std::vector<float> interleavedAdd(2 * kFrames, 1.0f);
    EngineFixture again;
    again.start({basicPatch()});
    again.send({0x90, 60, 100, 67, 90});
    again.engine->render(interleavedAdd.data(), kFrames, nullptr, true);
    for (int32_t i = 0; i < 2 * kFrames; ++i) ASSERT_EQ(interleavedAdd[i], 1.0f + reference[i]) << i;
}

TEST(EngineRender, SilentUntilGlobalsAreSet) {
    EngineFixture f;
    f.start({basicPatch()}, 44100, {});
    f.send({0x90, 60, 127, 64, 127});
    const std::vector<float> out = f.render(1000);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // Both notes hold voices, so the silence comes from the missing globals and not from ignored
    // messages.
    EXPECT_EQ(f.voicesOn(0), 2);
}

TEST(EngineMeter, BothModesFollowTheDeliveredBlock) {
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        EngineFixture f;
        f.start({basicPatch()});
        f.engine->setMeterMode(mode);
        f.send({0x90, 60, 127});
        const int32_t n = f.engine->controlBlockLength();
        // Declared outside the block loop because mode 0 carries its peak from block to block;
        // mode 1 replaces the value each time.
        float expected[2] = {0.0f, 0.0f};
        for (int32_t block = 0; block < 4; ++block) {
            const std::vector<float> out = f.render(n);
            for (int32_t side = 0; side < 2; ++side) {
                if (mode == 0) {
                    for (int32_t i = 0; i < n; ++i) {
                        const float m = std::fabs(out[2 * i + side]);
                        if (m > expected[side]) expected[side] = m;
                        // The decay follows the comparison for every sample, so a new peak of 1.0
                        // already reads 0.9999 after its own sample. Swapping the two steps would
                        // break the exact match.
                        expected[side] = expected[side] * 0.9999f;
                    }
                } else {
                    float sum = 0.0f;
                    for (int32_t i = 0; i < n; ++i) sum = sum + out[2 * i + side] * out[2 * i + side];
                    // This is a mean square without a root: a constant 0.5 would read 0.25.
                    expected[side] = sum / static_cast<float>(n);
                }
            }
            float left, right;
            f.engine->getMasterLevel(left, right);
            EXPECT_EQ(left, expected[0]);
            EXPECT_EQ(right, expected[1]);
            EXPECT_GT(left, 0.0f);
        }
        float left, right;
        f.engine->getChannelLevel(0, left, right);
        EXPECT_GT(left, 0.0f);
        f.engine->getChannelLevel(1, left, right);
        EXPECT_EQ(left, 0.0f);
        EXPECT_EQ(right, 0.0f);
    }
}

TEST(EngineQueries, VoiceCountsAndPrograms) {
    EngineFixture f;
    f.start({basicPatch(), basicPatch(), basicPatch()});
    // The note-off for 50 comes before its note-on and releases nothing, so channel 0 ends with
    // three voices. Channel 3 has two, one of them released.
    f.send({0xC3, 2, 0x93, 40, 100, 41, 100, 0x80, 50, 0, 0x90, 50, 1, 51, 1, 52, 1, 0x83, 40, 0});
    int32_t counts[kChannelCount + 1];
    f.engine->getVoiceCounts(counts);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[3], 2);  // a released voice still counts
    EXPECT_EQ(counts[kChannelCount], 5);
    int32_t programs[kChannelCount];
    f.engine->getChannelPrograms(programs);
    EXPECT_EQ(programs[3], 2);
    EXPECT_EQ(programs[0], 0);
}

TEST(EngineRealTime, RenderingAndMessagesAllocateNothing) {
    EngineFixture f;
    f.start({basicPatch(), basicPatch()});
    f.engine->setMeterMode(1);
    std::vector<float> out(2 * 1000);
    std::vector<float> right(1000);
    // Taken after the buffers and engine are set up, so their own allocations don't count.
    const uint64_t before = test::allocationCount();
    for (int32_t round = 0; round < 20; ++round) {
        // Each round releases the note of the round before: round 1 plays 41 and releases 40. The
        // closing 0xFD marks the end, which processMessages needs because it gets no length.
        const uint8_t messages[] = {0x90, static_cast<uint8_t>(40 + round), 100, 0xB1, 1, 64, 0xC2, 1,
                                    0x92, 60, 90, 0x80, static_cast<uint8_t>(39 + round), 0, 0xFD};
        f.engine->processMessages(messages);
        // Neither 333 nor 777 is a multiple of the block length, so calls end mid-block. The
        // alternating flag runs both the interleaved and the split form in adding and overwriting
        // mode.
        f.engine->render(out.data(), 333, nullptr, round % 2 == 0);
        f.engine->render(out.data(), 777, right.data(), round % 2 == 1);
    }
    const uint8_t reset[] = {0xFF, 0xFD};
    f.engine->processMessages(reset);
    f.engine->render(out.data(), 1000, nullptr, false);
    EXPECT_EQ(test::allocationCount(), before);
}

}  // namespace
}  // namespace ml
