// The bank as the plugin's state: parameters edit it, a session keeps and
// restores it exactly, and it goes back out as a TOML bank.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "authoring/parameter_table.h"
#include <lv2/patch/patch.h>

#include <algorithm>

#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"
#include "lv2_fixtures.h"

namespace ml {
namespace {

using test::PluginHost;

// A few seconds of the buzz and the sine, the same events each time.
const test::Events kPhrase = {
    {0, {0x90, 60, 100}}, {0, {0x93, 64, 110}}, {9000, {0xB3, 1, 90}}, {20000, {0x80, 60, 0}},
    {30001, {0x93, 71, 80}}, {50000, {0x83, 64, 0}}, {70000, {0x83, 71, 0}},
};
constexpr uint64_t kPhraseFrames = 90000;

std::pair<std::vector<float>, std::vector<float>> play(PluginHost& host) {
    std::vector<float> left, right;
    host.render(kPhraseFrames, {480, 1024}, kPhrase, left, right);
    return {left, right};
}

// Runs one silent cycle so the plugin takes the port values in.
void applyPorts(PluginHost& host) {
    std::vector<float> left(64), right(64);
    host.run(64, {}, left.data(), right.data());
}

std::filesystem::path scratchDir(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("meadowlights-lv2-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(InstrumentState, SaveChangeRestoreSoundsTheSame) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    // Edits before the save belong to the saved bank: the buzz's cutoff and
    // the master reverb.
    host.setControl("program", 2);
    applyPorts(host);
    host.setParameter("filter1.cutoff", 50);
    host.setParameter("master.reverb.time", 100);
    applyPorts(host);
    LilvState* saved = host.saveState();
    ASSERT_NE(saved, nullptr);

    host.restoreState(saved);
    const auto before = play(host);
    ASSERT_GT(test::peakOf(before.first), 0.01);

    // Changes after the save: more edits, another edited program, a bank
    // parameter of the sine.
    host.setParameter("filter1.cutoff", 120);
    host.setParameter("osc2.gain", 100);
    host.setParameter("master.reverb.time", 10);
    applyPorts(host);
    host.setControl("program", 0);
    applyPorts(host);
    host.setParameter("osc1.mode", 1);
    applyPorts(host);
    const auto changed = play(host);
    EXPECT_NE(changed.first, before.first) << "the changes did not change the sound";

    host.restoreState(saved);
    const auto after = play(host);
    test::expectSameSamples(before.first, before.second, after.first, after.second);

    // A session saved to disk and loaded into another instance sounds the same too.
    const std::filesystem::path dir = scratchDir("session");
    host.setControl("program", 5);
    applyPorts(host);
    LilvState* onDisk = host.saveState(dir.string());
    ASSERT_NE(onDisk, nullptr);
    host.restoreState(saved);
    ASSERT_EQ(lilv_state_save(test::lilvWorld(), host.urids().mapFeature(), host.urids().unmapFeature(), onDisk,
                              nullptr, dir.c_str(), "state.ttl"),
              0);
    const std::string stateFile = (dir / "state.ttl").string();
    PluginHost other(44100);
    ASSERT_TRUE(other.ok());
    LilvState* loaded = lilv_state_new_from_file(test::lilvWorld(), other.urids().mapFeature(), nullptr,
                                                 stateFile.c_str());
    ASSERT_NE(loaded, nullptr);
    other.restoreState(loaded);
    host.restoreState(onDisk);
    const auto fromHost = play(host);
    const auto fromDisk = play(other);
    test::expectSameSamples(fromHost.first, fromHost.second, fromDisk.first, fromDisk.second);
    EXPECT_EQ(other.control("program"), 5.0f);
    // Both show the session's values of program 5 (the bank leaves its
    // cutoff at 64), and of program 2 with its edit.
    applyPorts(other);
    applyPorts(host);
    EXPECT_EQ(other.reportedParameters(), host.reportedParameters());
    EXPECT_EQ(other.reported("filter1.cutoff"), 64);
    other.setControl("program", 2);
    applyPorts(other);
    EXPECT_EQ(other.reported("filter1.cutoff"), 50);

    lilv_state_free(loaded);
    lilv_state_free(onDisk);
    lilv_state_free(saved);
    std::filesystem::remove_all(dir);
}

TEST(InstrumentState, ParametersEditOnlyTheSelectedProgram) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    const std::filesystem::path dir = scratchDir("ports");
    const std::string file = (dir / "bank.toml").string();

    // A parameter moved on program 2; then the edited program changes to 5,
    // which must leave program 5 alone.
    host.setControl("program", 2);
    applyPorts(host);
    host.setParameter("env1.attack", 77);
    applyPorts(host);
    host.setControl("program", 5);
    applyPorts(host);
    applyPorts(host);
    host.setParameter("channel.volume", 33);
    // Out-of-range values are held at the parameter's range.
    host.setParameter("master.reverb.time", 500);
    applyPorts(host);
    host.setPathProperty(lv2::kBankExportUri, file);
    applyPorts(host);
    applyPorts(host);  // the worker's answer reaches the host with the next cycle
    EXPECT_EQ(host.reportedText(lv2::kStatusUri), "Wrote the bank to " + file);

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    authoring::Bank bank;
    std::string error;
    ASSERT_TRUE(authoring::readBank(text.str(), file, bank, error)) << error << "\n" << text.str();
    const authoring::Bank original = test::testBank();
    auto byteOf = [](const authoring::Bank& b, int32_t program, const char* name) {
        for (const authoring::Parameter& p : authoring::kPatchParameters) {
            if (std::string(p.name) == name) return int{b.programNumbered(program)->bytes[p.byte]};
        }
        ADD_FAILURE() << "no parameter " << name;
        return -1;
    };
    EXPECT_EQ(byteOf(bank, 2, "env1.attack"), 77);
    EXPECT_EQ(byteOf(bank, 5, "env1.attack"), byteOf(original, 5, "env1.attack"));
    EXPECT_EQ(byteOf(bank, 5, "channel.volume"), 33);
    EXPECT_EQ(byteOf(bank, 2, "channel.volume"), byteOf(original, 2, "channel.volume"));
    EXPECT_EQ(bank.globals[0], 127);
    // Everything else is the bank as it was: names, routes, texts, channels.
    EXPECT_EQ(bank.programNumbered(2)->name, "Buzz");
    EXPECT_EQ(bank.programNumbered(2)->routes.size(), original.programNumbered(2)->routes.size());
    EXPECT_EQ(bank.speech, original.speech);
    EXPECT_EQ(bank.channels[2].program, 2);
    std::filesystem::remove_all(dir);
}

TEST(InstrumentState, ABadBankFileIsReportedAndTheSoundStays) {
    const std::filesystem::path dir = scratchDir("bad");
    const std::string broken = (dir / "broken.toml").string();
    std::ofstream(broken) << "name = \"broken\"\n[[program]]\nnumber = 0\nfilter1 = { mode = \"lowpas\" }\n";
    struct Case {
        std::string path;
        std::string says;
    };
    for (const Case& c : {Case{broken, broken + ":4:"}, Case{(dir / "missing.toml").string(), "missing.toml"}}) {
        SCOPED_TRACE(c.path);
        PluginHost reference(44100);
        test::loadBank(reference, test::kTestBankFile);
        PluginHost host(44100);
        test::loadBank(host, test::kTestBankFile);
        test::loadBank(host, c.path);
        ASSERT_EQ(host.log().size(), 1u);
        EXPECT_NE(host.log()[0].find("meadowlights.lv2: " ), std::string::npos) << host.log()[0];
        EXPECT_NE(host.log()[0].find(c.says), std::string::npos) << host.log()[0];
        // The host's field goes back to the bank in use, the status says why
        // and which bank still plays, and the values shown stay.
        applyPorts(host);
        ASSERT_FALSE(host.notifications().empty());
        EXPECT_EQ(host.notifications().back().second, test::kTestBankFile);
        const std::string status = host.reportedText(lv2::kStatusUri);
        EXPECT_EQ(status.rfind("Refused: ", 0), 0u) << status;
        EXPECT_NE(status.find(c.says), std::string::npos) << status;
        EXPECT_NE(status.find(std::string("still playing ") + test::kTestBankFile), std::string::npos) << status;
        applyPorts(reference);
        EXPECT_EQ(host.reportedParameters(), reference.reportedParameters());
        applyPorts(reference);  // as many frames since the engines started
        const auto expected = play(reference);
        const auto kept = play(host);
        test::expectSameSamples(expected.first, expected.second, kept.first, kept.second);
    }
    std::filesystem::remove_all(dir);
}

TEST(InstrumentState, ABankWithASlipLoadsAndTheLogSaysWhere) {
    const std::filesystem::path dir = scratchDir("slip");
    const std::string file = (dir / "slip.toml").string();
    std::ofstream(file) << "speech = [\"ah o\"]\n[[program]]\nnumber = 0\n";
    PluginHost host(44100);
    test::loadBank(host, file);
    applyPorts(host);
    ASSERT_EQ(host.log().size(), 1u);
    EXPECT_EQ(host.log()[0].rfind("meadowlights.lv2: " + file + ":1:", 0), 0u) << host.log()[0];
    ASSERT_FALSE(host.notifications().empty());
    EXPECT_EQ(host.notifications().back().second, file);
    EXPECT_NE(host.reportedText(lv2::kStatusUri).find("warning: " + file + ":1:"), std::string::npos)
        << host.reportedText(lv2::kStatusUri);
    std::filesystem::remove_all(dir);
}

TEST(InstrumentState, HostLearnsWhichFileTheBankCameFrom) {
    PluginHost host(44100);
    test::loadBank(host, test::kTestBankFile);
    applyPorts(host);
    const std::pair<std::string, std::string> expected{lv2::kBankFileUri, test::kTestBankFile};
    // The first cycle reports the built-in bank (no file), the load the file.
    ASSERT_EQ(host.notifications().size(), 2u);
    EXPECT_EQ(host.notifications()[0].second, "");
    EXPECT_EQ(host.notifications()[1], expected);
    host.getProperties();
    applyPorts(host);
    ASSERT_EQ(host.notifications().size(), 3u);  // the answer to patch:Get
    EXPECT_EQ(host.notifications()[2], expected);
}

// The description the host reads is the parameter table, parameter for parameter.
TEST(InstrumentParameters, DescriptionFollowsTheParameterTable) {
    const LilvPlugin* plugin = test::meadowlightsPlugin();
    ASSERT_NE(plugin, nullptr);
    LilvWorld* world = test::lilvWorld();
    const std::vector<lv2::PluginParameter>& parameters = lv2::pluginParameters();
    ASSERT_EQ(parameters.size(), authoring::kPatchParameterCount + authoring::kMasterParameterCount);
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), lv2::kPortCount);
    LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
    LilvNodes* properties = lilv_plugin_get_value(plugin, writable);
    EXPECT_EQ(lilv_nodes_size(properties), parameters.size() + 2);  // and the bank file, the export
    LilvNode* label = lilv_new_uri(world, LILV_NS_RDFS "label");
    LilvNode* minimum = lilv_new_uri(world, LV2_CORE__minimum);
    LilvNode* maximum = lilv_new_uri(world, LV2_CORE__maximum);
    LilvNode* fallback = lilv_new_uri(world, LV2_CORE__default);
    LilvNode* scalePoint = lilv_new_uri(world, LV2_CORE__scalePoint);
    std::vector<std::string> uris;
    std::set<std::string> groupsSeen;
    int32_t lastRank = -1;
    for (const lv2::PluginParameter& expected : parameters) {
        SCOPED_TRACE(expected.name);
        LilvNode* property = lilv_new_uri(world, lv2::propertyUri(expected).c_str());
        EXPECT_TRUE(lilv_nodes_contains(properties, property));
        auto intOf = [&](LilvNode* predicate) {
            LilvNode* value = lilv_world_get(world, property, predicate, nullptr);
            const int v = value != nullptr ? lilv_node_as_int(value) : -1000;
            lilv_node_free(value);
            return v;
        };
        LilvNode* name = lilv_world_get(world, property, label, nullptr);
        EXPECT_EQ(name ? lilv_node_as_string(name) : "", expected.name);
        lilv_node_free(name);
        EXPECT_EQ(intOf(minimum), expected.minimum);
        EXPECT_EQ(intOf(maximum), expected.maximum);
        EXPECT_EQ(intOf(fallback), expected.defaultValue);
        LilvNodes* points = lilv_world_find_nodes(world, property, scalePoint, nullptr);
        EXPECT_EQ(points ? lilv_nodes_size(points) : 0u, expected.scalePoints.size());
        lilv_nodes_free(points);
        lilv_node_free(property);
        // Grouped in the order sound flows: a group, once left, never comes back.
        ASSERT_LT(expected.groupRank, static_cast<int32_t>(lv2::parameterGroups().size())) << expected.group;
        EXPECT_GE(expected.groupRank, lastRank);
        lastRank = expected.groupRank;
        uris.push_back(lv2::propertyUri(expected));
    }
    // Hosts that list parameters by URI list them in this order.
    EXPECT_TRUE(std::is_sorted(uris.begin(), uris.end()));
    EXPECT_EQ(parameters.front().name, "osc1.mode");
    EXPECT_EQ(parameters.back().name, "master.compressor.output");
    for (LilvNode* node : {writable, label, minimum, maximum, fallback, scalePoint}) lilv_node_free(node);
    lilv_nodes_free(properties);
}

}  // namespace
}  // namespace ml
