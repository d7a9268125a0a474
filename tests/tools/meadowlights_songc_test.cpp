// meadowlights-songc and the renderer's MIDI input as a user runs them: exit
// status, messages on stderr, the files they write and leave alone.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ToolRun run(const char* program, const std::string& arguments) const {
        const std::string command = "cd '" + folder_.string() + "' && '" + program + "' " + arguments + " >'" +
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

}  // namespace
}  // namespace ml
