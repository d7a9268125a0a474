#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "synth/engine/synth_engine.h"

namespace ml {
namespace {

using test::basicPatch;
using test::EngineFixture;
using test::TestPatch;

TestPatch patchWithPolyphony(uint8_t polyphony) {
    TestPatch p = basicPatch();
    p.polyphony = polyphony;
    return p;
}

TEST(EngineMessages, ParsingAndRunningStatus) {
    EngineFixture f;
    f.start({basicPatch()});
    f.send({});
    EXPECT_EQ(f.voicesOn(0), 0);

    // Data bytes right after init have no status to run on.
    f.send({60, 100});
    EXPECT_EQ(f.voicesOn(0), 0);

    f.send({0x90, 60, 100, 64, 100});
    EXPECT_EQ(f.voicesOn(0), 2);
    EXPECT_GE(f.slotOf(0, 64), 0);

    // The running status carries into the next buffer.
    f.send({67, 100});
    EXPECT_GE(f.slotOf(0, 67), 0);
    EXPECT_EQ(f.engine->runningStatus, 0x90);

    // Messages without effect still consume their data bytes.
    f.send({0xE0, 0, 64, 0xA0, 60, 10, 0xD0, 20, 0xB0, 0, 5, 0xB0, 8, 5, 0xB0, 119, 5, 0xB0, 121, 5, 122, 5, 0x90,
            70, 100});
    EXPECT_EQ(f.voicesOn(0), 4);
    EXPECT_GE(f.slotOf(0, 70), 0);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(f.engine->channels[0].controllers[k], k == 6 ? 127 : 0);
}

TEST(EngineMessages, MalformedInputNeverReadsPastTheEnd) {
    EngineFixture f;
    f.start({basicPatch()});
    // An incomplete note-on gives way to the status byte that interrupts it.
    f.send({0x90, 60, 0x91, 62, 100, 0x92, 0x93, 64, 100});
    EXPECT_EQ(f.voicesOn(0), 0);
    EXPECT_EQ(f.voicesOn(2), 0);
    EXPECT_GE(f.slotOf(1, 62), 0);
    EXPECT_GE(f.slotOf(3, 64), 0);
    // A buffer that ends inside a message stops at the end marker.
    f.send({0x94, 65});
    EXPECT_EQ(f.voicesOn(4), 0);
    // Data bytes after a system message are skipped, and parsing goes on.
    f.send({0xF8, 60, 61, 0x95, 66, 100});
    EXPECT_GE(f.slotOf(5, 66), 0);
    EXPECT_EQ(f.voicesOn(0), 0);
}

TEST(EngineMessages, SystemResetReinitialisesAndParsingContinues) {
    EngineFixture f;
    f.start({basicPatch()});
    f.send({0xB0, 1, 99, 0x90, 60, 100, 0xFF, 0x91, 62, 100});
    EXPECT_EQ(f.voicesOn(0), 0);
    EXPECT_EQ(f.voicesOn(1), 1);
    EXPECT_EQ(f.engine->channels[0].controllers[0], 0);
    EXPECT_EQ(f.engine->globalBus.highCutCoefficient, 0.0f);  // globals are gone
    for (float v : f.render(600)) ASSERT_EQ(v, 0.0f);

    // Straight after the reset there is no running status.
    f.send({0xFF, 63, 100});
    EXPECT_EQ(f.engine->runningStatus, 0);
    EXPECT_EQ(f.slotOf(1, 63), -1);
    EXPECT_EQ(f.engine->sampleRate, 44100);
    EXPECT_EQ(f.engine->patchMap, f.patchMap.data());
}

TEST(EngineAllocation, PolyphonyLimitStealsWithinTheChannel) {
    {
        SCOPED_TRACE("all held: the oldest voice is taken");
        EngineFixture f;
        f.start({patchWithPolyphony(2)});
        f.send({0x90, 60, 100, 62, 100});
        const int32_t slot60 = f.slotOf(0, 60);
        f.send({0x90, 64, 100});
        EXPECT_EQ(f.voicesOn(0), 2);
        EXPECT_EQ(f.slotOf(0, 64), slot60);
        EXPECT_EQ(f.slotOf(0, 60), -1);
        EXPECT_EQ(f.engine->lastSlot[0], slot60);
    }
    {
        SCOPED_TRACE("a released voice goes first");
        EngineFixture f;
        f.start({patchWithPolyphony(2)});
        f.send({0x90, 60, 100, 62, 100, 0x80, 62, 0});
        const int32_t slot62 = f.slotOf(0, 62);
        f.send({0x90, 64, 100});
        EXPECT_EQ(f.slotOf(0, 64), slot62);
        EXPECT_GE(f.slotOf(0, 60), 0);
        EXPECT_EQ(f.engine->voices[slot62].gate, 1);
    }
}

TEST(EngineAllocation, FullEngineStealsAcrossChannels) {
    for (bool withRelease : {false, true}) {
        SCOPED_TRACE(withRelease);
        EngineFixture f;
        f.start({patchWithPolyphony(64)});
        for (int32_t i = 0; i < kVoiceCount; ++i) {
            const uint8_t channel = static_cast<uint8_t>(1 + i % 3);
            f.send({static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(i), 100});
        }
        EXPECT_EQ(f.voicesOn(kChannelCount), kVoiceCount);
        // Released: note 20 (slot 20) and then note 10 (slot 10); slot 10 is the older.
        if (withRelease) f.send({0x83, 20, 0, 0x82, 10, 0});
        f.send({0x90, 100, 100});
        const int32_t expectedSlot = withRelease ? 10 : 0;
        EXPECT_EQ(f.engine->slotChannel[expectedSlot], 0);
        EXPECT_EQ(f.engine->voices[expectedSlot].note, 100);
        EXPECT_EQ(f.voicesOn(kChannelCount), kVoiceCount);
    }
}

TEST(EngineAllocation, NoteOffsReleaseOneMatchingVoiceInSlotOrder) {
    EngineFixture f;
    f.start({basicPatch()});
    f.send({0x90, 60, 100, 60, 110, 0x91, 60, 100});
    const int32_t first = 0;
    const int32_t second = 1;
    ASSERT_EQ(f.engine->voices[first].note, 60);
    ASSERT_EQ(f.engine->voices[second].note, 60);
    f.send({0x80, 60, 64});
    EXPECT_EQ(f.engine->voices[first].gate, 0);
    EXPECT_EQ(f.engine->voices[second].gate, 1);
    EXPECT_EQ(f.engine->voices[2].gate, 1);  // channel 1 is not touched
    f.send({0x90, 60, 0});                     // velocity 0 is a note-off
    EXPECT_EQ(f.engine->voices[second].gate, 0);
    f.send({0x80, 60, 0, 61, 0});  // nothing left to release on channel 0
    EXPECT_EQ(f.engine->voices[2].gate, 1);
    EXPECT_EQ(f.voicesOn(0), 2);  // released voices stay assigned
}

TEST(EngineControllers, StoredAllSoundOffAndAllNotesOff) {
    EngineFixture f;
    f.start({basicPatch()});
    f.send({0xB4, 1, 11, 2, 22, 7, 0, 0x94, 60, 100, 62, 100, 0x95, 60, 100});
    EXPECT_EQ(f.engine->channels[4].controllers[0], 11);
    EXPECT_EQ(f.engine->channels[4].controllers[1], 22);
    EXPECT_EQ(f.engine->channels[4].controllers[6], 0);
    EXPECT_EQ(f.engine->channels[5].controllers[6], 127);

    f.send({0xB4, 123, 0});
    EXPECT_EQ(f.voicesOn(4), 2);
    EXPECT_EQ(f.engine->voices[f.slotOf(4, 60)].gate, 0);
    EXPECT_EQ(f.engine->voices[f.slotOf(4, 62)].gate, 0);
    EXPECT_EQ(f.engine->voices[f.slotOf(5, 60)].gate, 1);

    f.send({0xB4, 120, 0});
    EXPECT_EQ(f.voicesOn(4), 0);
    EXPECT_EQ(f.voicesOn(5), 1);
}

TEST(EngineProgramChange, FreesVoicesAndClearsControllers) {
    EngineFixture f;
    f.start({basicPatch(), basicPatch()});
    f.send({0xB0, 1, 10, 6, 60, 7, 70, 0x90, 60, 100, 61, 100});
    f.send({0xC0, 0});  // the current program: no voice is freed
    EXPECT_EQ(f.voicesOn(0), 2);
    EXPECT_EQ(f.engine->channels[0].controllers[0], 0);
    EXPECT_EQ(f.engine->channels[0].controllers[5], 0);
    EXPECT_EQ(f.engine->channels[0].controllers[6], 70);

    f.send({0xB0, 2, 20, 0xC0, 1});
    EXPECT_EQ(f.voicesOn(0), 0);
    EXPECT_EQ(f.engine->channels[0].program, 1);
    EXPECT_EQ(f.engine->channels[0].controllers[1], 0);
    EXPECT_EQ(f.engine->channels[0].controllers[6], 70);
    // The cut voice itself is left as it was.
    EXPECT_EQ(f.engine->voices[0].gate, 1);
}

// The table of a two-patch map ends at program 2: a change to any later
// number is refused whole, whatever bytes lie where its entry would be.
TEST(EngineProgramChange, ANumberPastThePatchTableIsRefused) {
    EngineFixture f;
    f.start({basicPatch(), basicPatch()});
    EXPECT_EQ(patchTableEntries(f.patchMap.data()), 2);
    f.send({0xC0, 1, 0xB0, 1, 10, 0x90, 60, 100});
    for (const uint8_t program : {uint8_t{2}, uint8_t{3}, uint8_t{127}}) {
        SCOPED_TRACE(int{program});
        f.send({0xC0, program});
        EXPECT_EQ(f.engine->channels[0].program, 1);
        EXPECT_EQ(f.engine->channels[0].controllers[0], 10);
        EXPECT_EQ(f.voicesOn(0), 1);
        f.render(256);
    }
    f.send({0xC0, 0});  // a number inside the table still selects
    EXPECT_EQ(f.engine->channels[0].program, 0);
}

}  // namespace
}  // namespace ml
