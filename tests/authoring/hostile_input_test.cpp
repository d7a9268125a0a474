// Inputs an attacker or an unlucky user would give the bank reader and the
// compiler: each is refused (or read) quickly, in little memory and on a
// small stack, with a short message that says where and what to do.

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authoring/lyrics.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "midi_builder.h"
#include "player/song_image.h"
#include "support/patch_builder.h"
#include "support/test_songs.h"

namespace ml::authoring {
namespace {

using namespace std::chrono_literals;

std::string repeated(const std::string& part, size_t count, const std::string& between = "") {
    std::string s;
    s.reserve((part.size() + between.size()) * count);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) s += between;
        s += part;
    }
    return s;
}

// Runs `work` on a thread with a stack of `bytes`, as a plugin host's worker
// thread would give the bank reader.
void onSmallStack(size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* f = static_cast<std::function<void()>*>(arg);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

constexpr size_t kPluginStack = 256 * 1024;

TEST(HostileBankTest, RefusedQuicklyWithAShortMessageOnASmallStack) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;  // the error starts with "bank.toml:" and holds this
    };
    const std::string huge(3 * 1024 * 1024, 'k');
    const std::string mid(16 * 1024, 'k');  // the longest word a bank may hold
    const std::string quoted(90 * 1024, 'k');
    std::string staircase;
    for (size_t level = 0; level < 31; ++level) staircase += "{" + repeated("a", 31 - level, ".") + " = ";
    staircase += "1" + std::string(31, '}');
    const std::vector<Case> cases = {
        {"a table header of 20000 parts", "[" + repeated("a", 20000, ".") + "]\n", "bank.toml:1:65: keys and values nest deeper"},
        {"a header of 1000 parts", "name = \"x\"\n[" + repeated("a", 1000, ".") + "]\n", "bank.toml:2:"},
        {"a dotted key of 20000 parts", "[master]\n" + repeated("b", 20000, " . ") + " = 1\n", "bank.toml:2:"},
        {"quoted parts", "[" + repeated("\"a\"", 5000, ".") + "]\n", "write the key or the table's name with fewer parts"},
        {"nested arrays", "x = " + repeated("[", 100000) + repeated("]", 100000) + "\n",
         "bank.toml:1:37: keys and values nest deeper here than the 32 levels a bank may use (each dotted part of a key, [ "
         "and { is a level); nest fewer arrays and inline tables"},
        {"nested inline tables", "x = " + repeated("{a=", 100000) + "1" + repeated("}", 100000) + "\n", "bank.toml:1:"},
        // A multi-line string may end in one or two of its own quotes; the
        // scan must not take the first three as its end and lose its way.
        {"parts after a literal string ending in its quote", "x = '''a''''\n[" + repeated("a", 1000, ".") + "]\n",
         "bank.toml:2:65: keys and values nest deeper"},
        {"parts after a string ending in two quotes", "x = \"\"\"a\"\"\"\"\"\n[" + repeated("a", 1000, ".") + "]\n",
         "bank.toml:2:65: keys and values nest deeper"},
        {"arrays after a string ending in a quote", "x = '''a''''\ny = " + repeated("[", 1000) + "\n",
         "bank.toml:2:37: keys and values nest deeper"},
        // Words and strings longer than anything a bank holds are refused
        // before the library parses them.
        {"a 3 MB unknown key", huge + " = 1\n", "bank.toml:1:1: a word of 16385 bytes; nothing in a bank is longer"},
        {"a 3 MB key in master", "[master]\n" + huge + " = 1\n", "bank.toml:2:1: a word of 16385 bytes"},
        {"a 3 MB dotted key in a program", "[[program]]\nnumber = 0\nosc1." + huge + " = 1\n",
         "bank.toml:3:6: a word of 16385 bytes"},
        {"a 3 MB mode name", "[[program]]\nnumber = 0\nfilter1.mode = \"" + huge + "\"\n",
         "bank.toml:3:16: a string of 3145728 bytes"},
        {"a 3 MB route target",
         "[[program]]\nnumber = 0\nroutes = [{ from = \"env2\", to = \"" + huge + "\", amount = 3 }]\n",
         "bank.toml:3:33: a string of 3145728 bytes"},
        {"a 1 MB key defined twice", huge.substr(0, 1 << 20) + " = 1\n" + huge.substr(0, 1 << 20) + " = 2\n", "bank.toml:1:1: a word"},
        {"a 3 MB quoted key", "\"" + huge + "\" = 1\n", "bank.toml:1:1: a string of 3145728 bytes"},
        // Long words the library parses are quoted by their start and size.
        {"a 16 KB unknown key", mid + " = 1\n", "bank.toml:1:1: unknown key \"kkkk"},
        {"a 16 KB key in master", "[master]\n" + mid + " = 1\n", "bank.toml:2:1: unknown key \"master.kkk"},
        {"a 16 KB dotted key in a program", "[[program]]\nnumber = 0\nosc1." + mid + " = 1\n",
         "bank.toml:3:6: program 0: unknown key \"osc1.kkk"},
        {"a 16 KB mode name", "[[program]]\nnumber = 0\nfilter1.mode = \"" + mid + "\"\n",
         "program 0: filter1.mode: \"kkk"},
        {"a 16 KB route target",
         "[[program]]\nnumber = 0\nroutes = [{ from = \"env2\", to = \"" + mid + "\", amount = 3 }]\n",
         "program 0: route.to: \"kkk"},
        {"a 16 KB key defined twice", mid + " = 1\n" + mid + " = 2\n", "bank.toml:2:"},
        // Quoted keys and strings may be longer than bare words (up to the
        // six-fold the writer needs); every table quotes them clipped too.
        {"a 90 KB key in lyrics", "[[lyrics]]\ntick = 0\n\"" + quoted + "\" = 1\n", "bank.toml:3:1: lyrics: unknown key \"kkk"},
        {"a 90 KB controller word", "[controllers]\n1 = \"" + quoted + "\"\n", "bank.toml:2:5: controllers.1: \"kkk"},
        {"a 90 KB key in a drum group", "[drums]\nchannel = 10\ngroups = [{ program = 1, \"" + quoted + "\" = 1 }]\n",
         "bank.toml:3:26: drums.groups[1]: unknown key \"kkk"},
        {"a 90 KB key in drums", "[drums]\n\"" + quoted + "\" = 1\n", "bank.toml:2:1: drums: unknown key \"kkk"},
        {"a 90 KB volume curve", "[midi-files]\nvolume-curve = \"" + quoted + "\"\n",
         "bank.toml:2:16: midi-files.volume-curve: \"kkk"},
        {"a 90 KB key in midi-files", "[midi-files]\n\"" + quoted + "\" = 1\n", "bank.toml:2:1: midi-files: unknown key \"kkk"},
        {"a channel number of 16 KB", "[channels]\n" + std::string(16000, '0') + "1 = 200\n",
         "bank.toml:2:16005: channels.1: 200 lies outside 0..127"},
        {"a raw byte number of 16 KB", "[master]\nraw = { " + std::string(16000, '0') + "5 = 300 }\n",
         "master.raw.5: 300 lies outside 0..255"},
        {"a 10 MB bank", std::string(10 * 1024 * 1024, '#'), "bank.toml: the bank is 10485760 bytes long"},
        // At the limit the library parses (on the small stack) and the
        // reader refuses the unknown table; one level more is not parsed.
        {"32 levels", "[" + repeated("a", 32, ".") + "]\n", "bank.toml:1:2: unknown key \"a\""},
        // Every level of inline tables with as many dotted parts as the
        // limit leaves: about 500 levels for the library, still parsed.
        {"dotted keys in every level of inline tables", "x = " + staircase + "\n", "bank.toml:1:1: unknown key \"x\""},
        {"the same in a 32-part table", "[" + repeated("a", 32, ".") + "]\n" + repeated("b", 31, ".") + " = " + staircase + "\n",
         "bank.toml:1:2: unknown key \"a\""},
        {"33 levels", "[" + repeated("a", 33, ".") + "]\n", "bank.toml:1:65: keys and values nest deeper"},
        {"32 levels of arrays", "x = " + repeated("[", 32) + repeated("]", 32) + "\n", "unknown key \"x\""},
        {"33 levels of arrays", "x = " + repeated("[", 33) + repeated("]", 33) + "\n", "bank.toml:1:37: keys"},
        {"a 1 MB speech text", "speech = [\"" + std::string(1024 * 1024, '#') + "\"]\n",
         "bank.toml:1:11: a string of 1048576 bytes"},
        {"speech texts too long together", "speech = [\"" + std::string(5000, '#') + "\", \"" + std::string(5000, '#') + "\"]\n",
         "bank.toml:1:5015: speech: the texts take 10014 bytes up to this one; at most 8191 fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool read = true;
        std::string error;
        std::vector<std::string> warnings;
        std::chrono::steady_clock::duration taken{};
        onSmallStack(kPluginStack, [&] {
            Bank bank;
            const auto start = std::chrono::steady_clock::now();
            read = readBank(c.text, "bank.toml", bank, error, &warnings);
            taken = std::chrono::steady_clock::now() - start;
        });
        EXPECT_FALSE(read);
        EXPECT_EQ(error.rfind("bank.toml:", 0), 0u) << error.substr(0, 300);
        EXPECT_NE(error.find(c.message), std::string::npos) << error.substr(0, 300);
        EXPECT_LT(error.size(), 400u) << error.substr(0, 300);
        EXPECT_LT(warnings.size(), 20u);
        EXPECT_LT(taken, 1s);
    }
}

// What the depth scan must not count: brackets and dots in strings and
// comments, floats, and the nesting a real bank uses.
TEST(HostileBankTest, StringsCommentsAndUsualNestingAreNotCounted) {
    const std::string dots = repeated("a", 200, ".");
    const std::string text = "name = \"" + repeated("[", 100) + dots + "\" # " + repeated("{", 100) + dots + "\n" +
                             "speech = ['''" + repeated("[.", 50) + "''', \"\\\"" + dots + "\"]\n" +
                             "[[program]]\nnumber = 0\nroutes = [{ from = \"env2\", to = \"osc1.gain\", amount = 3 }]\n" +
                             "osc1 = { mode = \"trisaw\" }\nfilter1.cutoff = 10\n";
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    onSmallStack(kPluginStack, [&] { EXPECT_TRUE(readBank(text, "bank.toml", bank, error, &warnings)) << error; });
}

TEST(HostileBankTest, ASpeechTextFullOfSlipsGivesAFewWarnings) {
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(readBank("speech = [\"" + std::string(4000, '#') + "\"]\n", "bank.toml", bank, error, &warnings))
        << error;
    ASSERT_EQ(warnings.size(), 9u);
    EXPECT_EQ(warnings[0], "bank.toml:1:11: speech text 0: '#' (character 1) starts no phoneme name and plays as a "
                           "short silence");
    EXPECT_EQ(warnings[8], "bank.toml:1:11: speech text 0: 3992 more characters start no phoneme name");
}

// A raw value the player would refuse is told at its line, not only later
// by the player, which can name only the program.
TEST(HostileBankTest, ARawValueThePlayerRefusesIsToldAtItsLine) {
    Bank bank;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(readBank("[[program]]\nnumber = 3\nraw = { 0 = 129 }\n[[program]]\nnumber = 4\nraw = { 0 = 128 }\n",
                         "bank.toml", bank, error, &warnings))
        << error;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("bank.toml:3:7: program 3: voicePan 129 is above 128", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("a song that plays this program is refused: change that value"), std::string::npos);
}

// A decompiled image may hold speech texts with any bytes; the bank carries
// them as byte numbers and reads them back the same.
TEST(HostileBankTest, SpeechTextsWithAnyBytesComeBackTheSame) {
    Bank bank = defaultBank();
    bank.speech = {"lOW !", std::string("a\xC8\x07\x7F b\xFF", 7), "x"};
    const std::string text = writeBank(bank);
    EXPECT_NE(text.find("[97, 200, 7, 127, 32, 98, 255]"), std::string::npos) << text;
    Bank back;
    std::string error;
    ASSERT_TRUE(readBank(text, "bank.toml", back, error)) << error;
    EXPECT_EQ(back.speech, bank.speech);
    for (const char* bad : {"speech = [[0]]\n", "speech = [[256]]\n", "speech = [[\"a\"]]\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(readBank(bad, "bank.toml", back, error));
        EXPECT_NE(error.find("bank.toml:1:12: speech (a text's byte)"), std::string::npos) << error;
    }
}

// A string that reads within the limit comes back after writing, though the
// writer spells each of its line ends as six bytes: a name of 16383 line ends
// (16384 bytes with the last "a") is written as 98299 bytes.
TEST(HostileBankTest, ANameOfLineEndsIsReadAgainAfterWriting) {
    const std::string text = "name = \"\"\"\n" + std::string(16383, '\n') + "a\"\"\"\n";
    Bank bank;
    std::string error;
    ASSERT_TRUE(readBank(text, "bank.toml", bank, error)) << error;
    ASSERT_EQ(bank.name.size(), 16384u);
    Bank back;
    ASSERT_TRUE(readBank(writeBank(bank), "written.toml", back, error)) << error;
    EXPECT_EQ(back.name, bank.name);
    // What reads is read again after writing, whatever the escapes: 40000
    // line ends in two-byte escapes read, and were written back in 240000
    // bytes that did not; 128 program names of 15000 line ends each fit the
    // bank's 4 MiB as given and not as written.
    Bank read;
    EXPECT_FALSE(readBank("name = \"" + repeated("\\n", 40000) + "\"\n", "bank.toml", read, error));
    EXPECT_EQ(error.rfind("bank.toml:1:8: name: a text of 40000 bytes, written back in 240000; a bank holds at most "
                          "98304", 0),
              0u)
        << error;
    std::string programs;
    for (int n = 0; n < 128; ++n) {
        programs += "[[program]]\nnumber = " + std::to_string(n) + "\nname = \"" + repeated("\\n", 15000) + "\"\n";
    }
    EXPECT_FALSE(readBank(programs, "bank.toml", read, error));
    EXPECT_EQ(error.rfind("bank.toml: the bank would be written back in ", 0), 0u) << error;
    ASSERT_TRUE(readBank("name = \"" + repeated("\\u0001", 16384) + "\"\n", "bank.toml", read, error)) << error;
    EXPECT_TRUE(readBank(writeBank(read), "written.toml", back, error)) << error;
    EXPECT_EQ(back.name, read.name);
    // Six times the longest text is the most a string may take as written.
    const std::string longest = "name = \"" + std::string(6 * 16384, 'n') + "\"\n";
    EXPECT_TRUE(readBank(longest, "bank.toml", back, error)) << error;
    EXPECT_FALSE(readBank("name = \"" + std::string(6 * 16384 + 1, 'n') + "\"\n", "bank.toml", back, error));
    EXPECT_EQ(error.rfind("bank.toml:1:8: a string of 98305 bytes; nothing in a bank is longer than 98304", 0), 0u)
        << error;
}

// Image -> MIDI file and bank, through their bytes -> image again.
struct RoundTrip {
    bool decompiled = false;
    std::vector<std::string> warnings;
    std::string bankText;
    std::vector<uint8_t> image;
    std::string error;
};

RoundTrip roundTrip(const std::vector<uint8_t>& image) {
    RoundTrip r;
    SongImage located;
    SongImageError rejected;
    EXPECT_TRUE(readSongImage(image.data(), image.size(), located, rejected)) << rejected.message;
    MidiFile midi;
    Bank bank;
    r.decompiled = decompileSong(decodeSongImage(located), midi, bank, r.warnings, r.error);
    if (!r.decompiled) return r;
    r.bankText = writeBank(bank);
    Bank reread;
    EXPECT_TRUE(readBank(r.bankText, "bank.toml", reread, r.error)) << r.error;
    const std::vector<uint8_t> bytes = writeMidiFile(midi);
    CompileReport report;
    EXPECT_TRUE(compileSongImage(bytes.data(), bytes.size(), reread, "song.mid", r.image, report, r.error)) << r.error;
    return r;
}

// What a MIDI file cannot hold is carried in the bank or, where it is never
// heard, changed with a warning; nothing is refused that the player plays.
TEST(HostileImageTest, DecompilingCarriesWhatAMidiFileCannotHold) {
    SongData song = test::emptySong();
    song.endTick = 200000;
    song.channels[0].notes = {{0, 60, 100}, {150000, 60, 0}};

    SongData fine = song;
    fine.ticksPerBeat = 40000;  // above a MIDI header's 32767
    fine.globalEvents = {{0, 500000, 4, 4, 24}};
    const std::vector<uint8_t> fineImage = test::imageOf(fine);
    const RoundTrip a = roundTrip(fineImage);
    ASSERT_TRUE(a.decompiled) << a.error;
    EXPECT_NE(a.bankText.find("\nticks-per-beat = 40000\n"), std::string::npos) << a.bankText;
    EXPECT_EQ(a.image, fineImage);
    ASSERT_EQ(a.warnings.size(), 1u);
    EXPECT_NE(a.warnings[0].find("the song counts 40000 ticks per beat"), std::string::npos) << a.warnings[0];

    // Denominator 3 (no power of two) is never heard: it becomes 2, with a warning.
    SongData odd = song;
    odd.globalEvents = {{0, 500000, 7, 3, 24}, {96, 400000, 5, 200, 8}};
    const RoundTrip b = roundTrip(test::imageOf(odd));
    ASSERT_TRUE(b.decompiled) << b.error;
    odd.globalEvents[0].denominator = 2;
    odd.globalEvents[1].denominator = 128;
    EXPECT_EQ(b.image, test::imageOf(odd));
    ASSERT_EQ(b.warnings.size(), 1u);
    EXPECT_NE(b.warnings[0].find("2 time signatures (the first at tick 0) have a denominator that is no power"),
              std::string::npos)
        << b.warnings[0];

    // A tempo of 0 (no time passes) goes into the MIDI file as it is.
    SongData still = song;
    still.globalEvents = {{0, 500000, 4, 4, 24}, {96, 0, 4, 4, 24}, {192, 400000, 4, 4, 24}};
    const std::vector<uint8_t> stillImage = test::imageOf(still);
    const RoundTrip d = roundTrip(stillImage);
    ASSERT_TRUE(d.decompiled) << d.error;
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_EQ(d.image, stillImage);

    // A program the song never selects may point past the patch block (the
    // player reads only program 0's patch and those selected): it is left
    // out, with a warning, and the song plays the same.
    SongData stray = song;
    stray.patches[4 * 5 + 3] = 0xFF;  // program 5 at offset 0xFF000200
    const RoundTrip e = roundTrip(test::imageOf(stray));
    ASSERT_TRUE(e.decompiled) << e.error;
    ASSERT_EQ(e.warnings.size(), 1u);
    EXPECT_NE(e.warnings[0].find("the patch at offset 4278190592 runs past the end of the patch block: program 5, "
                                 "which the song never selects, is left out"),
              std::string::npos)
        << e.warnings[0];
    const auto firstFrames = [](const std::vector<uint8_t>& image) {
        std::vector<StereoFrame> frames(4096);
        std::unique_ptr<SongPlayer> player = test::openPlayer(image);
        if (!player) return std::vector<StereoFrame>{};
        player->play(0);
        player->render(frames.data(), static_cast<uint32_t>(frames.size()), false);
        return frames;
    };
    const std::vector<StereoFrame> heard = firstFrames(test::imageOf(stray));
    const std::vector<StereoFrame> back = firstFrames(e.image);
    ASSERT_EQ(back.size(), heard.size());
    EXPECT_EQ(std::memcmp(back.data(), heard.data(), heard.size() * sizeof(StereoFrame)), 0);

    // A change to a program past the end of the patch table is ignored by
    // the synthesizer: it is left out, with a warning, rather than written
    // as a change the compiler refuses ("the bank does not have"). The table
    // here holds program 0 alone; program 6's entry, read from program 0's
    // bytes 20..23, points at a second copy of the patch, so the player's
    // check of the programs a song selects passes.
    SongData pastTable = song;
    pastTable.patches = test::buildPatchMap({test::basicPatch()});
    ASSERT_EQ(pastTable.patches[4 + 20] + 256 * pastTable.patches[4 + 21], 16384);
    const std::vector<uint8_t> onePatch(pastTable.patches.begin() + 4, pastTable.patches.end());
    pastTable.patches.resize(16384);
    pastTable.patches.insert(pastTable.patches.end(), onePatch.begin(), onePatch.end());
    pastTable.channels[0].programs = {{0, 6}};
    const std::vector<uint8_t> pastTableImage = test::imageOf(pastTable);
    const std::vector<StereoFrame> pastTableHeard = firstFrames(pastTableImage);
    ASSERT_FALSE(pastTableHeard.empty());
    const RoundTrip f = roundTrip(pastTableImage);
    ASSERT_TRUE(f.decompiled) << f.error;
    const auto said = [&f](const std::string& text) {
        for (const std::string& w : f.warnings) {
            if (w.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(said("1 program changes (the first on channel 1 at tick 0) select a program past the end of the "
                     "patch table, which the synthesizer ignores; they are left out"));
    const std::vector<StereoFrame> pastTableBack = firstFrames(f.image);
    ASSERT_EQ(pastTableBack.size(), pastTableHeard.size());
    EXPECT_EQ(std::memcmp(pastTableBack.data(), pastTableHeard.data(), pastTableHeard.size() * sizeof(StereoFrame)), 0);

    // A speech block of its count alone (no texts) is not written back: said so.
    SongData silent = song;
    silent.speech = {0, 0, 0, 0};
    const RoundTrip c = roundTrip(test::imageOf(silent));
    ASSERT_TRUE(c.decompiled) << c.error;
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].find("the speech block is laid out differently"), std::string::npos) << c.warnings[0];
}

// `count` notes over the keys struck at tick 0 and again at tick 96, where
// the first ones end only after the second have started: each of those
// note-offs moves before the note-on of its key at that tick. Under the
// pedal, the offs come at tick 48 and are held until it comes up at 96.
test::Track crowdedTick(size_t count, bool pedal) {
    test::Track t;
    if (pedal) t.at(0, {0xB0, 64, 127});
    auto keys = [&](uint32_t delta, uint8_t status, uint8_t velocity) {
        for (size_t i = 0; i < count; ++i) {
            t.at(i == 0 ? delta : 0, {status, static_cast<uint8_t>(i % 128), velocity});
        }
    };
    keys(0, 0x90, 100);
    if (pedal) {
        keys(48, 0x80, 0);
        keys(48, 0x90, 90);
        t.at(0, {0xB0, 64, 0});
    } else {
        keys(96, 0x90, 90);
        keys(0, 0x80, 0);
    }
    keys(96, 0x80, 0);
    return t.end(96);
}

struct CompileRun {
    bool ok = false;
    std::vector<uint8_t> image;
    CompileReport report;
    std::string error;
    std::chrono::steady_clock::duration taken{};
};

// The built-in bank with the MIDI file's own ticks and end kept (no exact
// timing, no ring-out), so that ticks and counts here are the file's.
const Bank& bankInFileTicks() {
    static const Bank bank = [] {
        Bank b = defaultBank();
        b.midiFiles = MidiFilePlay{};
        return b;
    }();
    return bank;
}

// The compiling thread's own processor time: the bounds below tell linear
// from quadratic work, and a wall clock on a machine busy with other tests
// would count the time the thread spent waiting for a core.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

CompileRun compileBytes(const std::vector<uint8_t>& midi) {
    CompileRun run;
    const auto start = threadTime();
    run.ok = compileSongImage(midi.data(), midi.size(), bankInFileTicks(), "song.mid", run.image, run.report,
                              run.error);
    run.taken = threadTime() - start;
    return run;
}

// What a hundred thousand notes at one tick may take: the quadratic ordering
// took 4 to 7 s in an optimised build. An unoptimised build under the address
// sanitizer runs the linear one a hundred times slower, and can only show
// that it ends.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kCrowdedTickBound{60};
#else
constexpr std::chrono::seconds kCrowdedTickBound{1};
#endif

TEST(HostileMidiTest, ManyNotesAtOneTickAreOrderedInLinearTime) {
    for (const bool pedal : {false, true}) {
        SCOPED_TRACE(pedal ? "held by the pedal" : "plain");
        const std::vector<uint8_t> bytes = test::midiFile(0, 96, {crowdedTick(100000, pedal)});
        // No player takes a hundred thousand notes in one step, and the
        // compiler says so where they are in the file.
        const CompileRun run = compileBytes(bytes);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, "song.mid: track 1, tick 0: the messages of one tick do not fit the 4096-byte message "
                             "buffer; spread the events of this tick over a few ticks");
        EXPECT_LT(run.taken, kCrowdedTickBound);
        // Each key's first note ends before its second starts, at tick 96:
        // the song as compiled, before the player's check.
        MidiFile midi;
        MidiError midiError;
        ASSERT_TRUE(readMidiFile(bytes.data(), bytes.size(), midi, midiError));
        SongData song;
        CompileReport report;
        std::string error;
        const auto start = threadTime();
        ASSERT_TRUE(compileSong(midi, bankInFileTicks(), "song.mid", song, report, error)) << error;
        EXPECT_LT(threadTime() - start, kCrowdedTickBound);
        const std::vector<NoteEvent>& notes = song.channels[0].notes;
        ASSERT_EQ(notes.size(), 400000u);
        std::array<size_t, 128> offsFirst{};  // offs of the key at tick 96 before its first note-on there
        std::array<bool, 128> struck{};
        for (const NoteEvent& n : notes) {
            if (n.tick != 96) continue;
            if (n.velocity != 0) struck[n.key] = true;
            else if (!struck[n.key]) ++offsFirst[n.key];
        }
        for (size_t key = 0; key < 128; ++key) EXPECT_EQ(offsFirst[key], key < 100000 % 128 ? 782u : 781u) << key;
    }
}

// What the player would refuse in a compiled file is told at the file's
// track and tick, with the built-in bank's timing to the sample (an image
// tick of two samples, far from the file's ticks) and its ring-out.
TEST(HostileMidiTest, WhatThePlayerRefusesIsToldAtTheFilesTrackAndTick) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string error;
    };
    test::Track crowded;  // 2100 notes of one channel: 2 bytes each under running status
    crowded.at(0, {0x90, 60, 100}).at(480, {0x80, 60, 0});
    for (int i = 0; i < 2100; ++i) crowded.at(0, {0x91, static_cast<uint8_t>(i % 128), 100});
    crowded.at(96, {0x81, 0, 0});
    test::Track fewer;  // 1000 notes fit
    fewer.at(480, {0x90, 60, 100});
    for (int i = 0; i < 1000; ++i) fewer.at(0, {0x91, static_cast<uint8_t>(i % 128), 100});
    fewer.at(96, {0x80, 60, 0});
    // Four hours at 120 beats a minute and 96 ticks a beat: tick 2764800.
    test::Track held;
    held.at(0, {0x90, 60, 100}).at(2764800, {0x80, 60, 0});
    const std::string limit = "the song plays for more than 3 hours, longer than a song player accepts; split the "
                              "song, or end it sooner";
    const Case cases[] = {
        {"a tick of 2100 notes on track 2", test::midiFile(1, 96, {test::Track{}.end(), crowded.end()}),
         "song.mid: track 2, tick 480: the messages of one tick do not fit the 4096-byte message buffer; spread the "
         "events of this tick over a few ticks"},
        {"a note held for four hours", test::midiFile(0, 96, {held.end()}), "song.mid: track 1, tick 2764800: " + limit},
        {"a track that ends after four hours", test::midiFile(0, 96, {test::Track{}.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0}).end(2764704)}),
         "song.mid: track 1, tick 2764800: " + limit},
        {"a tick of 1000 notes", test::midiFile(0, 96, {fewer.end()}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image;
        CompileReport report;
        std::string error;
        const bool ok = compileSongImage(c.file.data(), c.file.size(), defaultBank(), "song.mid", image, report, error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// Timed to the sample, notes of different ticks of the file can meet at one
// tick of the image: under a tempo of 0 (no time passes) from tick 96, a
// second strike of key 60 there and both its note-offs at tick 97 sound at
// once. The off that ends the first note then goes before the second note-on,
// as at any one tick, so the image decompiles and compiles to itself.
TEST(HostileMidiTest, NotesThatMeetAtOneTickOfTheImageAreOrderedAsOneTick) {
    Bank exact = bankInFileTicks();
    exact.midiFiles.exactTiming = true;
    const std::vector<uint8_t> midi = test::midiFile(
        1, 96,
        {test::Track{}.tempo(0, 500000).tempo(96, 0).tempo(2, 500000).end(),
         test::Track{}.at(0, {0x90, 60, 100}).at(96, {0x90, 60, 90}).at(1, {0x80, 60, 0}).at(0, {0x80, 60, 0}).end(96)});
    std::vector<uint8_t> image;
    CompileReport report;
    std::string error;
    ASSERT_TRUE(compileSongImage(midi.data(), midi.size(), exact, "song.mid", image, report, error)) << error;
    SongImage located;
    SongImageError rejected;
    ASSERT_TRUE(readSongImage(image.data(), image.size(), located, rejected)) << rejected.message;
    const std::vector<NoteEvent> notes = decodeSongImage(located).channels[0].notes;
    ASSERT_EQ(notes.size(), 4u);
    // Half a second of ticks of two samples (11025) after the first note.
    const uint32_t met = notes[0].tick + 11025;
    const uint8_t velocities[] = {100, 0, 90, 0};
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].key, 60);
        EXPECT_EQ(notes[i].velocity, velocities[i]) << i;
        EXPECT_EQ(notes[i].tick, i == 0 ? notes[0].tick : met) << i;
    }
    const RoundTrip back = roundTrip(image);
    ASSERT_TRUE(back.decompiled) << back.error;
    EXPECT_EQ(back.image, image);
}

// A MIDI file near the 16 MiB a program reads gives an image larger than an
// image may hold: told as such, by the MIDI file's name, before it is built.
// Lyric events by the hundred thousand: each syllable finds its note in about
// constant time (the search from the first note took 9 s for 100,000 notes
// and as many syllables), and a warning about single syllables or events is
// told a few times and then counted, at the place of the last.
TEST(HostileMidiTest, ManyLyricsArePlacedInLinearTimeAndToldInAFewLines) {
    constexpr size_t kCount = 100000;
    auto lyric = [](test::Track& t, uint32_t delta, const char* text) {
        const size_t n = std::strlen(text);
        t.at(delta, {0xFF, 0x05, static_cast<uint8_t>(n)});
        t.bytes.insert(t.bytes.end(), text, text + n);
    };
    struct Case {
        const char* what;
        test::Track track;
        const char* lastWarning;  // what the last warning holds
    };
    std::vector<Case> cases;
    {
        // A line of eight syllables, each on its own 12-tick note (too short to
        // say them), again and again.
        test::Track t;
        for (size_t i = 0; i < kCount; ++i) {
            lyric(t, 0, i % 8 == 7 ? "la\n" : "la ");
            t.at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});
        }
        cases.push_back({"a syllable on each note", t.end(0),
                         "more syllables up to here are sung faster than the singer can say them"});
    }
    {
        test::Track t;
        for (size_t i = 0; i < kCount; ++i) lyric(t, i == 0 ? 0 : 1, "la ");
        t.at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});
        cases.push_back({"syllables after the last note", t.end(0),
                         "track 1, tick 99999: 99991 more syllables up to here have no note left to be sung on"});
    }
    {
        test::Track t;
        lyric(t, 0, "la");
        t.at(0, {0x90, 60, 100});
        for (size_t i = 0; i < kCount; ++i) t.at(1, {0xB0, 16, 1});  // controller 4 in the built-in bank
        t.at(0, {0x80, 60, 0});
        cases.push_back({"text switches on the sung track", t.end(0),
                         "track 1, tick 100000: 99992 more of the sung track's own text switches up to here"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CompileRun run = compileBytes(test::midiFile(0, 96, {c.track}));
        EXPECT_TRUE(run.ok) << run.error;
        EXPECT_LT(run.taken, kCrowdedTickBound);
        ASSERT_FALSE(run.report.warnings.empty());
        EXPECT_LE(run.report.warnings.size(), 9u);
        EXPECT_EQ(run.report.warnings.back().rfind("track 1, tick ", 0), 0u) << run.report.warnings.back();
        EXPECT_NE(run.report.warnings.back().find(c.lastWarning), std::string::npos) << run.report.warnings.back();
    }
}

TEST(HostileMidiTest, MoreEventsThanAnImageHoldsAreToldBeforeTheImageIsBuilt) {
    const auto notePairs = [](size_t pairs) {
        test::Track t;
        t.bytes.reserve(pairs * 4 + 16);
        for (size_t i = 0; i < pairs; ++i) {
            const auto key = static_cast<uint8_t>(i % 128);
            t.at(1, {0x90, key, 100}).at(0, {key, 0});  // running status: note-ons of velocity 0
        }
        return test::midiFile(0, 96, {t.end()});
    };
    // One pair gives the image's size without its events but two notes,
    // and the compiler counts 4 bytes more for the program change a channel
    // may have to start with; each further note takes 5 bytes. The note that
    // takes the image past 16 MiB is the one named, with the notes and the
    // three controllers that start the channel with the built-in bank's pan
    // and bend centred.
    const CompileRun small = compileBytes(notePairs(1));
    ASSERT_TRUE(small.ok) << small.error;
    const size_t base = small.image.size() + 4;
    const size_t notes = (kMaxSongImageSize - base) / 5 + 3;
    const size_t tick = (notes - 1) / 2 + 1;
    const CompileRun run = compileBytes(notePairs(1700000));  // 3.4 M note events: 17 MB of image and some
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, "song.mid: track 1, tick " + std::to_string(tick) + ": up to here the song's " +
                             std::to_string(notes + 3) + " events take " +
                             std::to_string(base + 5 * (notes - 2)) +
                             " bytes in a song image, more than the 16777216 an image may hold; split the song, or "
                             "thin out dense controller and pitch-bend data");
}

// Each syllable goes on the first free note from its tick on: looking past
// every note taken before it made a file of many syllables quadratic (100k
// took about 4 s). Syllables after the last note are told about a few times
// and then counted, since a file may hold millions of them. (Lines of eight
// syllables: a phrase of thousands would not fit the singer's texts.)
TEST(HostileMidiTest, ManySyllablesFindTheirNotesInLinearTimeAndThoseWithoutOneAreCounted) {
    test::Track t;
    constexpr size_t kSung = 100000, kWithoutNote = 20;
    t.bytes.reserve(kSung * 15 + kWithoutNote * 6 + 16);
    for (size_t i = 0; i < kSung; ++i) {
        t.at(0, {0xFF, 0x05, 3, 'l', 'a', static_cast<uint8_t>(i % 8 == 7 ? '\n' : ' ')});
        t.at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});  // 100,000 eighths of a beat: well under 3 hours
    }
    for (size_t i = 0; i < kWithoutNote; ++i) t.at(1, {0xFF, 0x05, 2, 'l', 'a'});
    const CompileRun run = compileBytes(test::midiFile(0, 96, {t.end()}));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_LT(run.taken, kCrowdedTickBound);
    std::vector<std::string> told;
    for (const std::string& w : run.report.warnings) {
        if (w.find("no note left") != std::string::npos) told.push_back(w);
    }
    ASSERT_EQ(told.size(), 9u);
    EXPECT_EQ(told[0], "track 1, tick " + std::to_string(kSung * 12 + 1) +
                           ": the syllable \"la\" has no note left to be sung on");
    EXPECT_EQ(told[8], "track 1, tick " + std::to_string(kSung * 12 + kWithoutNote) +
                           ": 12 more syllables up to here have no note left to be sung on; give each syllable a "
                           "note of its own");
}

// A phrase of `syllables` "la"s on notes of an eighth of a beat, without a rest.
std::vector<uint8_t> onePhrase(size_t syllables) {
    test::Track t;
    for (size_t i = 0; i < syllables; ++i) t.at(0, {0xFF, 0x05, 3, 'l', 'a', ' '}).at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});
    return test::midiFile(0, 96, {t.end()});
}

// The phrases the lyrics of a MIDI file are sung in, with the built-in bank.
LyricsReport sungPhrases(const std::vector<uint8_t>& file) {
    MidiFile midi;
    MidiError midiError;
    LyricsReport report;
    if (!readMidiFile(file.data(), file.size(), midi, midiError)) {
        ADD_FAILURE() << midiError.message;
        return report;
    }
    Bank bank = bankInFileTicks();
    std::string error;
    EXPECT_TRUE(applyLyrics(midi, bank, bank.lyrics, "song.mid", LyricTiming{}, report, error)) << error;
    return report;
}

// Whether a run warned that the singer's texts were full.
bool textsFull(const CompileRun& run) {
    for (const std::string& w : run.report.warnings) {
        if (w.find("the singer's texts are full here") != std::string::npos) return true;
    }
    return false;
}

// A phrase's text lies whole in the speech block, and a player leaves a block
// of 8192 bytes or more unused: such a song would sing nothing. Every sung
// syllable takes at least 4 bytes of its phrase's text (a two-letter vowel, a
// space, a "!"), and the block 9 more (count, offset, terminator), so a
// phrase of 2046 syllables (9 + 4 x 2046 = 8193) is refused before anything
// is pronounced, at that syllable. A shorter phrase that still does not fit
// is left out with a warning, and the song plays without it. The longest
// phrase sung makes a block the player uses.
TEST(HostileMidiTest, SungTextsLargerThanTheSpeechBlockAreLeftOutOrRefused) {
    const CompileRun early = compileBytes(onePhrase(2046));
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.error, "song.mid: track 1, tick " + std::to_string(2045 * 12) +
                               ": the phrase sung up to here has 2046 syllables, whose speech text takes at least 8193 "
                               "bytes; the singer's texts hold at most 8191, so nothing would be sung; end the phrase "
                               "with a rest of a beat or a line end (\"/\"), or split the song");
    const CompileRun built = compileBytes(onePhrase(2045));
    ASSERT_TRUE(built.ok) << built.error;
    EXPECT_TRUE(textsFull(built));
    EXPECT_NE(std::find(built.report.warnings.begin(), built.report.warnings.end(),
                        "track 1, tick 0: the singer's texts are full here (they hold at most 8191 bytes): 1 phrase "
                        "from here on that were not sung before left out, notes and all; repeat phrases, shorten "
                        "them or split the song"),
              built.report.warnings.end());
    EXPECT_TRUE(sungPhrases(onePhrase(2045)).phrases.empty());
    // The longest phrase that is sung, found by halving.
    size_t fits = 1, over = 2045;
    while (over - fits > 1) {
        const size_t mid = (fits + over) / 2;
        (textsFull(compileBytes(onePhrase(mid))) ? over : fits) = mid;
    }
    EXPECT_GT(fits, 100u);
    const CompileRun longest = compileBytes(onePhrase(fits));
    ASSERT_TRUE(longest.ok) << longest.error;
    EXPECT_EQ(sungPhrases(onePhrase(fits)).phrases.size(), 1u);
    SongImage located;
    SongImageError rejected;
    ASSERT_TRUE(readSongImage(longest.image.data(), longest.image.size(), located, rejected));
    EXPECT_LT(located.speechSize, kSpeechSizeLimit);
    SpeechTextTable texts{};
    bool used = false;
    SpeechBlockError blockError;
    ASSERT_TRUE(readSpeechBlock(located.speech, located.speechSize, texts, used, blockError));
    EXPECT_TRUE(used);
}

// Once the texts are full, a phrase sung before is still sung again (it
// selects its stored text); only new phrases are left out. Forty different
// lines of forty words (about 13 KB of texts), then the first line again.
TEST(HostileMidiTest, WhenTheSingersTextsAreFullPhrasesSungBeforeAreStillSung) {
    test::Track t;
    const char* const words[] = {"sea ", "dow ", "light ", "shine ", "on ", "me ", "sun ", "rise ", "gold ", "sky "};
    auto line = [&](size_t variant, uint32_t gap) {
        for (size_t i = 0; i < 40; ++i) {
            // A sequence of 40 words no shorter rotation repeats, rotated by the line.
            const size_t k = (i + variant) % 40;
            const std::string w = words[(k * 7 + k / 3) % 10];
            t.at(i == 0 ? gap : 0, {0xFF, 0x05, static_cast<uint8_t>(w.size())});
            t.bytes.insert(t.bytes.end(), w.begin(), w.end());
            t.at(0, {0x90, 60, 100}).at(48, {0x80, 60, 0});
        }
    };
    constexpr size_t kLines = 40;
    for (size_t l = 0; l < kLines; ++l) line(l, 192);
    line(0, 192);
    const std::vector<uint8_t> file = test::midiFile(0, 96, {t.end()});
    const CompileRun run = compileBytes(file);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_TRUE(textsFull(run));
    const LyricsReport sung = sungPhrases(file);
    ASSERT_GE(sung.phrases.size(), 3u);
    EXPECT_LT(sung.phrases.size(), kLines);
    EXPECT_EQ(sung.phrases.back().words, sung.phrases.front().words);
    EXPECT_EQ(sung.phrases.back().text, sung.phrases.front().text);
    SongImage located;
    SongImageError rejected;
    ASSERT_TRUE(readSongImage(run.image.data(), run.image.size(), located, rejected));
    EXPECT_LT(located.speechSize, kSpeechSizeLimit);
}

// The singer's texts hold a few thousand lines: a file of more than 16384
// different ones is refused at the first past them, before the speech
// library is asked for them all (a file of 883,000 took 18 s).
TEST(HostileMidiTest, MoreDifferentSungLinesThanTextsCouldEverHoldAreRefused) {
    const auto lines = [](size_t count) {
        static const char consonants[] = "bdfgklmnprst";
        static const char vowels[] = "aeiou";
        test::Track t;
        for (size_t i = 0; i < count; ++i) {
            // A different word of three syllables for each line.
            std::string word;
            for (size_t n = i, k = 0; k < 3; ++k, n /= 60) word += {consonants[n % 60 / 5], vowels[n % 5]};
            word += '\n';
            t.at(0, {0xFF, 0x05, static_cast<uint8_t>(word.size())});
            t.bytes.insert(t.bytes.end(), word.begin(), word.end());
            t.at(0, {0x90, 60, 100}).at(1, {0x80, 60, 0});
        }
        return test::midiFile(0, 96, {t.end()});
    };
    const CompileRun past = compileBytes(lines(16385));
    EXPECT_FALSE(past.ok);
    EXPECT_EQ(past.error, "song.mid: track 1, tick 16384: the song sings more than 16384 different lines up to here; "
                          "the singer's texts hold 8191 bytes, a few thousand lines at most, so most would not be "
                          "sung; repeat lines or split the song");
    const CompileRun at = compileBytes(lines(16384));
    EXPECT_EQ(at.error.find("different lines"), std::string::npos) << at.error;
}

// A song sung for longer than a player plays (3 hours, and a margin of 600 s
// for the consonants sung before their notes) is refused at its last sung
// note before its syllables are kept: at 120 beats a minute and 96 ticks a
// beat, 11400 s is tick 2188800.
TEST(HostileMidiTest, ASongSungPastThreeHoursIsRefusedAtItsLastNote) {
    const auto sungAt = [](uint32_t tick) {
        test::Track t;
        t.at(0, {0xFF, 0x05, 3, 'l', 'a', '\n'}).at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});
        t.at(tick - 12, {0xFF, 0x05, 3, 'l', 'a', '\n'}).at(0, {0x90, 60, 100}).at(12, {0x80, 60, 0});
        return test::midiFile(0, 96, {t.end()});
    };
    const CompileRun past = compileBytes(sungAt(2188801));
    EXPECT_FALSE(past.ok);
    EXPECT_EQ(past.error, "song.mid: track 1, tick 2188801: the sung notes go on to here, 190 minutes after the "
                          "first; a song player plays at most 3 hours, so split the song");
    // At the margin the sung notes are kept, and the player's own check
    // tells it where the song passes 3 hours: the last note, ringing out.
    const CompileRun at = compileBytes(sungAt(2188800));
    EXPECT_FALSE(at.ok);
    EXPECT_NE(at.error.find("the song plays for more than 3 hours, longer than a song player accepts; split the song"),
              std::string::npos)
        << at.error;
    EXPECT_EQ(at.error.rfind("song.mid: track 1, tick 2188", 0), 0u) << at.error;
}

// A dense file's events are read into lists made at their size (a list that
// grew by doubling would hold up to twice a 16 MiB file's events), and a
// lyric's text comes through.
TEST(HostileMidiTest, ADenseFileIsReadIntoListsOfItsSize) {
    test::Track bends;
    constexpr size_t kBends = 300001;
    bends.at(0, {0xE0, 0, 64});
    for (size_t i = 1; i < kBends; ++i) bends.at(1, {static_cast<uint8_t>(i % 128), 64});  // running status
    test::Track sung = test::Track{}.at(0, {0xFF, 0x05, 2, 'l', 'a'}).at(0, {0x9F, 60, 100}).at(96, {0x8F, 60, 0});
    const std::vector<uint8_t> file = test::midiFile(1, 96, {bends.end(), sung.end(), test::Track{}.end()});
    MidiFile midi;
    MidiError error;
    ASSERT_TRUE(readMidiFile(file.data(), file.size(), midi, error)) << error.message;
    ASSERT_EQ(midi.tracks.size(), 3u);
    const size_t expected[] = {kBends + 1, 4, 1};  // each with its end-of-track event
    for (size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(midi.tracks[t].events.size(), expected[t]);
        EXPECT_EQ(midi.tracks[t].events.capacity(), expected[t]);
    }
    EXPECT_EQ(midi.tracks[0].events[kBends - 1].tick, kBends - 1);
    EXPECT_EQ(midi.tracks[1].events[0].text.str(), "la");
    EXPECT_TRUE(midi.tracks[1].events[1].text.empty());
}

TEST(HostileMidiTest, FaultsAndDropsAreToldByTrackAndTick) {
    struct Case {
        const char* what;
        std::vector<uint8_t> midi;
        bool ok;
        const char* says;  // in the error, or else in the warnings
    };
    test::Track afterEnd = test::Track{}.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0}).end(10);
    afterEnd.at(5, {0x90, 62, 100}).at(5, {0x80, 62, 0});
    const Case cases[] = {
        // The slowest tempo a MIDI file holds is slower than the player plays:
        // 441 samples per 100 microseconds overflow 32 bits above 9739154.
        {"tempo 2^24-1", test::midiFile(1, 96, {test::Track{}.at(0, {0x90, 60, 1}).at(96, {0x80, 60, 0}).end(),
                                                test::Track{}.tempo(48, 0xFFFFFF).end()}),
         false, "song.mid: track 2, tick 48: a tempo of 16777215 microseconds per quarter note is slower"},
        {"tempo 9739155", test::midiFile(1, 96, {test::Track{}.at(0, {0x90, 60, 1}).end(),
                                                 test::Track{}.tempo(0, 9739155).end()}),
         false, "make it at most 9739154"},
        {"tempo 9739154", test::midiFile(1, 96, {test::Track{}.at(0, {0x90, 60, 1}).at(1, {0x80, 60, 0}).end(),
                                                 test::Track{}.tempo(0, 9739154).end()}),
         true, ""},
        {"no tracks", test::midiFile(1, 96, {}), true, "the file holds no tracks"},
        // The player plays a tempo of 0 (a decompiled image may hold one).
        {"tempo 0", test::midiFile(1, 96, {test::Track{}.at(0, {0x90, 60, 1}).end(), test::Track{}.tempo(30, 0).end()}),
         true, "track 2, tick 30: a tempo of 0 microseconds per quarter note lets no time pass"},
        {"events after the end of a track", test::midiFile(0, 96, {afterEnd}), true,
         "track 1, tick 106: 8 bytes after the track's end-of-track event are left out"},
        // A tempo of another length than 3 bytes, or a time signature of
        // fewer than 4, was left out without a word.
        {"a tempo of 1 byte and one of 4", test::midiFile(1, 96, {test::Track{}.at(0, {0x90, 60, 1}).at(96, {0x80, 60, 0}).end(),
                                                      test::Track{}.at(12, {0xFF, 0x51, 0x01, 0x07}).at(12, {0xFF, 0x51, 0x04, 1, 2, 3, 4}).end()}),
         true, "track 2, tick 12: 2 tempo or time-signature events of the wrong length"},
        {"a time signature of 2 bytes", test::midiFile(0, 96, {test::Track{}.at(0, {0xFF, 0x58, 0x02, 3, 2}).at(0, {0x90, 60, 1}).at(96, {0x80, 60, 0}).end()}),
         true, "track 1, tick 0: 1 tempo or time-signature events of the wrong length"},
        {"bytes after the end of every one of 65535 tracks",
         test::midiFile(1, 96, std::vector<test::Track>(65535, test::Track{}.end().at(0, {0x90, 60, 100}))), true,
         "65527 more tracks have bytes after their end-of-track event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CompileRun run = compileBytes(c.midi);
        EXPECT_EQ(run.ok, c.ok) << run.error;
        std::string told = run.error;
        for (const std::string& w : run.report.warnings) told += "\n" + w;
        EXPECT_NE(told.find(c.says), std::string::npos) << told.substr(0, 1000);
        EXPECT_LT(run.report.warnings.size(), 10u);
        if (c.ok && c.says[0] == '\0') {
            EXPECT_TRUE(run.report.warnings.empty()) << told;
        }
    }
}

}  // namespace
}  // namespace ml::authoring
