/*
 * Checks how patch bytes become parameters and which patch maps are accepted. The modulation tests
 * build a map, run the two compute functions on fixed sources and compare floats exactly: bytes 0
 * to 58 feed the voice, 59 to 87 the channel, and routes add to them. One test goes through the
 * engine, to see what a channel reads once its voice is gone. The validation tests damage a good
 * map in one place at a time and look at the message, and in the last test also at the reported
 * offset.
 */
#include "synth/engine/patch.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

namespace ml {
namespace {

using test::basicPatch;
using test::buildPatchMap;
using test::TestPatch;

// The sources hold a pointer to the channel member beside them, so a copy of the fixture would
// still point at the original's controllers. Controllers hold 10, 20 up to 70, so a route that
// reads the wrong one gives a visibly different sum.
struct SourceFixture {
    ChannelState channel{};
    ModSources sources{};
    SourceFixture() {
        for (int k = 0; k < 7; ++k) channel.controllers[k] = static_cast<uint8_t>(10 * (k + 1));
        sources = ModSources{100.0f, 72, {64.0f, 20.0f}, {8.0f, -4.0f}, &channel};
    }
};

// Voice parameter `destination` of a patch whose byte there is `start`, after `routes`.
float voiceParamAfter(uint8_t destination, uint8_t start, std::vector<ModRoute> routes,
                      const ModSources& sources) {
    TestPatch p = basicPatch();
    p.bytes[destination] = start;
    p.routes = std::move(routes);
    // The map needs a name of its own because patchFor returns a pointer that is used after the
    // call. The destination must be a voice parameter, as it also indexes params.
    const std::vector<uint8_t> map = buildPatchMap({p});
    float params[kVoiceParamCount];
    computeVoiceParameters(patchFor(map.data(), 0), sources, params);
    return params[destination];
}

TEST(PatchModulation, RouteCountZeroAppliesTheBytes) {
    const SourceFixture s;
    TestPatch p = basicPatch();
    // Each byte holds its index plus one, so a parameter read from a neighbouring byte shows up.
    // Channel parameter i comes from byte 59 + i and therefore reads i + 60.
    for (int i = 0; i < kPolyphonyByte; ++i) p.bytes[i] = static_cast<uint8_t>(i + 1);
    // As program 1 the patch can be found through the offset table alone; a lookup that ignored
    // the table would return program 0.
    const std::vector<uint8_t> map = buildPatchMap({basicPatch(), p});
    float voice[kVoiceParamCount];
    float channel[kChannelParamCount];
    computeVoiceParameters(patchFor(map.data(), 1), s.sources, voice);
    computeChannelParameters(patchFor(map.data(), 1), s.sources, channel);
    for (int i = 0; i < kVoiceParamCount; ++i) EXPECT_EQ(voice[i], static_cast<float>(i + 1));
    for (int i = 0; i < kChannelParamCount; ++i) EXPECT_EQ(channel[i], static_cast<float>(i + 60));
}

TEST(PatchModulation, SourcesAmountsAndClamping) {
    const SourceFixture s;
    struct Case {
        const char* what;
        uint8_t start;
        std::vector<ModRoute> routes;
        float expected;
    };
    // Each route adds source · (amount − 64) / 64 and the sum is clamped to 0..128 before the next
    // route. Velocity 100 with amount 96 adds 50, so 10 becomes 60. Order matters: 100 + 60 is cut
    // to 128 and ends at 68, while 100 − 60 + 60 returns to 100. The key is not added raw: key 72
    // counts as 48.
    const Case kCases[] = {
        {"amount 64 adds nothing", 50, {{0, 64, 5}}, 50.0f},
        {"amount 0 subtracts the whole source", 120, {{0, 0, 5}}, 20.0f},
        {"velocity", 10, {{0, 96, 5}}, 60.0f},
        {"controller 1", 10, {{1, 128, 5}}, 20.0f},
        {"controller 7", 10, {{7, 128, 5}}, 80.0f},
        {"envelope 1", 10, {{8, 128, 5}}, 74.0f},
        {"envelope 2", 10, {{9, 128, 5}}, 30.0f},
        {"LFO 1", 10, {{10, 128, 5}}, 18.0f},
        {"LFO 2", 10, {{11, 128, 5}}, 6.0f},
        {"key, source 12", 0, {{12, 128, 5}}, 48.0f},
        {"key, source 13", 0, {{13, 128, 5}}, 48.0f},
        {"key, source 200", 0, {{200, 128, 5}}, 48.0f},
        {"fractional factor", 0, {{0, 79, 5}}, 100.0f * 15.0f / 64.0f},
        {"clamped at 128, not 225.015625", 100, {{0, 127, 5}}, 128.0f},
        {"clamped at 0", 10, {{0, 0, 5}}, 0.0f},
        {"+60 then -60 clamps in between", 100, {{8, 124, 5}, {8, 4, 5}}, 68.0f},
        {"-60 then +60", 100, {{8, 4, 5}, {8, 124, 5}}, 100.0f},
        {"channel destination skipped", 10, {{0, 127, 60}}, 10.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(voiceParamAfter(5, c.start, c.routes, s.sources), c.expected);
    }
    // Velocity 127, amount 127 onto 100.
    ModSources loud = s.sources;
    // Amount 127 is a factor of 63 / 64, so the sum would be 100 + 125.015625 = 225.015625 without
    // the clamp.
    loud.velocity = 127.0f;
    EXPECT_EQ(voiceParamAfter(5, 100, {{0, 127, 5}}, loud), 128.0f);
}

TEST(PatchModulation, DestinationsSplitBetweenVoiceAndChannel) {
    const SourceFixture s;
    TestPatch p = basicPatch();
    p.bytes[58] = 1;
    p.bytes[59] = 2;
    p.bytes[87] = 3;
    // These sit on both sides of each border: 58 is the last voice parameter, 59 and 87 are the
    // first and last channel parameters, and 88 and 255 belong to neither and must be dropped.
    p.routes = {{0, 128, 58}, {0, 128, 59}, {0, 128, 87}, {0, 128, 88}, {0, 128, 255}};
    const std::vector<uint8_t> map = buildPatchMap({p});
    float voice[kVoiceParamCount];
    float channel[kChannelParamCount];
    // A map of one program has a four-byte offset table, so its patch starts at byte 4.
    computeVoiceParameters(map.data() + 4, s.sources, voice);
    computeChannelParameters(map.data() + 4, s.sources, channel);
    EXPECT_EQ(voice[58], 101.0f);
    EXPECT_EQ(channel[0], 102.0f);
    EXPECT_EQ(channel[28], 103.0f);
    TestPatch plain = basicPatch();
    plain.bytes[58] = 1;
    plain.bytes[59] = 2;
    plain.bytes[87] = 3;
    float plainVoice[kVoiceParamCount];
    float plainChannel[kChannelParamCount];
    const std::vector<uint8_t> plainMap = buildPatchMap({plain});
    computeVoiceParameters(plainMap.data() + 4, s.sources, plainVoice);
    computeChannelParameters(plainMap.data() + 4, s.sources, plainChannel);
    // The parameters that no route names must equal those of the plain patch, which shows that the
    // routes to 88 and 255 did not land elsewhere.
    for (int i = 0; i < 58; ++i) EXPECT_EQ(voice[i], plainVoice[i]) << i;
    for (int i = 1; i < 28; ++i) EXPECT_EQ(channel[i], plainChannel[i]) << i;
}

TEST(PatchModulation, ChannelRouteReadsTheLastAllocatedVoiceAfterItEnded) {
    test::EngineFixture f;
    TestPatch p = basicPatch();
    // Starting from 0, the channel volume is the route's share alone: velocity 90 at full amount
    // gives 90.
    p.bytes[59] = 0;
    p.routes = {{0, 128, 59}, {12, 128, 65}};  // velocity to channel volume, key to delay send
    f.start({p});
    f.send({0x92, 60, 90});
    f.render(128);
    EXPECT_EQ(f.engine->channelParams[2][0], 90.0f);
    EXPECT_EQ(f.engine->channelParams[2][6], 24.0f);
    // The voice is cut (all sound off) and the channel keeps reading it.
    f.send({0xB2, 120, 0});
    f.render(256);
    EXPECT_EQ(f.voicesOn(2), 0);
    EXPECT_EQ(f.engine->channelParams[2][0], 90.0f);
    EXPECT_EQ(f.engine->channelParams[2][6], 24.0f);
    // Before any allocation a channel reads slot 0, whatever plays there.
    EXPECT_EQ(f.engine->lastSlot[5], 0);
    // Channel 5 has played nothing, yet it shows the velocity of channel 2's note: that note took
    // slot 0, and both channels use program 0 with its routes.
    EXPECT_EQ(f.engine->channelParams[5][0], 90.0f);
}

// Reads the whole route list and the patch header of a program; polyphony ≥ 1.
TEST(PatchMapValidation, AcceptsWholePatchesAndNamesTheFault) {
    bool used[kProgramCount] = {};
    used[1] = true;
    TestPatch withRoutes = basicPatch();
    withRoutes.routes = {{0, 100, 5}, {1, 90, 59}};
    // Layout used by the edits below: 8 bytes of offset table, patch 0 at byte 8 with 90 bytes and
    // no routes, patch 1 at byte 98 followed by its two routes.
    const std::vector<uint8_t> good = buildPatchMap({basicPatch(), withRoutes});
    std::string error;
    EXPECT_TRUE(validatePatchMap(good.data(), static_cast<uint32_t>(good.size()), used, &error)) << error;

    struct Case {
        const char* what;
        std::vector<uint8_t> map;
        uint32_t size;
        const char* mention;
    };
    std::vector<uint8_t> silentPoly = good;
    silentPoly[8 + kPolyphonyByte + 90 + 0] = 0;  // program 1's polyphony: patch 0 is 90 bytes after the table
    std::vector<uint8_t> badOffset = good;
    // Program 1's table entry is bytes 4 to 7; this sends it far past the end of the block.
    badOffset[4] = 0xF0;
    badOffset[5] = 0xFF;
    std::vector<uint8_t> moreRoutes = good;
    // The header now promises three routes while the block still ends after two.
    moreRoutes[8 + 90 + kRouteCountByte] = 3;
    const Case kCases[] = {
        {"route list cut short", good, static_cast<uint32_t>(good.size() - 1), "route list"},
        {"more routes than bytes", moreRoutes, static_cast<uint32_t>(moreRoutes.size()), "route list"},
        {"header cut short", good, 8 + 90 + 50, "needs 90 bytes"},
        {"offset outside the block", badOffset, static_cast<uint32_t>(badOffset.size()), "offset"},
        {"polyphony 0", silentPoly, static_cast<uint32_t>(silentPoly.size()), "polyphony"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(validatePatchMap(c.map.data(), c.size, used, &error));
        EXPECT_NE(error.find("program 1"), std::string::npos) << error;
        EXPECT_NE(error.find(c.mention), std::string::npos) << error;
    }

    // Program 0 is checked even when the song never selects it; unused programs are not.
    const bool none[kProgramCount] = {};
    std::vector<uint8_t> badZero = good;
    badZero[kPolyphonyByte + 8] = 0;
    EXPECT_FALSE(validatePatchMap(badZero.data(), static_cast<uint32_t>(badZero.size()), none, &error));
    EXPECT_NE(error.find("program 0"), std::string::npos) << error;
    // Program 1 has polyphony 0 here but is not marked as used, so the map passes. The null
    // argument shows that the error text is optional.
    EXPECT_TRUE(validatePatchMap(silentPoly.data(), static_cast<uint32_t>(silentPoly.size()), none, nullptr));
    used[1] = false;
    // Program 100's table entry would start at byte 400, beyond the end of this small map, so the
    // entry itself is what the message has to name.
    used[100] = true;
    EXPECT_FALSE(validatePatchMap(good.data(), static_cast<uint32_t>(good.size()), used, &error));
    EXPECT_NE(error.find("program 100: offset table entry"), std::string::npos) << error;
    used[100] = false;
    // Program 7's entry would be bytes 28 to 31, which lie inside the block but belong to patch 0.
    // The test therefore asks just for a refusal that names the program.
    used[7] = true;
    EXPECT_FALSE(validatePatchMap(good.data(), static_cast<uint32_t>(good.size()), used, &error));
    EXPECT_NE(error.find("program 7"), std::string::npos) << error;
}

// Values the voice's formulas cannot take are refused, wherever no route holds
// them to 0..128; values that are unusual but computed safely pass.
TEST(PatchMapValidation, RefusesValuesThatWouldMakeTheMixNotFinite) {
    struct Case {
        const char* what;
        void (*edit)(TestPatch&);
        int32_t byte;  // the byte named, or −1 when the patch passes
        const char* mention;
    };
    // Compile-time constants can be used in a lambda without a capture, and a lambda has to be
    // free of captures to convert to the function pointer in Case.
    constexpr uint8_t kNoise = 4, kSine = 3, kPulse = 2;
    // Oscillators start at bytes 2, 8 and 14, with transpose, detune and colour 2, 3 and 4 bytes
    // further on. For noise these three are judged together: transpose 132 fails at colour 0, yet
    // 140 passes at colour 128. A pitch that is too high is reported at the transpose byte, even
    // when detune pushed it over.
    const Case kCases[] = {
        {"pan 128", [](TestPatch& p) { p.bytes[kVoicePan] = 128; }, -1, ""},
        {"pan 129", [](TestPatch& p) { p.bytes[kVoicePan] = 129; }, kVoicePan, "voicePan 129"},
        {"pan 186", [](TestPatch& p) { p.bytes[kVoicePan] = 186; }, kVoicePan, "voicePan 186"},
        {"pan 186 driven by a route",
         [](TestPatch& p) {
             // Amount 64 adds nothing, but having a route at all clamps the value, so 186 reaches
             // the voice as 128.
             p.bytes[kVoicePan] = 186;
             p.routes = {{0, 64, kVoicePan}};
         },
         -1, ""},
        {"noise colour 128", [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[6] = 128; }, -1, ""},
        {"noise colour 129", [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[6] = 129; }, 6, "oscColor 129"},
        {"third oscillator's noise colour", [](TestPatch& p) { p.bytes[14] = kNoise + 8, p.bytes[18] = 200; }, 18,
         "oscillator 3"},
        {"pulse colour 200", [](TestPatch& p) { p.bytes[2] = kPulse, p.bytes[6] = 200; }, -1, ""},
        {"colour 200 with a route to the mode",
         [](TestPatch& p) {
             // The stored mode is sine, but the route can move it while playing, so the colour has
             // to meet the limit for noise as well.
             p.bytes[2] = kSine;
             p.bytes[6] = 200;
             p.routes = {{1, 100, 2}};
         },
         6, "oscColor 200"},
        {"noise transpose 131, detune 128",
         [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[4] = 131, p.bytes[5] = 128, p.bytes[6] = 0; }, -1, ""},
        {"noise transpose 132", [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[4] = 132, p.bytes[6] = 0; }, 4,
         "oscTranspose 132"},
        {"noise transpose 140 with a less damped filter",
         [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[4] = 140, p.bytes[6] = 128; }, -1, ""},
        {"noise detune 255 with transpose 131",
         [](TestPatch& p) { p.bytes[2] = kNoise, p.bytes[4] = 131, p.bytes[5] = 255, p.bytes[6] = 0; }, 4,
         "oscDetune 255"},
        {"sine transpose 255", [](TestPatch& p) { p.bytes[2] = kSine, p.bytes[4] = 255; }, -1, ""},
        {"polyphony 200", [](TestPatch& p) { p.polyphony = 200; }, -1, ""},
    };
    bool used[kProgramCount] = {};
    used[1] = true;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestPatch patch = basicPatch();
        c.edit(patch);
        const std::vector<uint8_t> map = buildPatchMap({basicPatch(), patch});
        std::string error;
        uint32_t offset = 0;
        const bool accepted = validatePatchMap(map.data(), static_cast<uint32_t>(map.size()), used, &error, &offset);
        // A byte of −1 doubles as the mark for a patch that must pass, and the checks on message
        // and offset are then skipped.
        EXPECT_EQ(accepted, c.byte < 0) << error;
        if (c.byte < 0) continue;
        EXPECT_NE(error.find("program 1"), std::string::npos) << error;
        EXPECT_NE(error.find(c.mention), std::string::npos) << error;
        // The offset counts from the start of the map: 8 for the table, 90 for patch 0, then the
        // byte within patch 1. A bad colour at byte 6 is reported as 104.
        EXPECT_EQ(offset, 8u + 90u + static_cast<uint32_t>(c.byte)) << error;
    }
}

}  // namespace
}  // namespace ml
