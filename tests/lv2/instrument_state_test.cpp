// The bank as the plugin's state: parameters edit it, a session keeps and
// restores it exactly, and it goes back out as a TOML bank.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "authoring/parameter_table.h"
#include <lv2/atom/atom.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <algorithm>

#include "lv2/plugin_parameters.h"
#include "lv2/plugin_uris.h"
#include "lv2_fixtures.h"
#include "synth/units/distortion.h"
#include "synth/units/filter.h"
#include "synth/units/lfo.h"
#include "synth/units/oscillator.h"

namespace ml {
namespace {

using test::PluginHost;

// A few seconds of the buzz and the sine, the same events each time.
const test::Events kPhrase = {
    {0, {0x90, 60, 100}}, {0, {0x93, 64, 110}}, {9000, {0xB3, 1, 90}}, {20000, {0x80, 60, 0}},
    {30001, {0x93, 71, 80}}, {50000, {0x83, 64, 0}}, {70000, {0x83, 71, 0}},
};
// The last note-off falls at frame 70000, so 20000 frames, about 0.45 s at 44100 Hz, remain to
// catch what sounds after it.
constexpr uint64_t kPhraseFrames = 90000;

// Renders from whatever state the host is in and resets nothing, so two results can be compared
// only if both hosts were brought to the same state first, which the state tests do by restoring
// or loading just before.
std::pair<std::vector<float>, std::vector<float>> play(PluginHost& host) {
    std::vector<float> left, right;
    host.render(kPhraseFrames, {480, 1024}, kPhrase, left, right);
    return {left, right};
}

// Runs one silent cycle so the plugin takes the port values in.
void applyPorts(PluginHost& host) {
    // The buffers must hold the 64 frames that run writes; their contents are thrown away.
    std::vector<float> left(64), right(64);
    host.run(64, {}, left.data(), right.data());
}

// The process id in the name keeps test processes running at the same time apart, and removing the
// directory first clears what an earlier run with the same id left behind. Each caller removes the
// directory as its last step, so a failed ASSERT leaves it on disk for inspection.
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

    // Exported onto a pipe no program reads, or a folder: refused at once
    // (the open of the pipe waited for a reader, the worker stuck in it).
    const std::string pipe = (dir / "pipe.toml").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    for (const std::string& target : {pipe, dir.string()}) {
        SCOPED_TRACE(target);
        host.setPathProperty(lv2::kBankExportUri, target);
        applyPorts(host);
        applyPorts(host);
        const std::string status = host.reportedText(lv2::kStatusUri);
        EXPECT_EQ(status.rfind("Not written: " + target + ": ", 0), 0u) << status;
    }
    std::filesystem::remove_all(dir);
}

TEST(InstrumentState, ABadBankFileIsReportedAndTheSoundStays) {
    const std::filesystem::path dir = scratchDir("bad");
    const std::string broken = (dir / "broken.toml").string();
    std::ofstream(broken) << "name = \"broken\"\n[[program]]\nnumber = 0\nfilter1 = { mode = \"lowpas\" }\n";
    // A table header of a million parts after a string that ends in its own
    // quote: the depth scan once lost its way there, and the parser's
    // recursion took the host down with it.
    const std::string deep = (dir / "deep.toml").string();
    {
        std::ofstream out(deep);
        out << "name = '''deep''''\n[a";
        for (int i = 0; i < 1000000; ++i) out << ".a";
        out << "]\n";
    }
    struct Case {
        std::string path;
        std::string says;
    };
    // A pipe no program writes: opening it would wait for one, with the
    // host's worker stuck. A folder and a device are no bank files either.
    const std::string pipe = (dir / "pipe.toml").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    for (const Case& c : {Case{broken, broken + ":4:"}, Case{(dir / "missing.toml").string(), "missing.toml"},
                          Case{deep, deep + ":2:65: keys and values nest deeper"},
                          Case{pipe, pipe + ": not a bank file but a pipe; choose a .toml file"},
                          Case{dir.string(), dir.string() + ": not a bank file but a folder"},
                          Case{"/dev/zero", "/dev/zero: not a bank file but a device or socket"}}) {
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

// What the plugin shows after a program is selected, against values read off
// the test bank's text by hand: an enumeration named in the file must report
// the unit's own mode number, a number its value, a key the file leaves out
// the parameter's default.
TEST(InstrumentState, ProgramsShowTheValuesTheBankFileGives) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, test::kTestBankFile);
    applyPorts(host);
    struct Case {
        int32_t program;
        const char* name;
        int32_t value;
    };
    const Case kCases[] = {
        {0, "osc1.mode", static_cast<int32_t>(OscillatorMode::Sine)},
        {0, "osc1.gain", 64},
        {0, "env1.release", 20},
        {0, "channel.volume", 127},
        {0, "filter1.mode", static_cast<int32_t>(FilterMode::Bypass)},  // left out: the default
        {2, "osc1.mode", static_cast<int32_t>(OscillatorMode::TriSaw)},
        {2, "osc1.color", 100},
        {2, "osc2.mode", static_cast<int32_t>(OscillatorMode::Pulse)},
        {2, "osc2.transpose", 7},
        {2, "filter1.mode", static_cast<int32_t>(FilterMode::LowPass)},
        {2, "filter1.cutoff", 90},
        {2, "filter1.resonance", 20},
        {2, "lfo1.wave", static_cast<int32_t>(LfoWave::SampleHold)},
        {2, "lfo1.amount", 40},
        {2, "env2.sustain", 30},
        {2, "channel.reverb", 30},
        {2, "lfo2.wave", static_cast<int32_t>(LfoWave::Sine)},  // left out: the default
        {2, "distortion.drive", 32},                             // left out: the default
        {5, "osc2.detune", 6},
        {5, "osc2.mode", static_cast<int32_t>(OscillatorMode::TriSaw)},
        {5, "channel.volume", 120},
        {5, "master.reverb.time", 50},
        {5, "master.reverb.input", 64},
        {5, "master.low-cut", 2},
        {5, "master.high-cut", 120},
    };
    int32_t selected = -1;
    for (const Case& c : kCases) {
        SCOPED_TRACE("program " + std::to_string(c.program) + " " + c.name);
        if (c.program != selected) {
            host.setControl("program", static_cast<float>(c.program));
            applyPorts(host);
            selected = c.program;
        }
        EXPECT_EQ(host.reported(c.name), c.value);
    }
}

// A session as a host keeps it: properties by URI, so another instance (with
// URIDs of its own) can read them back.
struct Session {
    struct Value {
        std::string type;
        std::vector<uint8_t> bytes;
        uint32_t flags;
    };
    std::map<std::string, Value> values;
    test::UridMap* urids = nullptr;  // the instance saving or restoring

    static LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size,
                                  uint32_t type, uint32_t flags) {
        auto* session = static_cast<Session*>(handle);
        const auto* bytes = static_cast<const uint8_t*>(value);
        session->values[session->urids->unmap(key)] = {session->urids->unmap(type), {bytes, bytes + size}, flags};
        return LV2_STATE_SUCCESS;
    }
    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                                uint32_t* flags) {
        auto* session = static_cast<Session*>(handle);
        const auto found = session->values.find(session->urids->unmap(key));
        if (found == session->values.end()) return nullptr;
        *size = found->second.bytes.size();
        *type = session->urids->map(found->second.type.c_str());
        *flags = found->second.flags;
        return found->second.bytes.data();
    }
    std::string text(const char* key) const {
        const auto found = values.find(key);
        if (found == values.end()) return "(none)";
        return std::string(reinterpret_cast<const char*>(found->second.bytes.data()),
                           strnlen(reinterpret_cast<const char*>(found->second.bytes.data()),
                                   found->second.bytes.size()));
    }
};

// A host's path mapping: files in `folder` are kept in the session as
// "bank-files/NAME", and "bank-files/NAME" comes back as NAME in `folder`,
// which on a restore is another folder (the session moved to another machine).
struct FolderMapping {
    std::string folder;
    std::vector<std::string> asked;  // every path the plugin handed over, in order
    LV2_State_Map_Path map{this, &FolderMapping::abstractPath, &FolderMapping::absolutePath};
    LV2_Feature feature{LV2_STATE__mapPath, &map};

    static constexpr const char* kPrefix = "bank-files/";
    static char* abstractPath(LV2_State_Map_Path_Handle handle, const char* absolute) {
        auto* mapping = static_cast<FolderMapping*>(handle);
        mapping->asked.push_back(absolute);
        const std::string path = absolute;
        const std::string inFolder = mapping->folder + "/";
        if (path.rfind(inFolder, 0) != 0) return strdup(absolute);
        return strdup((kPrefix + path.substr(inFolder.size())).c_str());
    }
    static char* absolutePath(LV2_State_Map_Path_Handle handle, const char* abstract) {
        auto* mapping = static_cast<FolderMapping*>(handle);
        mapping->asked.push_back(abstract);
        const std::string path = abstract;
        if (path.rfind(kPrefix, 0) != 0) return strdup(abstract);
        return strdup((mapping->folder + "/" + path.substr(std::strlen(kPrefix))).c_str());
    }
};

TEST(InstrumentState, ARestoreFindsTheBankThroughTheHostsPathMapping) {
    const std::filesystem::path saved = scratchDir("mapped-saved");
    const std::filesystem::path moved = scratchDir("mapped-moved");
    std::filesystem::copy_file(test::kTestBankFile, saved / "bank.toml");
    std::filesystem::copy_file(test::kTestBankFile, moved / "bank.toml");
    const std::string savedFile = (saved / "bank.toml").string();
    const std::string movedFile = (moved / "bank.toml").string();

    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    test::loadBank(host, savedFile);
    host.setControl("program", 2);
    applyPorts(host);
    host.setParameter("filter1.cutoff", 50);  // the session's bank differs from the file
    applyPorts(host);
    Session session;
    session.urids = &host.urids();
    FolderMapping onSave{saved.string(), {}};
    ASSERT_EQ(host.saveWith(&Session::store, &session, {&onSave.feature}), LV2_STATE_SUCCESS);
    // The session holds the abstract path, as a path, and never the folder.
    EXPECT_EQ(onSave.asked, std::vector<std::string>{savedFile});
    EXPECT_EQ(session.text(lv2::kBankFileUri), "bank-files/bank.toml");
    ASSERT_EQ(session.values.count(lv2::kBankFileUri), 1u);
    EXPECT_EQ(session.values[lv2::kBankFileUri].type, LV2_ATOM__Path);
    for (const auto& [key, value] : session.values) {
        const std::string bytes(value.bytes.begin(), value.bytes.end());
        EXPECT_EQ(bytes.find(saved.string()), std::string::npos) << key << " keeps the folder";
    }

    PluginHost other(44100);
    ASSERT_TRUE(other.ok());
    applyPorts(other);
    session.urids = &other.urids();
    FolderMapping onRestore{moved.string(), {}};
    ASSERT_EQ(other.restoreWith(&Session::retrieve, &session, {&onRestore.feature}), LV2_STATE_SUCCESS);
    EXPECT_EQ(onRestore.asked, std::vector<std::string>{"bank-files/bank.toml"});
    applyPorts(other);
    ASSERT_FALSE(other.notifications().empty());
    EXPECT_EQ(other.notifications().back(), std::make_pair(std::string(lv2::kBankFileUri), movedFile));
    EXPECT_EQ(other.reportedText(lv2::kStatusUri), "Restored the session's bank: " + movedFile + ", 3 programs");
    // It plays the session's bank, edit included, not the file's: as the
    // first instance does, restored on its own machine at the same time.
    session.urids = &host.urids();
    FolderMapping atHome{saved.string(), {}};
    ASSERT_EQ(host.restoreWith(&Session::retrieve, &session, {&atHome.feature}), LV2_STATE_SUCCESS);
    applyPorts(host);
    EXPECT_EQ(host.notifications().back(), std::make_pair(std::string(lv2::kBankFileUri), savedFile));
    for (PluginHost* instance : {&host, &other}) {
        instance->setControl("program", 2);
        applyPorts(*instance);
        EXPECT_EQ(instance->reported("filter1.cutoff"), 50);
    }
    const auto expected = play(host);
    const auto restored = play(other);
    ASSERT_GT(test::peakOf(expected.first), 0.01);
    test::expectSameSamples(expected.first, expected.second, restored.first, restored.second);
    std::filesystem::remove_all(saved);
    std::filesystem::remove_all(moved);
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

using Menu = std::map<std::string, int32_t>;

int32_t n(OscillatorMode m) { return static_cast<int32_t>(m); }
int32_t n(FilterMode m) { return static_cast<int32_t>(m); }
int32_t n(DistortionMode m) { return static_cast<int32_t>(m); }
int32_t n(LfoWave m) { return static_cast<int32_t>(m); }
int32_t n(LfoPolarity m) { return static_cast<int32_t>(m); }

// The enumerations' names and the numbers they stand for, written from the
// units' own mode definitions (and, for the selectors the engine reads as
// plain numbers, from what each number does), not from the parameter table.
const std::map<std::string, Menu> kMenus = {
    {"osc.mode",
     {{"off", n(OscillatorMode::Off)}, {"trisaw", n(OscillatorMode::TriSaw)}, {"pulse", n(OscillatorMode::Pulse)},
      {"sine", n(OscillatorMode::Sine)}, {"noise", n(OscillatorMode::Noise)},
      {"phase-mod", n(OscillatorMode::PhaseMod)}, {"aux1", n(OscillatorMode::Aux1)},
      {"aux2", n(OscillatorMode::Aux2)}}},
    {"osc.ring", {{"add", 0}, {"multiply", 1}}},
    {"filter.mode",
     {{"bypass", n(FilterMode::Bypass)}, {"low-pass", n(FilterMode::LowPass)},
      {"band-pass", n(FilterMode::BandPass)}, {"high-pass", n(FilterMode::HighPass)},
      {"notch", n(FilterMode::Notch)}, {"peak", n(FilterMode::Peak)},
      {"ladder-low-pass", n(FilterMode::LadderLowPass)}, {"ladder-high-pass", n(FilterMode::LadderHighPass)}}},
    {"filters.routing", {{"filter1", 0}, {"serial", 1}, {"parallel", 2}}},
    {"distortion.mode",
     {{"off", n(DistortionMode::Off)}, {"arctan", n(DistortionMode::ArcTan)}, {"clip", n(DistortionMode::Clip)},
      {"bit-crush", n(DistortionMode::BitCrush)}, {"decimate", n(DistortionMode::Decimate)},
      {"low-pass", n(DistortionMode::FilterLowPass)}, {"band-pass", n(DistortionMode::FilterBandPass)},
      {"high-pass", n(DistortionMode::FilterHighPass)}, {"notch", n(DistortionMode::FilterNotch)},
      {"peak", n(DistortionMode::FilterPeak)}, {"ladder-low-pass", n(DistortionMode::FilterLadderLowPass)},
      {"ladder-high-pass", n(DistortionMode::FilterLadderHighPass)}}},
    {"lfo.wave",
     {{"saw", n(LfoWave::Saw)}, {"triangle", n(LfoWave::Triangle)}, {"square", n(LfoWave::Square)},
      {"sine", n(LfoWave::Sine)}, {"sample-hold", n(LfoWave::SampleHold)}}},
    {"lfo.key-sync", {{"off", 0}, {"on", 1}}},
    {"lfo.one-shot", {{"off", 0}, {"on", 1}}},
    {"lfo.polarity",
     {{"positive", n(LfoPolarity::Positive)}, {"negative", n(LfoPolarity::Negative)},
      {"bipolar", n(LfoPolarity::Bipolar)}}},
    {"voice.retrigger", {{"none", 0}, {"phase", 1}, {"reset", 2}}},
    {"channel.order", {{"distortion-first", 0}, {"delay-first", 1}}},
    {"compressor.mode", {{"off", 0}, {"peak", 1}, {"rms", 2}}},
    {"compressor.stereo", {{"linked", 0}, {"independent", 1}}},
    {"compressor.auto-gain", {{"off", 0}, {"on", 1}}},
};

// "osc2.mode" and "osc3.mode" share the menu "osc.mode", the two distortions
// and the two compressors (channel and master) theirs.
std::string menuKey(const std::string& name) {
    std::string key = name;
    if (key.rfind("master.", 0) == 0) key = key.substr(7);
    if (key.rfind("channel-distortion.", 0) == 0) key = key.substr(8);
    for (const char* unit : {"osc", "filter", "lfo"}) {
        const std::string u = unit;
        if (key.size() > u.size() + 1 && key.compare(0, u.size(), u) == 0 && key[u.size()] >= '0' &&
            key[u.size()] <= '9' && key[u.size() + 1] == '.') {
            key = u + key.substr(u.size() + 1);
        }
    }
    return key;
}

// The description the host reads is the parameter table, parameter for
// parameter, and its enumerations name the units' own numbers.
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
    LilvNode* rdfValue = lilv_new_uri(world, LILV_NS_RDF "value");
    std::set<std::string> menusSeen;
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
        std::map<std::string, int32_t> named;
        LILV_FOREACH (nodes, i, points) {
            const LilvNode* point = lilv_nodes_get(points, i);
            LilvNode* pointLabel = lilv_world_get(world, point, label, nullptr);
            LilvNode* pointValue = lilv_world_get(world, point, rdfValue, nullptr);
            if (pointLabel != nullptr && pointValue != nullptr) {
                named[lilv_node_as_string(pointLabel)] = lilv_node_as_int(pointValue);
            }
            lilv_node_free(pointLabel);
            lilv_node_free(pointValue);
        }
        lilv_nodes_free(points);
        // A host's menu of names gives the numbers the units themselves use.
        const auto menu = kMenus.find(menuKey(expected.name));
        if (menu != kMenus.end()) {
            EXPECT_EQ(named, menu->second);
            menusSeen.insert(menu->first);
        } else {
            EXPECT_TRUE(named.empty()) << "names no menu below gives";
        }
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
    EXPECT_EQ(menusSeen.size(), kMenus.size()) << "a menu no parameter shows";
    for (LilvNode* node : {writable, label, minimum, maximum, fallback, scalePoint, rdfValue}) lilv_node_free(node);
    lilv_nodes_free(properties);
}

}  // namespace
}  // namespace ml
