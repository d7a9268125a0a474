/*
 * Checks the bank format from its parameter tables to its documentation. The tables must name each
 * byte once; a sample text is then read into a Bank, where names, switches and signed values turn
 * into stored bytes, and banks are written and read again to show that nothing changes. Bad texts
 * must fail with a message that tells the place, the key and what would fit, while doubtful speech
 * letters give only a warning. The built-in bank and the reference section in the README are held
 * to fixed rules too. The tests depend on each other only through the sample text.
 */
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
    // Here bytes is how many byte numbers the table has to cover, hence the + 1 on the last patch
    // byte: 88 + 1 = 89.
    struct Table { const Parameter* list; size_t count; int32_t bytes; };
    for (const Table& t : {Table{kPatchParameters, kPatchParameterCount, kPolyphonyByte + 1},
                           Table{kMasterParameters, kMasterParameterCount, 22}}) {
        std::set<int32_t> bytes;
        std::set<std::string> names;
        for (size_t i = 0; i < t.count; ++i) {
            const Parameter& p = t.list[i];
            SCOPED_TRACE(p.name);
            // The second part of what insert returns is false when the value was already there, so
            // a byte or name used twice fails at its own entry.
            EXPECT_TRUE(bytes.insert(p.byte).second);
            EXPECT_TRUE(names.insert(p.name).second);
            EXPECT_LE(p.min, p.defaultValue);
            EXPECT_LE(p.defaultValue, p.max);
            // A parameter's value as written plus its offset is the byte that gets stored, so both
            // ends of the range must fit 0 to 255. With an offset of 64, a range of -64 to 63 is
            // stored as 0 to 127.
            EXPECT_GE(p.min + p.offset, 0);
            EXPECT_LE(p.max + p.offset, 255);
            for (size_t k = 0; k < p.nameCount; ++k) {
                EXPECT_GE(p.names[k].value, p.min);
                EXPECT_LE(p.names[k].value, p.max);
            }
        }
        // The count and the highest number together show that there are no gaps: 22 different byte
        // numbers from 0 up, the highest of them 21, must be all of 0 to 21.
        EXPECT_EQ(bytes.size(), static_cast<size_t>(t.bytes));
        EXPECT_EQ(*bytes.rbegin(), t.bytes - 1);
    }
}

// One bank that uses the spellings side by side: inline tables and dotted keys, names and plain
// numbers for the same kind of value, a channel given as a number or as a table, and raw bytes.
// Program 0 adds a MIDI program with also, while program 1 gives its own list with midi. The next
// test pins stored values that come from this text, so a change here has to be matched there; the
// round-trip test reads it too.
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
    // Names and switches are stored as numbers: rms as 2, independent as 1 and true as 1.
    EXPECT_EQ(bank.globals[13], 2);
    EXPECT_EQ(bank.globals[14], 1);
    EXPECT_EQ(bank.globals[15], 1);
    // The named bytes of this block end at 21; the one after them stays zero.
    EXPECT_EQ(bank.globals[22], 0);
    // The text counts controllers and channels from 1 and the arrays from 0, so controller 4 is
    // found at index 3 and channel 10 at index 9.
    EXPECT_EQ(bank.controllers[0], 74);
    EXPECT_EQ(bank.controllers[3], 3);
    EXPECT_EQ(bank.controllers[6], 7);  // default kept
    // The short form, 2 = 1, sets only the program of channel 2; channel 10 uses the table form
    // because it also switches program changes off.
    EXPECT_EQ(bank.channels[1].program, 1);
    EXPECT_FALSE(bank.channels[9].programChanges);
    EXPECT_TRUE(bank.sings());

    ASSERT_EQ(bank.programs.size(), 2u);
    const BankProgram& pad = bank.programs[0];
    EXPECT_EQ(pad.also, std::vector<int32_t>{3});
    // Signed parameters are stored around 64: a transpose of 12 becomes 76.
    EXPECT_EQ(pad.bytes[kVoiceTranspose], 76);
    EXPECT_EQ(pad.bytes[kRetriggerMode], 2);
    EXPECT_EQ(pad.bytes[2], 1);
    EXPECT_EQ(pad.bytes[6], 120);
    // The mode was given as the number 2 and not by name; both spellings reach the same byte.
    EXPECT_EQ(pad.bytes[8], 2);
    EXPECT_EQ(pad.bytes[9], 1);
    EXPECT_EQ(pad.bytes[20], 6);
    EXPECT_EQ(pad.bytes[45], 1);
    EXPECT_EQ(pad.bytes[49], 2);
    EXPECT_EQ(pad.bytes[kPolyphonyByte], 4);
    EXPECT_EQ(pad.bytes[14], 0);  // osc3 left at its default: off
    ASSERT_EQ(pad.routes.size(), 3u);
    EXPECT_EQ(pad.routes[0].source, 9);
    // Route amounts are stored with 64 added as well: 36 becomes 100, -64 becomes 0 and 191
    // becomes 255, the last two being the ends of a byte.
    EXPECT_EQ(pad.routes[0].amount, 100);
    // A destination is the number of the patch byte it drives. The name channel.volume gives 59 in
    // the second route, and the same byte 59 holds the volume that program 1 sets below. Plain
    // numbers such as 200 and 95 are kept as they are.
    EXPECT_EQ(pad.routes[0].destination, 21);
    EXPECT_EQ(pad.routes[1].amount, 0);
    EXPECT_EQ(pad.routes[1].destination, 59);
    EXPECT_EQ(pad.routes[2].source, 200);
    EXPECT_EQ(pad.routes[2].amount, 255);
    EXPECT_EQ(pad.routes[2].destination, 95);
    // In TOML a [program.channel] header belongs to the latest [[program]] entry, so the 90 lands
    // in program 1 and not in the pad.
    EXPECT_EQ(bank.programs[1].bytes[59], 90);
    EXPECT_EQ(bank.programs[1].bytes[2], 9);  // raw: beyond osc1.mode's names

    // MIDI program 3 reaches the pad through its also list. Program 1 lists 7 and 8 under midi,
    // and that list stands in place of its own number: MIDI program 1 finds nothing, although the
    // bank has a program numbered 1.
    EXPECT_EQ(bank.programForMidi(3), &bank.programs[0]);
    EXPECT_EQ(bank.programForMidi(8), &bank.programs[1]);
    EXPECT_EQ(bank.programForMidi(1), nullptr);
}

TEST(PatchBankTest, WrittenBanksReadBackTheSame) {
    // The null pointer stands for the sample text above. The cast is needed because a braced list
    // in a range loop must have one element type, and a bare nullptr has another type than the
    // pointer beside it.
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
        // The patch map is built from each bank and compared as a whole, in place of a check on
        // every program byte and route.
        EXPECT_EQ(buildPatchMap(back), buildPatchMap(source));
        for (int32_t c = 0; c < kMidiChannels; ++c) {
            EXPECT_EQ(back.channels[c].program, source.channels[c].program);
            EXPECT_EQ(back.channels[c].programChanges, source.channels[c].programChanges);
        }
        for (int32_t m = 0; m < 128; ++m) {
            // The two pointers lead into different banks and can't be equal, so the programs are
            // matched by number. A MIDI program without a patch must be without one on both sides.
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
    // Places read file:line:column, counted from 1. A bad value is reported where the value
    // starts: in filter1.mode = "lowpas" the quote is at column 16. An unknown key is reported at
    // the part that is wrong, so cutof after filter1. is at column 9. Rows that leave the place
    // out pin only the wording. The raw key 89 is one past the last patch byte, and 256 is one
    // past what a byte holds.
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
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Bank bank;
        std::string error;
        // The file name is passed in only for use in messages; the text itself comes from the row.
        EXPECT_FALSE(readBank(c.text, "bank.toml", bank, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(PatchBankTest, WarnsAboutSpeechLettersThatStartNoPhoneme) {
    // "o" alone and "c" start no name; "ow" and "ch" do.
    EXPECT_EQ(speechTextSlips("mEH_ !dOW_ !chAA_"), std::vector<std::string>{});
    // Characters count from 1 and include spaces and marks: in "hEl!o c" the o is the fifth and
    // the c the seventh.
    EXPECT_EQ(speechTextSlips("hEl!o c"), (std::vector<std::string>{"'o' (character 5)", "'c' (character 7)"}));
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    // Warnings don't make the read fail. They go to a list that the caller may pass as the last
    // argument; the other tests here leave it out.
    ASSERT_TRUE(readBank("speech = [\"lOW\", \"x !\"]\n", "bank.toml", bank, error, &warnings)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    // Column 18 is the opening quote of the second text. Texts count from 0 in the message, so
    // that one is text 1, while characters count from 1.
    EXPECT_EQ(warnings[0], "bank.toml:1:18: speech text 1: 'x' (character 1) starts no phoneme name and plays as a short "
                           "silence");
}

// The 128 MIDI programs fall into 16 families of eight in a row, and each family shares one patch:
// 0 to 7 play program 0, and 120 to 127 play program 15.
TEST(DefaultBankTest, EveryMidiProgramPlaysAndChannelTenIsTheDrumKit) {
    const Bank& bank = defaultBank();
    std::set<int32_t> families;
    for (int32_t m = 0; m < 128; ++m) {
        const BankProgram* p = bank.programForMidi(m);
        // Has to stop the test when nothing is found, since the next lines read through the
        // pointer.
        ASSERT_NE(p, nullptr) << m;
        families.insert(p->number);
        EXPECT_EQ(p->number, m / 8) << "program " << m << " belongs to family " << m / 8;
    }
    EXPECT_EQ(families.size(), 16u);
    const ChannelSetup& drums = bank.channels[9];
    EXPECT_FALSE(drums.programChanges);
    // The kit is looked up by its number in the bank, not by a MIDI program. That number must lie
    // outside the 16 families, so no program change on another channel can select the kit.
    const BankProgram* kit = bank.programNumbered(drums.program);
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(families.count(kit->number), 0u);
    EXPECT_FALSE(bank.sings());
}

// The text between the two markers in the README must equal parameterListing(true) byte for byte,
// so a change to the parameter tables that alters the listing fails here until the section is
// generated again.
TEST(ParameterTableTest, ReadmeBankReferenceIsTheGeneratedOne) {
    std::ifstream in(std::string(MEADOWLIGHTS_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    // The newline is part of the start marker, so the compared text begins on the line after it;
    // the newline before the end marker does belong to the listing.
    const std::string begin = "<!-- bank reference: begin -->\n";
    const size_t from = readme.find(begin);
    const size_t to = readme.find("<!-- bank reference: end -->");
    // If the README can't be opened, the text is empty and no marker is found, so the test stops
    // here before cutting out a section.
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), parameterListing(true))
        << "run: bash scripts/update-bank-reference.sh";
}

}  // namespace
}  // namespace ml::authoring
