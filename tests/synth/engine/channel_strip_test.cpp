#include "synth/engine/channel_strip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_fixture.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;
using test::TestPatch;

TEST(ChannelStripSet, VolumeSendsAndEffectOrder) {
    SampleRateTables tables{};
    tables.compute(44100);
    ChannelStrip strip{};
    float c[kChannelParamCount] = {};
    for (float& v : c) v = 0.0f;
    c[13] = 64.0f;  // delay bypassed
    c[0] = 127.0f;
    c[5] = 64.0f;
    c[7] = 0.4f;
    strip.set(c, tables);
    EXPECT_EQ(strip.volume, 0.5953125357627869f);
    EXPECT_EQ(strip.reverbSend, 64.0f / 128.0f * 0.6f * 0.5953125357627869f);
    EXPECT_EQ(strip.effectOrder, 0);
    c[0] = 128.0f;
    c[7] = 1.0f;
    strip.set(c, tables);
    EXPECT_EQ(strip.volume, 0.6000000238418579f);
    EXPECT_EQ(strip.effectOrder, 1);
}

// Renders a strip on a constant channel mix and returns the buses.
struct StripRun {
    StereoFrame channel[128], master[128], aux1[128], aux2[128], levels[128];
    float reverb[128], delay[128];
    float delayLines[2][kChannelDelayLength];
    StripRun(const float c[kChannelParamCount]) {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        SampleRateTables tables{};
        tables.compute(44100);
        ChannelStrip strip{};
        strip.delay.bufferLeft = delayLines[0];
        strip.delay.bufferRight = delayLines[1];
        strip.delay.mask = kChannelDelayLength - 1;
        strip.init();
        strip.set(c, tables);
        for (StereoFrame& f : channel) f = {0.25f, -0.125f};
        strip.render({channel, master, reverb, delay, aux1, aux2, levels}, 128, tables);
    }
};

TEST(ChannelStripRender, VolumeZeroKeepsOnlyTheAuxSends) {
    float c[kChannelParamCount] = {};
    c[13] = 64.0f;
    c[3] = 100.0f;  // aux 1 send
    c[5] = 127.0f;  // reverb send
    c[6] = 127.0f;  // delay send
    const StripRun run(c);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(run.master[i].left, 0.0f);
        ASSERT_EQ(run.reverb[i], 0.0f);
        ASSERT_EQ(run.delay[i], 0.0f);
        ASSERT_EQ(run.aux1[i].left, run.channel[i].left * (100.0f / 128.0f * 0.6f));
        ASSERT_EQ(run.aux2[i].left, 0.0f);
    }
    EXPECT_NE(run.aux1[5].left, 0.0f);
}

TEST(ChannelStripRender, EffectOrderMovesTheDelay) {
    float c[kChannelParamCount] = {};
    c[0] = 127.0f;
    c[9] = 2.0f;  // channel distortion: clip
    c[10] = 90.0f;
    c[11] = 128.0f;
    c[12] = 64.0f;
    c[13] = 127.0f;  // delay: mostly wet with feedback
    c[14] = 100.0f;
    c[15] = 1.0f;
    c[16] = 1.0f;
    c[0 + 7] = 0.0f;
    const StripRun distortionFirst(c);
    c[7] = 1.0f;
    const StripRun delayFirst(c);
    bool differs = false;
    for (int i = 0; i < 128; ++i) differs |= distortionFirst.master[i].left != delayFirst.master[i].left;
    EXPECT_TRUE(differs);
}

// Channel 0 sends to aux 1 and 2; channel 1 returns aux 1; channel 2 returns aux 2.
TEST(ChannelStripAux, ReachesOnlyHigherChannelsAndSumsSenders) {
    TestPatch sender = basicPatch();
    sender.bytes[59] = 0;    // not in the master mix itself
    sender.bytes[62] = 127;  // aux 1 send
    sender.bytes[63] = 127;  // aux 2 send
    TestPatch receiver = basicPatch();
    receiver.bytes[2] = 0;   // silent voice: only what it receives
    receiver.bytes[60] = 127;
    auto run = [&](std::initializer_list<uint8_t> messages) {
        EngineFixture f;
        f.start({sender, receiver});
        f.send({0xC1, 1});
        f.send(messages);
        return f.render(512);
    };
    const std::vector<float> alone = run({0x91, 60, 100});
    const std::vector<float> fromBelow = run({0x91, 60, 100, 0x90, 60, 100});
    const std::vector<float> fromAbove = run({0x91, 60, 100, 0x92, 60, 100});
    EXPECT_NE(fromBelow, alone);
    EXPECT_EQ(fromAbove, alone);

    // Channel 0 never receives: a return on it changes nothing.
    auto runOnZero = [&](bool senderAbove) {
        EngineFixture f;
        f.start({receiver, sender});
        f.send({0xC1, 1, 0x90, 60, 100});
        if (senderAbove) f.send({0x91, 60, 100});
        f.render(256);
        float l, r;
        f.engine->getChannelLevel(0, l, r);
        return l;
    };
    EXPECT_EQ(runOnZero(true), runOnZero(false));

    // Two senders: the aux bus carries the sum of both.
    auto auxAfter = [&](std::initializer_list<uint8_t> messages) {
        EngineFixture f;
        f.start({sender});
        f.send(messages);
        f.render(128);
        return std::vector<StereoFrame>(f.engine->auxBus2, f.engine->auxBus2 + 128);
    };
    const auto first = auxAfter({0x90, 60, 100});
    const auto second = auxAfter({0x91, 67, 100});
    const auto both = auxAfter({0x90, 60, 100, 0x91, 67, 100});
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(both[i].left, first[i].left + second[i].left) << i;
        ASSERT_EQ(both[i].right, first[i].right + second[i].right) << i;
    }
}

TEST(ChannelStripLifetime, StandsStillWithoutVoicesAndResumes) {
    TestPatch p = basicPatch();
    p.bytes[36] = 0;   // release ends at once
    p.bytes[72] = 100;  // delay mix
    p.bytes[73] = 110;  // feedback
    p.bytes[74] = 60;
    p.bytes[75] = 60;
    EngineFixture f;
    f.start({p});
    f.send({0x90, 60, 100});
    f.render(128 * 8);
    f.send({0x80, 60, 0});
    f.render(128);
    ASSERT_EQ(f.voicesOn(0), 0);
    const ModDelay& delay = f.engine->strips[0].delay;
    const int32_t writePos = delay.writePos;
    const std::vector<float> ring(delay.bufferLeft, delay.bufferLeft + kChannelDelayLength);
    const std::vector<float> silence = f.render(128 * 20);
    EXPECT_EQ(delay.writePos, writePos);
    EXPECT_EQ(std::vector<float>(delay.bufferLeft, delay.bufferLeft + kChannelDelayLength), ring);
    float l, r;
    f.engine->getChannelLevel(0, l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    // The next note picks the echo up where it stopped.
    f.send({0x90, 72, 100});
    f.render(128);
    EXPECT_EQ(delay.writePos, (writePos + 128) & (kChannelDelayLength - 1));
}

}  // namespace
}  // namespace ml
