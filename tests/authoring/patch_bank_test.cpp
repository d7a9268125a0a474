#include "authoring/patch_bank.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "synth/engine/patch.h"

namespace ml::authoring {
namespace {

// Bytes 0..88 of a patch and 0..21 of the globals block each have exactly one
// name, and every default and enumeration value lies in its range.
TEST(ParameterTableTest, NamesEveryByteOnceWithConsistentRanges) {
    struct Table { const Parameter* list; size_t count; int32_t bytes; };
    for (const Table& t : {Table{kPatchParameters, kPatchParameterCount, kPolyphonyByte + 1},
                           Table{kMasterParameters, kMasterParameterCount, 22}}) {
        std::set<int32_t> bytes;
        std::set<std::string> names;
        for (size_t i = 0; i < t.count; ++i) {
            const Parameter& p = t.list[i];
            SCOPED_TRACE(p.name);
            EXPECT_TRUE(bytes.insert(p.byte).second);
            EXPECT_TRUE(names.insert(p.name).second);
            EXPECT_LE(p.min, p.defaultValue);
            EXPECT_LE(p.defaultValue, p.max);
            EXPECT_GE(p.min + p.offset, 0);
            EXPECT_LE(p.max + p.offset, 255);
            for (size_t k = 0; k < p.nameCount; ++k) {
                EXPECT_GE(p.names[k].value, p.min);
                EXPECT_LE(p.names[k].value, p.max);
            }
        }
        EXPECT_EQ(bytes.size(), static_cast<size_t>(t.bytes));
        EXPECT_EQ(*bytes.rbegin(), t.bytes - 1);
    }
}

constexpr const char* kBank = R"(
name = "test"
speech = ["hEH_lOW !", "wER_ld !"]

[master]
reverb = { time = 40, brightness = 100 }
delay.mix = -10
high-cut = 110
compressor = { mode = "rms", stereo = "independent", auto-gain = true }

[controllers]
1 = 74
4 = 3

[channels]
2 = 1
10 = { program = 1, program-changes = false }

[[program]]
number = 0
name = "pad"
also = [3]
voice = { transpose = 12, retrigger = "reset" }
osc1 = { mode = "trisaw", color = 120, gain = 56 }
osc2.mode = 2
osc2.ring = true
filter1 = { mode = "ladder-low-pass", cutoff = 62 }
lfo1 = { key-sync = true, polarity = "bipolar" }
polyphony = 4
routes = [
  { from = "env2", to = "filter1.cutoff", amount = 36 },
  { from = "controller7", to = "channel.volume", amount = -64 },
  { from = 200, to = 95, amount = 191 },
]

[[program]]
number = 1
midi = [7, 8]
raw = { 2 = 9 }
[program.channel]
volume = 90
)";

TEST(PatchBankTest, ReadsNamesNumbersAndSwitches) {
    Bank bank;
    std::string error;
    ASSERT_TRUE(readBank(kBank, "bank.toml", bank, error)) << error;
    EXPECT_EQ(bank.name, "test");
    ASSERT_EQ(bank.speech.size(), 2u);
    EXPECT_EQ(bank.globals[0], 40);
    EXPECT_EQ(bank.globals[4], 54);   // -10 around 64
    EXPECT_EQ(bank.globals[12], 110);
    EXPECT_EQ(bank.globals[13], 2);
    EXPECT_EQ(bank.globals[14], 1);
    EXPECT_EQ(bank.globals[15], 1);
    EXPECT_EQ(bank.globals[22], 0);
    EXPECT_EQ(bank.controllers[0], 74);
    EXPECT_EQ(bank.controllers[3], 3);
    EXPECT_EQ(bank.controllers[6], 7);  // default kept
    EXPECT_EQ(bank.channels[1].program, 1);
    EXPECT_FALSE(bank.channels[9].programChanges);
    EXPECT_TRUE(bank.sings());

    ASSERT_EQ(bank.programs.size(), 2u);
    const BankProgram& pad = bank.programs[0];
    EXPECT_EQ(pad.also, std::vector<int32_t>{3});
    EXPECT_EQ(pad.bytes[kVoiceTranspose], 76);
    EXPECT_EQ(pad.bytes[kRetriggerMode], 2);
    EXPECT_EQ(pad.bytes[2], 1);
    EXPECT_EQ(pad.bytes[6], 120);
    EXPECT_EQ(pad.bytes[8], 2);
    EXPECT_EQ(pad.bytes[9], 1);
    EXPECT_EQ(pad.bytes[20], 6);
    EXPECT_EQ(pad.bytes[45], 1);
    EXPECT_EQ(pad.bytes[49], 2);
    EXPECT_EQ(pad.bytes[kPolyphonyByte], 4);
    EXPECT_EQ(pad.bytes[14], 0);  // osc3 left at its default: off
    ASSERT_EQ(pad.routes.size(), 3u);
    EXPECT_EQ(pad.routes[0].source, 9);
    EXPECT_EQ(pad.routes[0].amount, 100);
    EXPECT_EQ(pad.routes[0].destination, 21);
    EXPECT_EQ(pad.routes[1].amount, 0);
    EXPECT_EQ(pad.routes[1].destination, 59);
    EXPECT_EQ(pad.routes[2].source, 200);
    EXPECT_EQ(pad.routes[2].amount, 255);
    EXPECT_EQ(pad.routes[2].destination, 95);
    EXPECT_EQ(bank.programs[1].bytes[59], 90);
    EXPECT_EQ(bank.programs[1].bytes[2], 9);  // raw: beyond osc1.mode's names

    EXPECT_EQ(bank.programForMidi(3), &bank.programs[0]);
    EXPECT_EQ(bank.programForMidi(8), &bank.programs[1]);
    EXPECT_EQ(bank.programForMidi(1), nullptr);
}

// Every enumeration name a bank may use, with the patch byte it lands in and
// the value the synthesizer gives that byte, written out here from the units'
// own mode tables (oscillator, filter, distortion, LFO, compressor, voice and
// strip selectors) rather than taken from the bank's parameter table: two
// names swapped in that table must show here.
TEST(PatchBankTest, EnumerationNamesGiveTheUnitsModeValues) {
    struct Case { const char* key; const char* name; int32_t byte; int32_t value; };
    const Case kCases[] = {
        {"osc1.mode", "off", 2, 0},        {"osc1.mode", "trisaw", 2, 1},     {"osc1.mode", "pulse", 2, 2},
        {"osc1.mode", "sine", 2, 3},       {"osc1.mode", "noise", 2, 4},      {"osc1.mode", "phase-mod", 2, 5},
        {"osc2.mode", "aux1", 8, 6},       {"osc3.mode", "aux2", 14, 7},      {"osc1.ring", "add", 3, 0},
        {"osc3.ring", "multiply", 15, 1},
        {"filter1.mode", "bypass", 20, 0}, {"filter1.mode", "low-pass", 20, 1}, {"filter1.mode", "band-pass", 20, 2},
        {"filter1.mode", "high-pass", 20, 3}, {"filter1.mode", "notch", 20, 4}, {"filter1.mode", "peak", 20, 5},
        {"filter2.mode", "ladder-low-pass", 23, 6}, {"filter2.mode", "ladder-high-pass", 23, 7},
        {"filters.routing", "filter1", 26, 0}, {"filters.routing", "serial", 26, 1},
        {"filters.routing", "parallel", 26, 2},
        {"distortion.mode", "off", 28, 0}, {"distortion.mode", "arctan", 28, 1}, {"distortion.mode", "clip", 28, 2},
        {"distortion.mode", "bit-crush", 28, 3}, {"distortion.mode", "decimate", 28, 4},
        {"distortion.mode", "low-pass", 28, 5}, {"distortion.mode", "band-pass", 28, 6},
        {"distortion.mode", "high-pass", 28, 7}, {"distortion.mode", "notch", 28, 8},
        {"distortion.mode", "peak", 28, 9}, {"distortion.mode", "ladder-low-pass", 28, 10},
        {"channel-distortion.mode", "ladder-high-pass", 68, 11}, {"channel-distortion.mode", "clip", 68, 2},
        {"lfo1.wave", "saw", 44, 0}, {"lfo1.wave", "triangle", 44, 1}, {"lfo1.wave", "square", 44, 2},
        {"lfo1.wave", "sine", 44, 3}, {"lfo2.wave", "sample-hold", 51, 4},
        {"lfo1.key-sync", "on", 45, 1}, {"lfo2.one-shot", "on", 53, 1}, {"lfo2.key-sync", "off", 52, 0},
        {"lfo1.polarity", "positive", 49, 0}, {"lfo1.polarity", "negative", 49, 1},
        {"lfo2.polarity", "bipolar", 56, 2},
        {"voice.retrigger", "none", 58, 0}, {"voice.retrigger", "phase", 58, 1}, {"voice.retrigger", "reset", 58, 2},
        {"channel.order", "distortion-first", 66, 0}, {"channel.order", "delay-first", 66, 1},
        {"compressor.mode", "off", 79, 0}, {"compressor.mode", "peak", 79, 1}, {"compressor.mode", "rms", 79, 2},
        {"compressor.stereo", "linked", 80, 0}, {"compressor.stereo", "independent", 80, 1},
        {"compressor.auto-gain", "on", 81, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.name);
        const std::string text = std::string("[[program]]\nnumber = 0\n") + c.key + " = \"" + c.name + "\"\n";
        Bank bank;
        std::string error;
        ASSERT_TRUE(readBank(text, "bank.toml", bank, error)) << error;
        ASSERT_FALSE(bank.programs.empty());
        EXPECT_EQ(bank.programs[0].bytes[c.byte], c.value);
    }
    // The globals block: the master compressor's selectors (bytes 13 to 15).
    const Case kMaster[] = {{"mode", "off", 13, 0}, {"mode", "peak", 13, 1}, {"mode", "rms", 13, 2},
                            {"stereo", "linked", 14, 0}, {"stereo", "independent", 14, 1}};
    for (const Case& c : kMaster) {
        SCOPED_TRACE(std::string("master compressor.") + c.key + " = " + c.name);
        const std::string text = std::string("[master]\ncompressor.") + c.key + " = \"" + c.name + "\"\n";
        Bank bank;
        std::string error;
        ASSERT_TRUE(readBank(text, "bank.toml", bank, error)) << error;
        EXPECT_EQ(bank.globals[c.byte], c.value);
    }
}

// Number keys and values at the edges of their ranges, with the bad character
// at the end of the key as well as at its start.
TEST(PatchBankTest, NumberKeysAndValuesAtTheirEdges) {
    struct Case { const char* text; bool accepted; };
    const Case kCases[] = {
        {"[channels]\n1 = 1\n", true},        {"[channels]\n16 = 1\n", true},
        {"[channels]\n0 = 1\n", false},       {"[channels]\n17 = 1\n", false},
        {"[channels]\n\"16x\" = 1\n", false}, {"[channels]\n\"1x\" = 1\n", false},
        {"[channels]\n\"x1\" = 1\n", false},  {"[channels]\n\"\" = 1\n", false},
        {"[channels]\n\"1 \" = 1\n", false},  {"[channels]\n4294967312 = 1\n", false},
        {"[controllers]\n1 = 0\n", true},     {"[controllers]\n7 = 127\n", true},
        {"[controllers]\n0 = 1\n", false},    {"[controllers]\n8 = 1\n", false},
        {"[controllers]\n\"7x\" = 1\n", false}, {"[controllers]\n7 = 128\n", false},
        {"[controllers]\n7 = -1\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Bank bank;
        std::string error;
        EXPECT_EQ(readBank(c.text, "bank.toml", bank, error), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("bank.toml:2:"), std::string::npos) << error;
        }
    }
}

TEST(PatchBankTest, WrittenBanksReadBackTheSame) {
    for (const Bank* original : {&defaultBank(), static_cast<const Bank*>(nullptr)}) {
        Bank source;
        std::string error;
        if (original == nullptr) {
            ASSERT_TRUE(readBank(kBank, "bank.toml", source, error)) << error;
        } else {
            source = *original;
        }
        const std::string text = writeBank(source);
        Bank back;
        ASSERT_TRUE(readBank(text, "written.toml", back, error)) << error << "\n" << text;
        EXPECT_EQ(back.name, source.name);
        EXPECT_EQ(back.speech, source.speech);
        EXPECT_EQ(back.globals, source.globals);
        EXPECT_EQ(back.controllers, source.controllers);
        EXPECT_EQ(back.drumChannel, source.drumChannel);
        ASSERT_EQ(back.drumGroups.size(), source.drumGroups.size());
        for (size_t g = 0; g < source.drumGroups.size(); ++g) {
            EXPECT_EQ(back.drumGroups[g].program, source.drumGroups[g].program);
            EXPECT_EQ(back.drumGroups[g].keys, source.drumGroups[g].keys);
            EXPECT_EQ(back.drumGroups[g].play, source.drumGroups[g].play);
        }
        EXPECT_EQ(back.midiFiles.generalMidiVolume, source.midiFiles.generalMidiVolume);
        EXPECT_EQ(back.midiFiles.ringOutSeconds, source.midiFiles.ringOutSeconds);
        EXPECT_EQ(back.midiFiles.exactTiming, source.midiFiles.exactTiming);
        EXPECT_EQ(buildPatchMap(back), buildPatchMap(source));
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            EXPECT_EQ(back.channels[c].program, source.channels[c].program);
            EXPECT_EQ(back.channels[c].programChanges, source.channels[c].programChanges);
        }
        for (int32_t m = 0; m < 128; ++m) {
            const BankProgram* a = source.programForMidi(m);
            const BankProgram* b = back.programForMidi(m);
            EXPECT_EQ(a == nullptr, b == nullptr);
            if (a != nullptr && b != nullptr) {
                EXPECT_EQ(a->number, b->number);
            }
        }
    }
}

TEST(PatchBankTest, ErrorsNamePlaceKeyAndWhatWouldBeRight) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case kCases[] = {
        {"[[program]]\nnumber = 0\nfilter1.mode = \"lowpas\"\n",
         "bank.toml:3:16: program 0: filter1.mode: \"lowpas\" is not a filter mode (bypass, low-pass, band-pass"},
        {"[[program]]\nnumber = 0\nfilter1.cutof = 3\n",
         "bank.toml:3:9: program 0: unknown key \"filter1.cutof\"; did you mean \"filter1.cutoff\"?"},
        {"[[program]]\nnumber = 0\nosc1 = { gain = 300 }\n", "bank.toml:3:17: program 0: osc1.gain: 300 lies outside 0..127"},
        {"[[program]]\nnumber = 0\n[[program]]\nnumber = 5\nvoice.transpose = 64\n",
         "bank.toml:5:19: program 5: voice.transpose: 64 lies outside -64..63"},
        {"[[program]]\nnumber = 0\nosc1.gain = 1.5\n", "program 0: osc1.gain: expected a whole number from 0 to 127"},
        {"[[program]]\nnumber = 7\nroutes = [{ from = \"env2\", to = \"filter1.cutof\", amount = 3 }]\n",
         "program 7: route.to: \"filter1.cutof\" is not a parameter a route can reach; did you mean \"filter1.cutoff\"?"},
        {"[[program]]\nnumber = 0\nroutes = [{ from = \"env3\", to = \"osc1.gain\", amount = 3 }]\n",
         "program 0: route.from: \"env3\" is not a modulation source"},
        {"[[program]]\nnumber = 0\nroutes = [{ from = \"env2\", to = \"polyphony\", amount = 3 }]\n",
         "\"polyphony\" is not a parameter a route can reach"},
        {"[[program]]\nnumber = 0\nroutes = [{ from = \"env2\", to = \"osc1.gain\" }]\n",
         "program 0: route: a route needs from, to and amount"},
        {"[[program]]\nnumber = 0\n[[program]]\nnumber = 0\n", "bank.toml:4:10: program number 0 is given to two programs"},
        {"[[program]]\nname = \"x\"\n", "bank.toml:1:1: [[program]]: a program needs a number"},
        {"[channels]\n3 = 5\n[[program]]\nnumber = 0\n", "bank.toml:2:5: channels.3: the bank has no program 5"},
        {"[channels]\n17 = 5\n", "MIDI channels are 1 to 16"},
        {"[controllers]\n8 = 5\n", "the synthesizer's controllers are 1 to 7"},
        {"[master]\nreverb.tme = 3\n", "unknown key \"master.reverb.tme\"; did you mean \"reverb.time\"?"},
        {"spech = []\n", "bank.toml:1:1: unknown key \"spech\"; did you mean \"speech\"?"},
        {"speech = [\"a\\tb\"]\n", "speech: texts are printable ASCII"},
        {"[[program]]\nnumber = 0\nosc1 = 3\n", "program 0: osc1: expected a table of osc1 parameters"},
        {"[[program]\n", "bank.toml:1:"},
        {"[[program]]\nnumber = 0\nraw = { 89 = 1 }\n", "program 0: raw: \"89\" is not a byte number (0..88)"},
        {"[master]\nraw = { 3 = 256 }\n", "master.raw.3: 256 lies outside 0..255"},
        {"[controllers]\n2 = \"bend\"\n", "controllers.2: \"bend\" is neither a MIDI controller number nor pitch-bend"},
        {"[drums]\ngroups = [{ program = 0, keys = [36] }]\n[[program]]\nnumber = 0\n", "drums: groups need a channel"},
        {"[drums]\nchannel = 17\n", "drums.channel (a MIDI channel): 17 lies outside 1..16"},
        {"[drums]\nchannel = 10\ngroups = [{ program = 3, keys = [36] }]\n[[program]]\nnumber = 0\n",
         "bank.toml:3:11: drums.groups[1]: the bank has no program 3"},
        {"[drums]\nchannel = 10\ngroups = [{ program = 0, keys = [36, 38], play = [36] }]\n",
         "drums.groups[1]: play lists 1 keys for 2 keys"},
        {"[drums]\nchannel = 10\ngroups = [{ program = 0, keys = [36] }, { program = 0, keys = [38, 36] }]\n"
         "[[program]]\nnumber = 0\n",
         "drums.groups[2]: key 36 is in an earlier group already"},
        {"[drums]\nchannel = 10\ngroups = [{ program = 0, key = [36] }]\n", "drums.groups[1]: unknown key \"key\"; did you mean \"keys\"?"},
        {"[midi-files]\nvolume-curve = \"log\"\n", "midi-files.volume-curve: \"log\" is not a curve (linear, general-midi)"},
        {"[midi-files]\nring-out = 61\n", "midi-files.ring-out (seconds at most, after the last end-of-track): 61 lies outside 0..60"},
        {"[midi-files]\nring-outs = 3\n", "midi-files: unknown key \"ring-outs\"; did you mean \"ring-out\"?"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Bank bank;
        std::string error;
        EXPECT_FALSE(readBank(c.text, "bank.toml", bank, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(PatchBankTest, WarnsAboutSpeechLettersThatStartNoPhoneme) {
    // "o" alone and "c" start no name; "ow" and "ch" do.
    EXPECT_EQ(speechTextSlips("mEH_ !dOW_ !chAA_"), std::vector<std::string>{});
    EXPECT_EQ(speechTextSlips("hEl!o c"), (std::vector<std::string>{"'o' (character 5)", "'c' (character 7)"}));
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(readBank("speech = [\"lOW\", \"x !\"]\n", "bank.toml", bank, error, &warnings)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "bank.toml:1:18: speech text 1: 'x' (character 1) starts no phoneme name and plays as a short "
                           "silence");
}

TEST(DefaultBankTest, EveryMidiProgramPlaysAndChannelTenIsTheDrumKit) {
    const Bank& bank = defaultBank();
    std::set<int32_t> families;
    for (int32_t m = 0; m < 128; ++m) {
        const BankProgram* p = bank.programForMidi(m);
        ASSERT_NE(p, nullptr) << m;
        families.insert(p->number);
        // Pizzicato, harp and timpani (45 to 47) pluck and strike: a sound of
        // their own rather than the bowed strings' of their family.
        const int32_t family = m >= 45 && m <= 47 ? 23 : m / 8;
        EXPECT_EQ(p->number, family) << "program " << m << " belongs to family " << family;
    }
    EXPECT_EQ(families.size(), 17u);
    const ChannelSetup& drums = bank.channels[9];
    EXPECT_FALSE(drums.programChanges);
    const BankProgram* kit = bank.programNumbered(drums.program);
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(families.count(kit->number), 0u);
    EXPECT_FALSE(bank.sings());
}

TEST(ParameterTableTest, ReadmeBankReferenceIsTheGeneratedOne) {
    std::ifstream in(std::string(MEADOWLIGHTS_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    const std::string begin = "<!-- bank reference: begin -->\n";
    const size_t from = readme.find(begin);
    const size_t to = readme.find("<!-- bank reference: end -->");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), parameterListing(true))
        << "run: bash scripts/update-bank-reference.sh";
}

}  // namespace
}  // namespace ml::authoring
