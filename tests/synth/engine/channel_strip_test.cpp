#include "synth/engine/channel_strip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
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

// The strip against its effect chain put together by hand from the units, in
// the order the effect-order parameter asks for: 0 (after rounding to the
// nearest integer, ties to even) runs distortion, output DC filter, delay;
// anything else runs delay, distortion, output DC filter.
TEST(ChannelStripRender, EffectOrderPutsTheDelayWhereTheParameterSays) {
    struct Case { float order; bool delayFirst; };
    const Case kCases[] = {{0.0f, false}, {0.4f, false}, {0.5f, false}, {-0.5f, false}, {0.5001f, true},
                           {1.0f, true},  {1.5f, true},  {2.5f, true},  {-0.6f, true}};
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
    SampleRateTables tables{};
    tables.compute(44100);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.order);
        c[7] = k.order;
        const StripRun run(c);

        static float lines[2][kChannelDelayLength];
        std::memset(lines, 0, sizeof(lines));
        DcFilter inputDc{}, outputDc{};
        Compressor compressor{};
        BassBoost boost{};
        Distortion distortion{};
        ModDelay delay{};
        delay.bufferLeft = lines[0];
        delay.bufferRight = lines[1];
        delay.mask = kChannelDelayLength - 1;
        distortion.init();
        delay.init();
        compressor.init();
        boost.init();
        inputDc.init();
        outputDc.init();
        distortion.set(c + 9, tables);
        delay.set(c + 13, tables);
        compressor.set(c + 20);
        boost.set(c[8], tables);
        StereoFrame ref[128], levels[128];
        for (StereoFrame& f : ref) f = {0.25f, -0.125f};
        inputDc.renderStereo(ref, ref, 128, tables);
        compressor.render(ref, 128, levels);
        boost.render(ref, 128);
        if (k.delayFirst) {
            delay.renderInsert(ref, 128);
            distortion.renderStereo(ref, 128);
            outputDc.renderStereo(ref, ref, 128, tables);
        } else {
            distortion.renderStereo(ref, 128);
            outputDc.renderStereo(ref, ref, 128, tables);
            delay.renderInsert(ref, 128);
        }
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(run.channel[i].left, ref[i].left) << i;
            ASSERT_EQ(run.channel[i].right, ref[i].right) << i;
            ASSERT_EQ(run.master[i].left, ref[i].left * 0.5953125357627869f) << i;
        }
    }
}

// One strip at a time, rendered once from its initial state on buses the
// test owns, so that one strip's sends can be fed to another's returns.
struct StripBench {
    StereoFrame master[128], levels[128];
    float reverb[128], delay[128];
    float delayLines[2][kChannelDelayLength];
    void render(const float c[kChannelParamCount], StereoFrame* channel, StereoFrame* aux1, StereoFrame* aux2) {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        SampleRateTables tables{};
        tables.compute(44100);
        ChannelStrip strip{};
        strip.delay.bufferLeft = delayLines[0];
        strip.delay.bufferRight = delayLines[1];
        strip.delay.mask = kChannelDelayLength - 1;
        strip.init();
        strip.set(c, tables);
        strip.render({channel, master, reverb, delay, aux1, aux2, levels}, 128, tables);
    }
};

// Through either aux bus: the sender's processed channel, scaled by its send,
// lands on that bus and no other; a receiver returning that bus at 128 (gain
// 1) renders exactly what it would render had the bus been its own channel
// mix; a receiver returning the other bus hears nothing of it.
TEST(ChannelStripAux, EachBusCarriesTheSendersSignalToItsReturn) {
    struct Case {
        int bus, send, ret, otherReturn;
    };
    constexpr Case kCases[] = {{1, 3, 1, 2}, {2, 4, 2, 1}};
    auto bench = std::make_unique<StripBench>();
    for (const Case& k : kCases) {
        SCOPED_TRACE("aux bus " + std::to_string(k.bus));
        StereoFrame channel[128], aux[2][128] = {};
        for (int i = 0; i < 128; ++i) channel[i] = {static_cast<float>(i % 17 - 8) / 16.0f, static_cast<float>(i % 5) / 8.0f};
        float sender[kChannelParamCount] = {};
        sender[13] = 64.0f;  // delay bypassed
        sender[k.send] = 100.0f;
        bench->render(sender, channel, aux[0], aux[1]);
        const StereoFrame* bus = aux[k.bus - 1];
        const StereoFrame* other = aux[2 - k.bus];
        bool heard = false;
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(bus[i].left, channel[i].left * (100.0f / 128.0f * 0.6f)) << i;
            ASSERT_EQ(bus[i].right, channel[i].right * (100.0f / 128.0f * 0.6f)) << i;
            ASSERT_EQ(other[i].left, 0.0f) << i;
            ASSERT_EQ(other[i].right, 0.0f) << i;
            heard |= bus[i].left != 0.0f;
        }
        ASSERT_TRUE(heard);

        float receiver[kChannelParamCount] = {};
        receiver[13] = 64.0f;
        receiver[0] = 128.0f;
        float plain[kChannelParamCount];
        std::memcpy(plain, receiver, sizeof plain);
        receiver[k.ret] = 128.0f;
        StereoFrame received[128] = {};
        StereoFrame busAgain[2][128];
        std::memcpy(busAgain, aux, sizeof busAgain);
        bench->render(receiver, received, busAgain[0], busAgain[1]);
        const std::vector<StereoFrame> receivedMaster(bench->master, bench->master + 128);

        StereoFrame direct[128];
        std::memcpy(direct, bus, sizeof direct);
        StereoFrame silent[2][128] = {};
        bench->render(plain, direct, silent[0], silent[1]);
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(received[i].left, direct[i].left) << i;
            ASSERT_EQ(received[i].right, direct[i].right) << i;
            ASSERT_EQ(receivedMaster[i].left, bench->master[i].left) << i;
        }

        // Returning the other bus is the same as returning none.
        float deaf[kChannelParamCount];
        std::memcpy(deaf, plain, sizeof deaf);
        deaf[k.otherReturn] = 128.0f;
        StereoFrame deafChannel[128] = {};
        std::memcpy(busAgain, aux, sizeof busAgain);
        bench->render(deaf, deafChannel, busAgain[0], busAgain[1]);
        StereoFrame none[128] = {};
        bench->render(plain, none, silent[0], silent[1]);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(deafChannel[i].left, none[i].left) << i;
    }
}

// The same through the whole engine: channel 0 sends on one bus only, kept
// out of the master mix; channel 1, whose own voice is silent, returns it.
// Both buses have the same gains, so the output is the same through either,
// and it is the sender's sound, not silence.
TEST(ChannelStripAux, SenderReachesAReceiverThroughEitherBus) {
    auto run = [](int sendBus, int returnBus, bool senderPlays) {
        TestPatch sender = basicPatch();
        sender.bytes[59] = 0;                 // not in the master mix itself
        sender.bytes[61 + sendBus] = 127;     // aux 1 or 2 send (bytes 62, 63)
        TestPatch receiver = basicPatch();
        receiver.bytes[2] = 0;                // silent voice: only what it receives
        receiver.bytes[59 + returnBus] = 127; // aux 1 or 2 return (bytes 60, 61)
        EngineFixture f;
        f.start({sender, receiver});
        f.send({0xC1, 1, 0x91, 60, 100});
        if (senderPlays) f.send({0x90, 60, 100});
        return f.render(1024);
    };
    const std::vector<float> alone = run(1, 1, false);
    const std::vector<float> throughBus1 = run(1, 1, true);
    const std::vector<float> throughBus2 = run(2, 2, true);
    EXPECT_NE(throughBus1, alone);
    EXPECT_EQ(throughBus2, throughBus1);
    EXPECT_EQ(run(1, 2, true), alone);
    EXPECT_EQ(run(2, 1, true), alone);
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
    // A silent bus would make the sum hold trivially.
    bool firstHeard = false, secondHeard = false;
    for (int i = 0; i < 128; ++i) {
        firstHeard |= first[i].left != 0.0f;
        secondHeard |= second[i].left != 0.0f;
    }
    EXPECT_TRUE(firstHeard);
    EXPECT_TRUE(secondHeard);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(both[i].left, first[i].left + second[i].left) << i;
        ASSERT_EQ(both[i].right, first[i].right + second[i].right) << i;
    }
}

// Three channels send to all four buses; each bus must hold exactly
// ((channel 0 + channel 1) + channel 2), the order the channels run in. With
// three terms a different order gives different bits, which the test also
// shows, so that it cannot pass on an order-blind fixture.
TEST(ChannelStripBuses, ThreeSendersAddInChannelOrder) {
    std::vector<TestPatch> patches;
    for (int k = 0; k < 3; ++k) {
        TestPatch p = basicPatch();
        p.bytes[2] = static_cast<uint8_t>(1 + k);  // trisaw, pulse, sine
        p.bytes[59] = static_cast<uint8_t>(127 - 30 * k);
        p.bytes[62] = static_cast<uint8_t>(40 + 31 * k);
        p.bytes[63] = static_cast<uint8_t>(127 - 17 * k);
        p.bytes[64] = static_cast<uint8_t>(90 + 13 * k);
        p.bytes[65] = static_cast<uint8_t>(33 + 41 * k);
        patches.push_back(p);
    }
    struct Buses { std::vector<StereoFrame> aux1, aux2; std::vector<float> reverb, delay; };
    auto run = [&](const std::vector<int>& channels) {
        EngineFixture f;
        f.start(patches);
        f.send({0xC1, 1, 0xC2, 2});
        for (int c : channels) {
            f.send({static_cast<uint8_t>(0x90 + c), static_cast<uint8_t>(53 + 7 * c), static_cast<uint8_t>(90 + 10 * c)});
        }
        f.render(3 * 128);
        const SynthEngine& e = *f.engine;
        return Buses{{e.auxBus1, e.auxBus1 + 128}, {e.auxBus2, e.auxBus2 + 128},
                     {e.reverbSendBus, e.reverbSendBus + 128}, {e.delaySendBus, e.delaySendBus + 128}};
    };
    const Buses a = run({0}), b = run({1}), c = run({2}), all = run({0, 1, 2});
    bool orderShows = false, heard = false;
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(all.aux1[i].left, (a.aux1[i].left + b.aux1[i].left) + c.aux1[i].left) << i;
        ASSERT_EQ(all.aux1[i].right, (a.aux1[i].right + b.aux1[i].right) + c.aux1[i].right) << i;
        ASSERT_EQ(all.aux2[i].left, (a.aux2[i].left + b.aux2[i].left) + c.aux2[i].left) << i;
        ASSERT_EQ(all.aux2[i].right, (a.aux2[i].right + b.aux2[i].right) + c.aux2[i].right) << i;
        ASSERT_EQ(all.reverb[i], (a.reverb[i] + b.reverb[i]) + c.reverb[i]) << i;
        ASSERT_EQ(all.delay[i], (a.delay[i] + b.delay[i]) + c.delay[i]) << i;
        heard |= a.aux1[i].left != 0.0f && b.aux1[i].left != 0.0f && c.aux1[i].left != 0.0f;
        orderShows |= (a.reverb[i] + b.reverb[i]) + c.reverb[i] != (c.reverb[i] + b.reverb[i]) + a.reverb[i];
        orderShows |= (a.aux2[i].left + b.aux2[i].left) + c.aux2[i].left != a.aux2[i].left + (b.aux2[i].left + c.aux2[i].left);
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(orderShows);
}

// Three channels send to both aux buses and channel 3 returns both: the
// returning strip must hear (its voice + aux 1 × return 1) + aux 2 × return 2,
// each bus summed ((channel 0 + channel 1) + channel 2). Channel 3 alone sends
// to the reverb, so the reverb bus shows the returning strip's output bit for
// bit; it is compared with a fresh strip, its returns off, run on the sum
// written out here. Both render paths, since the lane render plans which
// strips may run before which.
TEST(ChannelStripBuses, ReturnsHearThreeSendersInChannelOrder) {
    std::vector<TestPatch> patches;
    for (int k = 0; k < 3; ++k) {
        TestPatch p = basicPatch();
        p.bytes[2] = static_cast<uint8_t>(1 + k);  // trisaw, pulse, sine
        p.bytes[59] = 0;                           // the master mix is not looked at
        p.bytes[62] = static_cast<uint8_t>(127 - 29 * k);
        p.bytes[63] = static_cast<uint8_t>(45 + 37 * k);
        patches.push_back(p);
    }
    TestPatch returner = basicPatch();
    returner.bytes[2] = 0;    // a silent voice: a strip without voices stands still
    returner.bytes[60] = 93;  // aux 1 return
    returner.bytes[61] = 41;  // aux 2 return
    returner.bytes[64] = 127; // its output, on to the reverb
    returner.bytes[68] = 1;   // channel distortion: arctan, so that the strip
    returner.bytes[69] = 70;  // is not linear in what it hears
    patches.push_back(returner);

    constexpr int kBlocks = 3;
    struct Blocks {
        std::vector<std::vector<StereoFrame>> aux1, aux2;
        std::vector<std::vector<float>> reverb;
        std::vector<float> params;
    };
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference render" : "lane render");
        auto run = [&](const std::vector<int>& channels) {
            EngineFixture f;
            f.start(patches);
            f.engine->setReferenceRender(reference);
            f.send({0xC1, 1, 0xC2, 2, 0xC3, 3, 0x93, 60, 100});
            for (int c : channels) {
                f.send({static_cast<uint8_t>(0x90 + c), static_cast<uint8_t>(53 + 7 * c),
                        static_cast<uint8_t>(90 + 10 * c)});
            }
            Blocks b;
            const SynthEngine& e = *f.engine;
            for (int block = 0; block < kBlocks; ++block) {
                f.render(128);
                b.aux1.emplace_back(e.auxBus1, e.auxBus1 + 128);
                b.aux2.emplace_back(e.auxBus2, e.auxBus2 + 128);
                b.reverb.emplace_back(e.reverbSendBus, e.reverbSendBus + 128);
            }
            b.params.assign(e.lastChannelParams[3], e.lastChannelParams[3] + kChannelParamCount);
            return b;
        };
        const Blocks a = run({0}), b = run({1}), c = run({2}), all = run({0, 1, 2});

        // The strip channel 3 runs, without its returns: what it hears is given below.
        std::vector<float> params = all.params;
        ASSERT_EQ(params[0], 127.0f);
        ASSERT_EQ(params[1], 93.0f);
        ASSERT_EQ(params[2], 41.0f);
        ASSERT_EQ(params[5], 127.0f);
        const float return1 = 93.0f / 128.0f, return2 = 41.0f / 128.0f;
        const float reverbGain = 127.0f / 128.0f * 0.6f * (127.0f / 128.0f * 0.6f);  // send × strip gain × volume
        params[1] = params[2] = 0.0f;
        SampleRateTables tables{};
        tables.compute(44100);
        static float lines[2][kChannelDelayLength];
        std::memset(lines, 0, sizeof(lines));
        ChannelStrip strip{};
        strip.delay.bufferLeft = lines[0];
        strip.delay.bufferRight = lines[1];
        strip.delay.mask = kChannelDelayLength - 1;
        strip.init();
        strip.set(params.data(), tables);

        bool heard = false, orderShows = false;
        for (int block = 0; block < kBlocks; ++block) {
            SCOPED_TRACE("block " + std::to_string(block));
            StereoFrame heardByStrip[128], levels[128];
            for (int i = 0; i < 128; ++i) {
                const StereoFrame x1 = a.aux1[block][i], y1 = b.aux1[block][i], z1 = c.aux1[block][i];
                const StereoFrame x2 = a.aux2[block][i], y2 = b.aux2[block][i], z2 = c.aux2[block][i];
                const StereoFrame bus1{(x1.left + y1.left) + z1.left, (x1.right + y1.right) + z1.right};
                const StereoFrame bus2{(x2.left + y2.left) + z2.left, (x2.right + y2.right) + z2.right};
                ASSERT_EQ(all.aux1[block][i].left, bus1.left) << i;
                ASSERT_EQ(all.aux2[block][i].right, bus2.right) << i;
                // Before the returns the channel holds its silent voice: the
                // voice's denormal guard, 2^-18 on each side.
                heardByStrip[i] = {(0x1p-18f + bus1.left * return1) + bus2.left * return2,
                                   (0x1p-18f + bus1.right * return1) + bus2.right * return2};
                heard |= x1.left != 0.0f && y1.left != 0.0f && z1.left != 0.0f && x2.left != 0.0f;
                orderShows |= heardByStrip[i].left != (0x1p-18f + bus2.left * return2) + bus1.left * return1;
                orderShows |= bus1.left != x1.left + (y1.left + z1.left);
            }
            strip.process(heardByStrip, nullptr, nullptr, levels, 128, tables);
            for (int i = 0; i < 128; ++i) {
                ASSERT_EQ(all.reverb[block][i], (heardByStrip[i].left + heardByStrip[i].right) * reverbGain) << i;
            }
        }
        EXPECT_TRUE(heard);
        EXPECT_TRUE(orderShows);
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
