// meadowlights-songc and the renderer's MIDI input as a user runs them: exit
// status, messages on stderr, the files they write and leave alone.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "midi_builder.h"
#include "support/file_bytes.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::midiFile;
using test::Track;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SongcTool : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("meadowlights-songc-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(file(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& name, const std::string& text) const {
        write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Runs `program` with the arguments (a shell word list) inside the folder.
    // `prefix` goes before the program (e.g. to run it as another user).
    ToolRun run(const char* program, const std::string& arguments, const std::string& prefix = "") const {
        const std::string command = "cd '" + folder_.string() + "' && " + prefix + "'" + program + "' " + arguments + " >'" +
                                    file(".out") + "' 2>'" + file(".err") + "'";
        const int raw = std::system(command.c_str());
        ToolRun r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = readText(file(".out"));
        r.err = readText(file(".err"));
        return r;
    }

    fs::path folder_;
};

const std::vector<uint8_t> kSong = midiFile(
    1, 96,
    {Track{}.tempo(0, 500000).end(),
     Track{}.at(0, {0xC0, 0}).at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0}).at(0, {0x90, 64, 100}).at(96, {0x80, 64, 0}).end(),
     Track{}.at(0, {0x99, 36, 110}).at(48, {0x89, 36, 0}).at(48, {0x99, 38, 100}).at(48, {0x89, 38, 0}).end()});

constexpr const char* kBank = R"(
[[program]]
number = 0
osc1 = { mode = "sine", gain = 64 }
)";

TEST_F(SongcTool, CompilesChecksAndDecompilesBackToTheSameImage) {
    write("song.mid", kSong);
    write("bank.toml", kBank);
    const ToolRun compiled = run(MEADOWLIGHTS_SONGC, "song.mid --bank bank.toml -o song.img");
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_EQ(compiled.err, "");
    const std::vector<uint8_t> image = test::fileBytes(file("song.img"));
    ASSERT_FALSE(image.empty());

    const ToolRun checked = run(MEADOWLIGHTS_SONGC, "song.mid --bank bank.toml --check");
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "");

    const ToolRun piped = run(MEADOWLIGHTS_SONGC, "song.mid --bank bank.toml -o -");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(std::vector<uint8_t>(piped.out.begin(), piped.out.end()), image);

    const ToolRun decompiled = run(MEADOWLIGHTS_SONGC, "--decompile song.img -o edit");
    ASSERT_EQ(decompiled.status, 0) << decompiled.err;
    const ToolRun again = run(MEADOWLIGHTS_SONGC, "edit/song.mid --bank edit/bank.toml -o again.img");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::fileBytes(file("again.img")), image);
}

TEST_F(SongcTool, TheEmbeddedSongDecompilesAndRecompilesByteForByte) {
    const EmbeddedSong song = embeddedSongImage();
    write("embedded.img", std::vector<uint8_t>(song.data, song.data + song.size));
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "--decompile embedded.img -o out").status, 0);
    const ToolRun again = run(MEADOWLIGHTS_SONGC, "out/song.mid --bank out/bank.toml -o again.img");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::fileBytes(file("again.img")), std::vector<uint8_t>(song.data, song.data + song.size));
}

TEST_F(SongcTool, BadInputFailsWithOneWithoutTouchingTheOutput) {
    write("song.mid", kSong);
    write("typo.toml", "[[program]]\nnumber = 0\nfilter1.mode = \"lowpas\"\n");
    write("cut.mid", std::vector<uint8_t>(kSong.begin(), kSong.begin() + 30));
    write("song.img", "precious");
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case kCases[] = {
        {"song.mid --bank typo.toml -o song.img",
         "meadowlights-songc: typo.toml:3:16: program 0: filter1.mode: \"lowpas\" is not a filter mode (bypass, "
         "low-pass,"},
        {"cut.mid -o song.img", "meadowlights-songc: cut.mid: byte 18: the chunk length of 11 bytes runs past the end of the file"},
        {"missing.mid -o song.img", "meadowlights-songc: cannot read missing.mid"},
        {"--decompile song.mid -o out", "meadowlights-songc: song.mid is a MIDI file, not a song image"},
        // A device that never ends is read no further than the renderer
        // reads it (it read 64 MB, in 135 MB of memory).
        {"/dev/zero -o song.img", "meadowlights-songc: cannot read /dev/zero: it goes on past the 16777216 bytes"},
        {"song.mid --bank /dev/zero -o song.img", "meadowlights-songc: cannot read /dev/zero: it goes on past"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun r = run(MEADOWLIGHTS_SONGC, c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(readText(file("song.img")), "precious");
    }
}

TEST_F(SongcTool, CheckListsEveryWordTheSingerCannotSay) {
    // Lyric events on MIDI channel 1: two words have no vowel to sing.
    Track sung;
    const char* syllables[] = {"hello ", "xqzt ", "and ", "brrr"};
    for (int i = 0; i < 4; ++i) {
        const std::string t = syllables[i];
        sung.at(i == 0 ? 96 : 0, {0xFF, 0x05, static_cast<uint8_t>(t.size())});
        sung.bytes.insert(sung.bytes.end(), t.begin(), t.end());
        sung.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0});
    }
    write("sung.mid", midiFile(1, 96, {Track{}.tempo(0, 500000).end(), sung.end()}));
    const ToolRun r = run(MEADOWLIGHTS_SONGC, "sung.mid --check");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "meadowlights-songc: sung.mid: track 2, tick 192: cannot sing \"xqzt\": it has no vowel to sing\n"
              "meadowlights-songc: sung.mid: track 2, tick 384: cannot sing \"brrr\": it has no vowel to sing\n");

    // A thousand of them: the first eight, then how many more up to where.
    Track many;
    for (int i = 0; i < 1000; ++i) {
        many.at(i == 0 ? 96 : 0, {0xFF, 0x05, 5, 'b', 'r', 'r', 'r', ' '});
        many.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0});
    }
    write("many.mid", midiFile(1, 96, {Track{}.tempo(0, 500000).end(), many.end()}));
    const ToolRun m = run(MEADOWLIGHTS_SONGC, "many.mid --check");
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(std::count(m.err.begin(), m.err.end(), '\n'), 9) << m.err.substr(0, 2000);
    EXPECT_NE(m.err.find("meadowlights-songc: many.mid: track 2, tick 96000: and 992 more words up to here the "
                         "singer cannot say"),
              std::string::npos)
        << m.err.substr(0, 2000);
}

TEST_F(SongcTool, QuietLeavesOutTheWarningsButNotTheErrors) {
    // Pitch bends the bank routes nowhere: compiled with a warning, or
    // silently under -q, into the same image.
    write("bent.mid", midiFile(0, 96, {Track{}.at(0, {0x90, 60, 100}).at(10, {0xE0, 0, 80}).at(86, {0x80, 60, 0}).end()}));
    write("bank.toml", kBank);
    const ToolRun loud = run(MEADOWLIGHTS_SONGC, "bent.mid --bank bank.toml -o loud.img");
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(loud.err.rfind("meadowlights-songc: warning: bent.mid: ", 0), 0u) << loud.err;
    const ToolRun quiet = run(MEADOWLIGHTS_SONGC, "bent.mid --bank bank.toml -q -o quiet.img");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(test::fileBytes(file("quiet.img")), test::fileBytes(file("loud.img")));
    // An error still shows.
    const ToolRun missing = run(MEADOWLIGHTS_SONGC, "missing.mid --quiet -o x.img");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("meadowlights-songc: cannot read missing.mid", 0), 0u) << missing.err;
}

TEST_F(SongcTool, UsageErrorsFailWithTwo) {
    write("song.mid", kSong);
    for (const char* arguments : {"", "song.mid", "--frobnicate", "--decompile x.img", "song.mid --markdown -o x",
                                  "--list-parameters song.mid"}) {
        SCOPED_TRACE(arguments);
        const ToolRun r = run(MEADOWLIGHTS_SONGC, arguments);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err, "");
    }
}

TEST_F(SongcTool, ListsEveryParameter) {
    const ToolRun plain = run(MEADOWLIGHTS_SONGC, "--list-parameters");
    ASSERT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("filter1.mode  byte 20, bypass, low-pass"), std::string::npos);
    EXPECT_NE(plain.out.find("master.high-cut  byte 12"), std::string::npos);
    const ToolRun markdown = run(MEADOWLIGHTS_SONGC, "--list-parameters --markdown");
    ASSERT_EQ(markdown.status, 0);
    EXPECT_NE(markdown.out.find("| `osc1.gain` | 7 | 0..127 | 0 |"), std::string::npos);
}

TEST_F(SongcTool, TheRendererPlaysAnyMidiFileInOneStep) {
    write("song.mid", kSong);
    write("bank.toml", kBank);
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "song.mid --bank bank.toml -o song.img").status, 0);

    // With a bank: the same file as rendering the compiled image.
    const ToolRun direct = run(MEADOWLIGHTS_RENDER, "song.mid --bank bank.toml -o direct.wav --seed 3");
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(run(MEADOWLIGHTS_RENDER, "--song song.img -o image.wav --seed 3").status, 0);
    EXPECT_EQ(test::fileBytes(file("direct.wav")), test::fileBytes(file("image.wav")));

    // Without one the built-in bank plays it.
    const ToolRun builtIn = run(MEADOWLIGHTS_RENDER, "song.mid -o builtin.wav");
    ASSERT_EQ(builtIn.status, 0) << builtIn.err;
    EXPECT_GT(fs::file_size(file("builtin.wav")), 44u);
    EXPECT_NE(test::fileBytes(file("builtin.wav")), test::fileBytes(file("direct.wav")));

    const ToolRun wrong = run(MEADOWLIGHTS_RENDER, "--song song.img --bank bank.toml -o x.wav");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("--bank goes with a MIDI file"), std::string::npos) << wrong.err;
}

// The outputs go through the export's output layer: a name appears only with
// the whole file under it, an existing file keeps its mode and its links, a
// read-only one is left alone, and pipes are written straight. After each
// case the folder holds exactly the names listed: no temporary is left.
TEST_F(SongcTool, OutputsAppearWholeUnderTheirNamesKeepingModeAndLinks) {
    write("song.mid", kSong);
    const std::string compile = "song.mid -o ";
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, compile + "first.img").status, 0);
    const std::vector<uint8_t> image = test::fileBytes(file("first.img"));
    fs::remove(file("first.img"));
    ASSERT_FALSE(image.empty());
    const std::string longName = std::string(251, 'n') + ".img";  // 255 bytes, the usual limit
    const std::vector<uint8_t> precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};

    struct Case {
        const char* what;
        std::string target;         // made first as "precious" with `mode`, unless mode is 0
        fs::perms mode;
        std::string arguments;      // after "song.mid"
        int status;
        const char* message;        // the start of stderr
        std::string written;        // the file that must hold the image ("" when none)
        std::vector<std::string> names;  // the folder afterwards, besides song.mid
    };
    const Case kCases[] = {
        {"a new name of 255 bytes", "", fs::perms::none, "-o " + longName, 0, "", longName, {longName}},
        {"mode 600 kept", "song.img", fs::perms(0600), "-o song.img", 0, "", "song.img", {"song.img"}},
        {"mode 604 kept", "song.img", fs::perms(0604), "-o song.img", 0, "", "song.img", {"song.img"}},
        {"a read-only file left alone", "song.img", fs::perms(0444), "-o song.img", 1,
         "meadowlights-songc: cannot write song.img: Permission denied", "", {"song.img"}},
        {"a link kept, its file replaced", "real.img", fs::perms(0640), "-o link.img", 0, "", "real.img",
         {"link.img", "real.img"}},
        {"standard output into a pipe", "", fs::perms::none, "-o /dev/stdout | cat", 0, "", "", {}},
        {"a folder", "", fs::perms::none, "-o .", 1, "meadowlights-songc: cannot write .: Is a directory", "", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (const fs::directory_entry& e : fs::directory_iterator(folder_)) {
            if (e.path().filename() != "song.mid") fs::remove(e.path());
        }
        if (c.mode != fs::perms::none) {
            write(c.target, precious);
            fs::permissions(file(c.target), c.mode);
        }
        if (c.arguments == "-o link.img") fs::create_symlink("real.img", file("link.img"));
        // Root may write any file, as the export does; a read-only file is
        // tried by a user who may not.
        std::string prefix;
        if (c.mode == fs::perms(0444) && geteuid() == 0) {
            ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
            prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        }
        const ToolRun r = run(MEADOWLIGHTS_SONGC, "song.mid " + c.arguments, prefix);
        if (!prefix.empty()) {
            ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        if (!c.written.empty()) {
            EXPECT_EQ(test::fileBytes(file(c.written)), image);
        }
        if (c.arguments.find("/dev/stdout") != std::string::npos) {
            EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), image);
        }
        if (c.mode != fs::perms::none) {
            EXPECT_EQ(fs::status(file(c.target)).permissions(), c.mode);
            if (c.status != 0) {
                EXPECT_EQ(test::fileBytes(file(c.target)), precious);
            }
        }
        if (c.arguments == "-o link.img") {
            EXPECT_TRUE(fs::is_symlink(file("link.img")));
        }
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(folder_)) {
            const std::string name = e.path().filename().string();
            if (name != "song.mid" && name != ".out" && name != ".err") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

#ifdef MEADOWLIGHTS_SIGNAL_AT_RENAME
// SIGTERM just as a finished output is about to take its name (a preloaded
// rename sends it): the program ends with 143, the earlier files are as they
// were, and nothing is left beside them.
TEST_F(SongcTool, ASignalBeforeTheRenameLeavesTheEarlierFilesAndNothingElse) {
    write("song.mid", kSong);
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "song.mid -o song.img").status, 0);
    fs::create_directory(file("edit"));
    write("edit/song.mid", "old midi");
    write("edit/bank.toml", "old bank");
    const std::string preload = std::string("env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                                MEADOWLIGHTS_SIGNAL_AT_RENAME + " '" + MEADOWLIGHTS_SONGC + "' ";
    write("kept.img", "precious");
    struct Case {
        std::string arguments;
        std::vector<std::pair<std::string, std::string>> kept;  // file, its earlier content
    };
    const Case kCases[] = {
        {"song.mid -o kept.img", {{"kept.img", "precious"}}},
        {"--decompile song.img -o edit", {{"edit/song.mid", "old midi"}, {"edit/bank.toml", "old bank"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.arguments);
        const std::string command = "cd '" + folder_.string() + "' && " + preload + c.arguments + " 2>/dev/null";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 143);
        for (const auto& [name, content] : c.kept) EXPECT_EQ(readText(file(name)), content);
    }
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder_)) {
        names.push_back(fs::relative(e.path(), folder_).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".err", ".out", "edit", "edit/bank.toml", "edit/song.mid", "kept.img",
                                               "song.img", "song.mid"}));
}
#endif

// A decompile whose disk fills up while its two files are written: the
// earlier song.mid and bank.toml both stay as they were (never a new MIDI
// file beside an old bank), the message names the file and the reason, and
// nothing is left beside them. The disk is a small tmpfs in a private mount
// namespace, filled so that the new song.mid just fits.
TEST_F(SongcTool, ADecompileThatFillsTheDiskWritesNeitherFile) {
    const EmbeddedSong song = embeddedSongImage();
    write("embedded.img", std::vector<uint8_t>(song.data, song.data + song.size));
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "--decompile embedded.img -o sizes").status, 0);
    const uintmax_t midiPages = (fs::file_size(file("sizes/song.mid")) + 4095) / 4096;
    ASSERT_GT(fs::file_size(file("sizes/bank.toml")), 0u);
    fs::create_directory(file("mnt"));
    const std::string script =
        "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=16m tmpfs mnt || exit 77; "
        "mkdir mnt/edit && printf \"old midi\" > mnt/edit/song.mid && printf \"old bank\" > mnt/edit/bank.toml; "
        "dd if=/dev/zero of=mnt/fill bs=4096 2>/dev/null; truncate -s -" + std::to_string(midiPages * 4096) +
        " mnt/fill; \"" + MEADOWLIGHTS_SONGC + "\" --decompile embedded.img -o mnt/edit 2> full.err; "
        "echo $? > full.status; cat mnt/edit/song.mid > old.mid; cat mnt/edit/bank.toml > old.bank; "
        "ls -A mnt/edit > names.txt' 2> unshare.err";
    const int raw = std::system(("cd '" + folder_.string() + "' && " + script).c_str());
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
        const std::string why = "cannot mount a tmpfs in a private mount namespace: " + readText(file("unshare.err"));
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why;
        GTEST_SKIP() << why << " (needs root)";
    }
    EXPECT_EQ(readText(file("full.status")), "1\n");
    const std::string err = readText(file("full.err"));
    EXPECT_EQ(err.rfind("meadowlights-songc: cannot write ", 0), 0u) << err;
    EXPECT_NE(err.find("mnt/edit/"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(readText(file("old.mid")), "old midi");
    EXPECT_EQ(readText(file("old.bank")), "old bank");
    EXPECT_EQ(readText(file("names.txt")), "bank.toml\nsong.mid\n");
}

}  // namespace
}  // namespace ml
