// What a host shows is what the sound uses: the values the plugin reports
// after a program is selected (by preset or by the program port) are the
// bank's, one control moves one parameter and the sound with it, and the
// built-in programs are presets by name.

#include <gtest/gtest.h>
#include <lv2/presets/presets.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "authoring/patch_bank.h"
#include "lv2/bank_codec.h"
#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"
#include "lv2_fixtures.h"
#include "support/alloc_counter.h"

namespace ml {
namespace {

using test::PluginHost;
using Values = std::map<std::string, int32_t>;

void cycle(PluginHost& host, uint32_t frames = 64) {
    std::vector<float> left(frames), right(frames);
    host.run(frames, {}, left.data(), right.data());
}

// The values of a program as the bank itself holds them, read from the
// authoring bank rather than from the plugin.
Values bankValues(const authoring::Bank& bank, int32_t number) {
    const authoring::BankProgram* program = bank.programNumbered(number);
    EXPECT_NE(program, nullptr) << "no program " << number;
    Values values;
    for (const lv2::PluginParameter& p : lv2::pluginParameters()) {
        const int32_t byte = p.master ? bank.globals[p.byte] : program->bytes[p.byte];
        values[p.name] = byte - p.offset;
    }
    return values;
}

std::string presetUri(int32_t number) {
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%03d", static_cast<int>(number));
    return std::string(lv2::kPresetUriPrefix) + digits;
}

void applyPreset(PluginHost& host, int32_t number) {
    LilvWorld* world = test::lilvWorld();
    LilvNode* preset = lilv_new_uri(world, presetUri(number).c_str());
    lilv_world_load_resource(world, preset);
    LilvState* state = lilv_state_new_from_world(world, host.urids().mapFeature(), preset);
    lilv_node_free(preset);
    ASSERT_NE(state, nullptr) << "no preset " << presetUri(number);
    host.restoreState(state);
    lilv_state_free(state);
}

// A few notes on MIDI channel 1, which plays program 0 in both banks.
const test::Events kNotes = {
    {0, {0x90, 48, 100}}, {300, {0x90, 55, 90}}, {9000, {0x80, 48, 0}}, {15000, {0x80, 55, 0}},
};

std::pair<std::vector<float>, std::vector<float>> play(PluginHost& host) {
    std::vector<float> left, right;
    host.render(30000, {512, 100}, kNotes, left, right);
    return {left, right};
}

std::filesystem::path scratchDir(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("meadowlights-lv2-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(InstrumentPresets, EveryBuiltInProgramIsAPresetByName) {
    LilvWorld* world = test::lilvWorld();
    LilvNode* presetClass = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(world, LILV_NS_RDFS "label");
    LilvNodes* presets = lilv_plugin_get_related(test::meadowlightsPlugin(), presetClass);
    std::map<std::string, std::string> named;  // URI -> label
    LILV_FOREACH (nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(world, preset);
        LilvNode* name = lilv_world_get(world, preset, label, nullptr);
        named[lilv_node_as_uri(preset)] = name != nullptr ? lilv_node_as_string(name) : "";
        lilv_node_free(name);
    }
    const authoring::Bank& bank = authoring::defaultBank();
    EXPECT_EQ(named.size(), bank.programs.size());
    for (const authoring::BankProgram& program : bank.programs) {
        EXPECT_EQ(named[presetUri(program.number)], program.name) << "program " << program.number;
    }
    lilv_nodes_free(presets);
    lilv_node_free(label);
    lilv_node_free(presetClass);
}

TEST(InstrumentParameters, SelectingAProgramShowsTheBanksValues) {
    const authoring::Bank& builtIn = authoring::defaultBank();
    PluginHost host(48000);
    ASSERT_TRUE(host.ok());
    cycle(host);
    EXPECT_EQ(host.reportedParameters(), bankValues(builtIn, 0)) << "before any selection";
    struct Case {
        bool byPreset;
        int32_t program;
    };
    for (const Case c : {Case{true, 5}, Case{false, 2}, Case{true, 16}, Case{false, 9}, Case{true, 0}}) {
        SCOPED_TRACE((c.byPreset ? "preset " : "program port ") + std::to_string(c.program));
        if (c.byPreset) {
            applyPreset(host, c.program);
            EXPECT_EQ(host.control("program"), static_cast<float>(c.program));
        } else {
            host.setControl("program", static_cast<float>(c.program));
        }
        cycle(host);
        EXPECT_EQ(host.reportedParameters(), bankValues(builtIn, c.program));
        EXPECT_EQ(host.reportedText(lv2::kProgramNameUri), builtIn.programNumbered(c.program)->name);
    }

    // A bank from a file: its values, and after a patch:Get the same again.
    test::loadBank(host, test::kTestBankFile);
    cycle(host);
    const authoring::Bank fromFile = test::testBank();
    for (const int32_t program : {2, 5}) {
        SCOPED_TRACE("test bank program " + std::to_string(program));
        host.setControl("program", static_cast<float>(program));
        cycle(host);
        EXPECT_EQ(host.reportedParameters(), bankValues(fromFile, program));
        host.getProperties();
        cycle(host);
        EXPECT_EQ(host.reportedParameters(), bankValues(fromFile, program));
    }
}

TEST(InstrumentParameters, AProgramTheBankLacksShowsWhatItPlaysAndTakesNoEdit) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    host.setControl("program", 7);
    cycle(host);
    const authoring::Bank bank = test::testBank();
    EXPECT_EQ(host.reportedParameters(), bankValues(bank, 0));  // program 7 plays the first program
    EXPECT_NE(host.reportedText(lv2::kProgramNameUri).find("not in this bank"), std::string::npos);
    host.setParameter("osc1.gain", 5);
    cycle(host);
    EXPECT_EQ(host.reported("osc1.gain"), bankValues(bank, 0)["osc1.gain"]);  // the control snaps back
    host.setControl("program", 0);
    cycle(host);
    EXPECT_EQ(host.reportedParameters(), bankValues(bank, 0));
}

TEST(InstrumentParameters, OneControlMovesOneParameterAndTheSound) {
    PluginHost edited(44100);
    PluginHost untouched(44100);
    ASSERT_TRUE(edited.ok() && untouched.ok());
    cycle(edited);
    cycle(untouched);
    const Values shown = edited.reportedParameters();
    // Program 0 of the built-in bank plays a low-pass at cutoff 84: one
    // step up from the value shown, and a value past the range, held to it.
    edited.setParameter("filter1.cutoff", shown.at("filter1.cutoff") + 1);
    edited.setParameter("master.reverb.input", 900);
    cycle(edited);
    Values expected = shown;
    expected["filter1.cutoff"] = shown.at("filter1.cutoff") + 1;
    expected["master.reverb.input"] = 127;
    EXPECT_EQ(shown.at("filter1.cutoff"), 84);
    EXPECT_EQ(edited.reportedParameters(), expected);

    // The same bank with those two values, loaded from a file into a third
    // instance, sounds like the edited one; the untouched one does not.
    const std::filesystem::path dir = scratchDir("one-control");
    const std::string file = (dir / "bank.toml").string();
    std::unique_ptr<lv2::InstrumentBank> bank = lv2::defaultBank();
    bank->patchBytes(0)[21] = static_cast<uint8_t>(expected["filter1.cutoff"]);  // filter1.cutoff
    bank->globals[3] = 127;                                                      // reverb.input
    std::string error;
    ASSERT_TRUE(lv2::writeBankFile(*bank, file, error)) << error;
    PluginHost reference(44100);
    test::loadBank(reference, file);
    cycle(reference);  // the engine restarts on the bank here
    EXPECT_EQ(reference.reportedParameters(), expected);
    // The master section's idle output moves with time: both engines play
    // the notes after the same 128 frames since they started.
    cycle(reference);

    const auto heard = play(edited);
    const auto wanted = play(reference);
    const auto before = play(untouched);
    ASSERT_GT(test::peakOf(heard.first), 0.01);
    test::expectSameSamples(wanted.first, wanted.second, heard.first, heard.second);
    EXPECT_NE(before.first, heard.first) << "the edit did not change the sound";
    std::filesystem::remove_all(dir);
}

TEST(InstrumentBankSlots, ReplacedBanksAreFreedWhenTheWorkerQueueWasFull) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    // Each round loads the bank while the queue takes jobs (but not from
    // inside a work response), then runs cycles while it refuses every job:
    // the replaced bank has to wait for a later cycle, more often than there
    // are slots for waiting banks.
    host.refuseWorkInResponses(true);
    auto round = [&host] {
        host.clearNotifications();
        test::loadBank(host, test::kTestBankFile);
        host.refuseWork(true);
        cycle(host);
        cycle(host);
        host.refuseWork(false);
        cycle(host);
    };
    for (int i = 0; i < 3; ++i) round();
    const int64_t settled = test::liveAllocations();
    for (int i = 0; i < 12; ++i) round();
    const int64_t growth = test::liveAllocations() - settled;
    // What one bank holds, for scale: a kept bank per round would add twelve.
    const int64_t beforeBank = test::liveAllocations();
    std::string error;
    const std::unique_ptr<lv2::InstrumentBank> one = lv2::readBankFile(test::kTestBankFile, error);
    const int64_t perBank = test::liveAllocations() - beforeBank;
    ASSERT_GT(perBank, 4);
    EXPECT_LT(growth, perBank) << "banks are kept after they were replaced";
    EXPECT_EQ(host.notifications().back().second, test::kTestBankFile);
    EXPECT_EQ(host.reportedText(lv2::kStatusUri).rfind("Loaded " + std::string(test::kTestBankFile), 0), 0u)
        << host.reportedText(lv2::kStatusUri);
}

}  // namespace
}  // namespace ml
