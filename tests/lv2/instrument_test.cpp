// MIDI into engine messages, the way a compiled song would carry them.

#include "lv2/instrument.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lv2/bank_codec.h"

namespace ml::lv2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Program 0 plays for MIDI programs 0 and 1, program 3 for MIDI program 40;
// MIDI controller 74 drives controllers 1 and 2, MIDI 1 controller 3 (4..7
// keep their default MIDI controllers); MIDI channel 2 starts on program 3
// and channel 10 keeps it; no speech texts.
constexpr const char* kBank = R"(
[controllers]
1 = 74
2 = 74
3 = 1
[channels]
2 = { program = 3 }
10 = { program = 3, program-changes = false }
[[program]]
number = 0
midi = [0, 1]
[[program]]
number = 3
midi = [40]
)";

std::unique_ptr<InstrumentBank> bankFrom(const char* text) {
    std::string error;
    std::unique_ptr<InstrumentBank> bank = readBankText(text, "bank.toml", error);
    EXPECT_NE(bank, nullptr) << error;
    return bank;
}

// The engine messages that one run of MIDI messages leaves in the buffer.
Bytes translate(Instrument& instrument, const std::vector<Bytes>& midi) {
    instrument.pending.begin();
    for (const Bytes& m : midi) instrument.midi(m.data(), static_cast<uint32_t>(m.size()));
    return Bytes(instrument.pending.bytes, instrument.pending.bytes + instrument.pending.length);
}

TEST(InstrumentMidi, MessagesBecomeWhatTheCompilerWrites) {
    const std::unique_ptr<InstrumentBank> bank = bankFrom(kBank);
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    struct Case {
        const char* what;
        std::vector<Bytes> midi;
        Bytes engine;
    };
    const Case cases[] = {
        {"notes pass, note-off as note-off", {{0x91, 60, 100}, {0x81, 60, 3}}, {0x91, 60, 100, 0x81, 60, 3}},
        {"a controller drives every controller it is mapped to", {{0xB0, 74, 9}, {0xB0, 1, 5}},
         {0xB0, 1, 9, 2, 9, 3, 5}},
        {"an unmapped controller is dropped", {{0xB0, 75, 9}, {0xB0, 2, 9}}, {}},
        {"all sound off and all notes off pass", {{0xB4, 120, 0}, {0xB4, 123, 0}}, {0xB4, 120, 0, 123, 0}},
        {"program changes go through the bank", {{0xC0, 1}, {0xC0, 40}}, {0xC0, 0, 3}},
        {"a program the bank lacks is dropped", {{0xC0, 41}}, {}},
        {"a channel without program changes keeps its program", {{0xC9, 0}}, {}},
        {"pitch bend, pressure and system messages are dropped",
         {{0xE0, 0, 64}, {0xD0, 5}, {0xA0, 60, 5}, {0xFF, 0}},
         {}},
        {"short messages and stray status bytes are dropped", {{0x90, 60}, {0x90}, {0x90, 0x90, 1}}, {}},
        {"the sustain pedal holds note-offs until it comes up or the key comes again",
         {{0xB0, 64, 127}, {0x80, 60, 0}, {0x90, 62, 0}, {0x90, 60, 100}, {0xB0, 64, 0}},
         {0x90, 60, 0, 60, 100, 62, 0}},
        {"expression scales the volume controller", {{0xB5, 11, 64}, {0xB5, 7, 100}, {0xB5, 11, 127}},
         {0xB5, 7, 64, 7, 50, 7, 100}},
        {"all notes off forgets what the pedal held", {{0xB0, 64, 100}, {0x80, 61, 0}, {0xB0, 123, 0}, {0xB0, 64, 0}},
         {0xB0, 123, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(translate(*instrument, c.midi), c.engine);
    }
}

TEST(InstrumentMidi, ChannelSixteenMovesWhenTheBankDoesNotSing) {
    const std::unique_ptr<InstrumentBank> bank = bankFrom(kBank);
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    // Channels 1 and 3 in use; channel 2 starts on program 3, so channel 16
    // goes to the first unused channel that plays program 0: channel 4.
    translate(*instrument, {{0x90, 60, 1}, {0x92, 60, 1}});
    EXPECT_EQ(translate(*instrument, {{0x9F, 50, 90}}), (Bytes{0x93, 50, 90}));
    EXPECT_EQ(translate(*instrument, {{0x8F, 50, 0}}), (Bytes{0x83, 50, 0}));
    // Once every other channel has been used the choice stays.
    for (uint8_t c = 0; c < 15; ++c) translate(*instrument, {{static_cast<uint8_t>(0x90 | c), 1, 1}});
    EXPECT_EQ(translate(*instrument, {{0x9F, 51, 90}}), (Bytes{0x93, 51, 90}));

    // With every channel taken before its first message, it has nowhere to go.
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    for (uint8_t c = 0; c < 15; ++c) translate(*instrument, {{static_cast<uint8_t>(0x90 | c), 1, 1}});
    EXPECT_EQ(translate(*instrument, {{0x9F, 50, 90}}), Bytes{});

    // A bank with texts sings on channel 16.
    const std::unique_ptr<InstrumentBank> singing = bankFrom("speech = [\"ah\"]\n[[program]]\nnumber = 0\n");
    ASSERT_TRUE(instrument->start(*singing, 44100, kLiveSeed));
    EXPECT_EQ(translate(*instrument, {{0x9F, 50, 90}}), (Bytes{0x9F, 50, 90}));
}

TEST(InstrumentMidi, ABankThatMapsThePedalOrExpressionGetsThemAsControllers) {
    const std::unique_ptr<InstrumentBank> bank =
        bankFrom("[controllers]\n5 = 64\n6 = 11\n[[program]]\nnumber = 0\n");
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    EXPECT_EQ(translate(*instrument, {{0xB2, 64, 127}, {0x82, 60, 0}}), (Bytes{0xB2, 5, 127, 0x82, 60, 0}));
    EXPECT_EQ(translate(*instrument, {{0xB2, 11, 64}, {0xB2, 7, 100}}), (Bytes{0xB2, 6, 64, 7, 100}));
}

TEST(InstrumentMidi, AFurtherProgramNumberPlaysUnderItsOwnNumberAsInACompiledSong) {
    // The compiler writes program 5 for a program change to 5 when program 0
    // also answers to 5, so the engine sees a change of program there.
    const std::unique_ptr<InstrumentBank> bank = bankFrom("[[program]]\nnumber = 0\nalso = [5]\n");
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    EXPECT_EQ(translate(*instrument, {{0xC2, 5}, {0xC2, 0}, {0xC2, 6}}), (Bytes{0xC2, 5, 0}));
}

TEST(InstrumentMidi, StartPutsChannelsOnTheirPrograms) {
    const std::unique_ptr<InstrumentBank> bank = bankFrom(kBank);
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    int32_t programs[kChannelCount];
    instrument->engine.getChannelPrograms(programs);
    EXPECT_EQ(programs[0], 0);
    EXPECT_EQ(programs[1], 3);
    EXPECT_EQ(programs[9], 3);
    EXPECT_FALSE(instrument->start(*bank, 200000, kLiveSeed));
}

TEST(InstrumentMidi, AFullBufferReachesTheEngineEarly) {
    // A whole cycle of messages at one frame: none is lost to the 4096-byte buffer.
    const std::unique_ptr<InstrumentBank> bank = bankFrom(kBank);
    auto instrument = std::make_unique<Instrument>();
    ASSERT_TRUE(instrument->start(*bank, 44100, kLiveSeed));
    for (int i = 0; i < 3000; ++i) {
        const uint8_t on[] = {static_cast<uint8_t>(0x90 | (i % 4)), static_cast<uint8_t>(i % 128), 100};
        const uint8_t off[] = {static_cast<uint8_t>(0x80 | (i % 4)), static_cast<uint8_t>(i % 128), 0};
        instrument->midi(on, 3);
        instrument->midi(off, 3);
        EXPECT_FALSE(instrument->pending.overflowed);
    }
    instrument->flush();
    EXPECT_EQ(instrument->engine.noteCounter, 3000u);
}

}  // namespace
}  // namespace ml::lv2
