// The MIDI translator on its own: what only its two users' limits and choices
// show (the compiler's and the instrument's own tests cover the mapping).

#include "authoring/midi_routing.h"

#include <gtest/gtest.h>

#include <vector>

namespace ml::authoring {
namespace {

struct Recorder final : RoutedSink {
    std::vector<RoutedMessage> messages;
    size_t stopAfter = SIZE_MAX;

    bool emit(const RoutedMessage& m) override {
        messages.push_back(m);
        return messages.size() < stopAfter;
    }
};

Bank bankWithPrograms() {
    Bank bank = emptyBank();
    bank.programs.push_back(neutralProgram(0));
    bank.programs.push_back(neutralProgram(3));
    return bank;
}

TEST(MidiRouting, AHeldNoteLimitDropsTheNoteOffsPastIt) {
    const MidiRoutes routes = midiRoutes(bankWithPrograms());
    for (const size_t limit : {size_t{2}, SIZE_MAX}) {
        SCOPED_TRACE(limit);
        MidiRouting routing(limit);
        routing.start(routes, false);
        Recorder out;
        routing.placeChannel16(kSpeechChannel);
        routing.route(0xB1, kSustainController, 127, out);
        for (uint8_t key : {60, 61, 62}) routing.route(0x81, key, 0, out);
        EXPECT_TRUE(out.messages.empty());
        routing.route(0xB1, kSustainController, 0, out);
        std::vector<uint8_t> released;
        for (const RoutedMessage& m : out.messages) {
            EXPECT_EQ(m.status, 0x91);
            EXPECT_TRUE(m.endsNote());
            released.push_back(m.first);
        }
        EXPECT_EQ(released, limit == 2 ? (std::vector<uint8_t>{60, 61}) : (std::vector<uint8_t>{60, 61, 62}));
    }
}

// The sustain pedal is down from 64 up and up below 64 (MIDI's on/off
// switch convention): tried on both sides of the edge, and a pedal that moves
// from 64 to 63 lets the held note go.
TEST(MidiRouting, SustainPedalEdgeIsBetween63And64) {
    const MidiRoutes routes = midiRoutes(bankWithPrograms());
    struct Case { uint8_t pedal; bool holds; };
    for (const Case& c : {Case{0, false}, Case{63, false}, Case{64, true}, Case{65, true}, Case{127, true}}) {
        SCOPED_TRACE(int(c.pedal));
        MidiRouting routing;
        routing.start(routes, false);
        routing.placeChannel16(kSpeechChannel);
        Recorder out;
        routing.route(0xB1, kSustainController, c.pedal, out);
        out.messages.clear();
        routing.route(0x81, 60, 0, out);
        EXPECT_EQ(out.messages.empty(), c.holds);
        if (!c.holds) continue;
        routing.route(0xB1, kSustainController, 64, out);  // still down: nothing yet
        EXPECT_TRUE(out.messages.empty());
        routing.route(0xB1, kSustainController, 63, out);
        bool released = false;
        for (const RoutedMessage& m : out.messages) released |= m.endsNote() && m.first == 60;
        EXPECT_TRUE(released);
    }
}

TEST(MidiRouting, ASinkThatRefusesStopsTheMessageAndTheRelease) {
    Bank bank = bankWithPrograms();
    bank.controllers = {74, 74, 74, 16, 17, 18, 7};
    const MidiRoutes routes = midiRoutes(bank);
    MidiRouting routing;
    routing.start(routes, false);
    routing.placeChannel16(kSpeechChannel);
    Recorder out;
    out.stopAfter = 2;
    EXPECT_FALSE(routing.route(0xB0, 74, 9, out));  // drives three controllers; the sink takes two
    EXPECT_EQ(out.messages.size(), 2u);

    out = Recorder{};
    routing.route(0xB0, kSustainController, 127, out);
    routing.route(0x80, 60, 0, out);
    routing.route(0x80, 61, 0, out);
    out.stopAfter = 1;
    EXPECT_FALSE(routing.releaseHeld(out));
    EXPECT_EQ(out.messages.size(), 1u);
}

TEST(MidiRouting, ChannelSixteenPrefersAPlainFreeChannel) {
    Bank bank = bankWithPrograms();
    bank.channels[0].program = 3;              // not plain: starts elsewhere
    bank.channels[1].programChanges = false;   // not plain: a drum channel
    const MidiRoutes routes = midiRoutes(bank);
    MidiRouting routing;
    routing.start(routes, true);
    struct Case {
        uint32_t used;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 2},                    // channels 1 and 2 are free but not plain
        {1u << 2, 3},
        {0x7FFCu, 0},              // only 1 and 2 free: the first of them
        {0x7FFFu, -1},             // every channel below 16 in use
        {0xFFFFu & ~(1u << 14), 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        EXPECT_EQ(routing.freeChannelFor16(c.used), c.expected);
    }

    // Live: placed at its first message, on a channel used so far by nothing,
    // which then starts on channel 16's program.
    bank.channels[kSpeechChannel].program = 3;
    const MidiRoutes live = midiRoutes(bank);
    routing.start(live, true);
    Recorder out;
    routing.route(0x92, 60, 1, out);
    routing.route(0x9F, 50, 90, out);
    ASSERT_EQ(out.messages.size(), 3u);
    EXPECT_EQ(out.messages[1].kind, Routed::Program);
    EXPECT_EQ(out.messages[1].status, 0xC3);
    EXPECT_EQ(out.messages[1].first, 3);
    EXPECT_EQ(out.messages[2].status, 0x93);
    EXPECT_EQ(routing.setupOf(3), kSpeechChannel);
}

}  // namespace
}  // namespace ml::authoring
