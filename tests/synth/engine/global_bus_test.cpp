/*
 * Checks the global bus at two levels. The cut tests drive a bare GlobalBus: set turns globals
 * bytes 11 and 12 into filter coefficients, and BusRun renders a known signal that expectedCut
 * recomputes sample by sample for an exact comparison. The last two tests go through a whole
 * engine, where they compare loudness under different globals and check that setting the same
 * globals again leaves the sound unchanged. Those comparisons rely on the fixture's fixed random
 * seed.
 */
#include "synth/engine/global_bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine_fixture.h"
#include "synth/engine/synth_engine.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;
using test::quietGlobals;
using test::songGlobals;

TEST(GlobalBusSet, CutCoefficients) {
    // The values follow ((byte + 1) / 128)², held to 1: byte 12 gives 169 / 16384 =
    // 0.01031494140625, and byte 127 gives exactly 1. From 128 on the square would exceed 1. They
    // are exact binary fractions, so the test can compare with EXPECT_EQ.
    struct Case { uint8_t byte; float coefficient; };
    const Case kCases[] = {{0, 6.103515625e-05f}, {12, 0.01031494140625f}, {98, 0.59820556640625f},
                           {126, 0.98443603515625f}, {127, 1.0f}, {128, 1.0f}, {255, 1.0f}};
    SampleRateTables tables{};
    tables.compute(44100);
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        auto bus = std::make_unique<GlobalBus>();
        std::vector<uint8_t> globals = quietGlobals();
        globals[11] = c.byte;
        globals[12] = c.byte;
        bus->set(globals.data(), tables);
        EXPECT_EQ(bus->lowCutCoefficient, c.coefficient);
        EXPECT_EQ(bus->highCutCoefficient, c.coefficient);
    }
}

// Runs the bus on a ramp with quiet reverb, delay and compressor, so the
// output is the DC filter followed by the cut filters.
struct BusRun {
    std::unique_ptr<GlobalBus> bus = std::make_unique<GlobalBus>();
    // One block holds both delay lines, left half first. The bus gets raw pointers into it, so it
    // has to stay allocated, at the same size, for as long as the bus renders.
    std::vector<float> lines = std::vector<float>(2 * kGlobalDelayLength);
    SampleRateTables tables{};
    explicit BusRun(const std::vector<uint8_t>& globals) {
        tables.compute(44100);
        bus->delay.bufferLeft = lines.data();
        bus->delay.bufferRight = lines.data() + kGlobalDelayLength;
        bus->delay.mask = kGlobalDelayLength - 1;
        bus->reverb.init();
        bus->delay.init();
        bus->compressor.init();
        bus->dcFilter.init();
        bus->set(globals.data(), tables);
    }
    std::vector<StereoFrame> run(const std::vector<StereoFrame>& input) {
        std::vector<StereoFrame> frames = input;
        // The scratch arrays hold 128 frames, so the input may not be longer. One silent array can
        // serve as both sends.
        float sends[128] = {};
        StereoFrame levels[128];
        bus->render(frames.data(), sends, sends, levels, tables, static_cast<int32_t>(frames.size()));
        return frames;
    }
};

std::vector<StereoFrame> testInput() {
    std::vector<StereoFrame> in(128);
    // The left side moves while the right side is a constant 0.5, so the DC filter and the low cut
    // have an offset to remove.
    for (int i = 0; i < 128; ++i) in[i] = {std::sin(0.3f * static_cast<float>(i)), 0.5f};
    return in;
}

// Expected output of the DC and cut stages, written from their definitions.
std::vector<StereoFrame> expectedCut(const std::vector<StereoFrame>& input, float a, float b) {
    SampleRateTables tables{};
    tables.compute(44100);
    DcFilter dc{};
    std::vector<StereoFrame> x = input;
    // The DC stage is the production filter itself, started from zero state; the cut stages below
    // are the part written out independently.
    dc.renderStereo(x.data(), x.data(), static_cast<int32_t>(x.size()), tables);
    float l[2] = {0, 0}, h[2] = {0, 0};
    for (StereoFrame& f : x) {
        float* sides[2] = {&f.left, &f.right};
        for (int s = 0; s < 2; ++s) {
            const float v = *sides[s];
            // The output uses the low-pass state from before its update. With a = 1 the state
            // becomes the current sample, so the next output is the difference of two neighbours.
            // Updating first would give 0 throughout.
            const float y = v - l[s];
            l[s] = l[s] + a * (v - l[s]);
            if (b == 1.0f) {
                *sides[s] = y;
            } else {
                h[s] = h[s] + b * (y - h[s]);
                *sides[s] = h[s];
            }
        }
    }
    return x;
}

TEST(GlobalBusRender, CutFiltersAtTheirLimits) {
    struct Case { uint8_t lowCut; uint8_t highCut; float a; float b; };
    const Case kCases[] = {{0, 127, 6.103515625e-05f, 1.0f},
                           {0, 126, 6.103515625e-05f, 0.98443603515625f},
                           {127, 127, 1.0f, 1.0f},
                           {12, 98, 0.01031494140625f, 0.59820556640625f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << int(c.lowCut) << "/" << int(c.highCut));
        std::vector<uint8_t> globals = quietGlobals();
        globals[11] = c.lowCut;
        globals[12] = c.highCut;
        BusRun bus(globals);
        const std::vector<StereoFrame> out = bus.run(testInput());
        const std::vector<StereoFrame> expected = expectedCut(testInput(), c.a, c.b);
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(out[i].left, expected[i].left) << i;
            ASSERT_EQ(out[i].right, expected[i].right) << i;
        }
        if (c.highCut == 127) {
            EXPECT_EQ(bus.bus->highCutLeft, 0.0f);  // switched off: state untouched
        }
    }
    // Low cut 127 is a first difference of the DC filter's output, up to the
    // rounding of l + (x − l), which need not give x back exactly.
    std::vector<uint8_t> globals = quietGlobals();
    globals[11] = 127;
    BusRun bus(globals);
    const std::vector<StereoFrame> out = bus.run(testInput());
    // With a = 0 the low-pass state stays 0 and with b = 1 the high cut is skipped, which leaves
    // the DC filter's output alone.
    const std::vector<StereoFrame> dcOnly = expectedCut(testInput(), 0.0f, 1.0f);
    for (int i = 1; i < 128; ++i) ASSERT_NEAR(out[i].left, dcOnly[i].left - dcOnly[i - 1].left, 1e-6f) << i;
}

TEST(GlobalBusRender, ZeroGlobalsAreNearlySilentAndNoGlobalsExactlySilent) {
    auto loudness = [](const std::vector<uint8_t>& globals) {
        EngineFixture f;
        f.start({basicPatch()}, 44100, globals);
        // Two notes under one status byte: 67, 127 is a second note-on by running status.
        f.send({0x90, 60, 127, 67, 127});
        float peak = 0.0f;
        for (float v : f.render(4096)) peak = std::max(peak, std::fabs(v));
        return peak;
    };
    const float normal = loudness(quietGlobals());
    // Twenty-three zero bytes are still a set of globals and reach setGlobals; the empty vector
    // further down makes the fixture skip that call.
    const float zeros = loudness(std::vector<uint8_t>(23, 0));
    EXPECT_GT(normal, 0.1f);
    EXPECT_LT(zeros, normal * 0.01f);
    EXPECT_GT(zeros, 0.0f);
    EXPECT_EQ(loudness({}), 0.0f);
}

TEST(GlobalBusSet, ByteTwentyTwoAndRepeatedSetsChangeNothing) {
    auto play = [](bool setTwice, uint8_t byte22) {
        EngineFixture f;
        std::vector<uint8_t> globals = songGlobals();
        globals[22] = byte22;
        f.start({basicPatch()}, 44100, globals);
        f.send({0x90, 60, 127});
        std::vector<float> out = f.render(1000);
        // The repeated set falls while the note sounds, so it would show up if it cleared filter
        // or delay state. Both variants split the render at frame 1000, which keeps them
        // comparable.
        if (setTwice) f.engine->setGlobals(globals.data());
        const std::vector<float> more = f.render(3000);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const std::vector<float> once = play(false, 0);
    EXPECT_EQ(play(true, 0), once);
    EXPECT_EQ(play(false, 200), once);
}

}  // namespace
}  // namespace ml
