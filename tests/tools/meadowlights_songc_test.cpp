// meadowlights-songc and the renderer's MIDI input as a user runs them: exit
// status, messages on stderr, the files they write and leave alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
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
    // Exit statuses lie in 0..255, so -1 can't be mistaken for one; it means the shell did not
    // exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened reads as an empty string, so a test expecting "" can't tell an empty
// file from an absent one. Binary mode matters because run() also reads song images captured from
// stdout.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SongcTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps tests running in parallel processes out of each other's
        // folders.
        folder_ = fs::temp_directory_path() / ("meadowlights-songc-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run may have left a folder under the same process id; stale files in it could
        // pass for fresh output.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a tool is started.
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

// Defines just program 0, the one the melody track selects with 0xC0 0.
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

    // Image bytes on stdout must equal the file, so any message printed there would break the
    // comparison.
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

// A patch the player cannot compute with, as the compile's own run of the
// player finds it: the bank's line is warned about, the song refused.
TEST_F(SongcTool, APatchThePlayerRefusesFailsTheCompile) {
    write("song.mid", kSong);
    write("bank.toml", "[[program]]\nnumber = 0\nmidi = [0, 1]\nraw = { 0 = 200 }\n");
    for (const char* output : {"--check", "-o song.img"}) {
        SCOPED_TRACE(output);
        const ToolRun r = run(MEADOWLIGHTS_SONGC, std::string("song.mid --bank bank.toml ") + output);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("meadowlights-songc: song.mid: the player refuses the compiled song: patch map: program "
                             "0: patch byte 0: voicePan 200 is above 128"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(file("song.img")));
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
              "meadowlights-songc: sung.mid: track 2, tick 192: cannot sing \"xqzt\": it has no vowel to sing; write "
              "it as it sounds, in letters\n"
              "meadowlights-songc: sung.mid: track 2, tick 384: cannot sing \"brrr\": it has no vowel to sing; write "
              "it as it sounds, in letters\n");
    // A player plays a file someone else wrote all the same, the words it
    // cannot say sung on an open vowel, and says which.
    const ToolRun played = run(MEADOWLIGHTS_RENDER, "sung.mid -o sung.wav");
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.err.find("meadowlights-render: warning: sung.mid: track 2, tick 192: cannot sing \"xqzt\": it "
                              "has no vowel to sing; it is sung on an open vowel\n"),
              std::string::npos)
        << played.err;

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
    // x.img is never created, yet 2 is expected rather than 1: the arguments have to be judged
    // before any file is read. song.mid does exist, so its cases fail for their arguments alone.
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
    // The spacing and the table cells are matched literally, so a change to the listing's layout
    // fails here too.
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
    // Both renders need the same seed, or random parts of the sound could differ and the files
    // with them.
    ASSERT_EQ(run(MEADOWLIGHTS_RENDER, "--song song.img -o image.wav --seed 3").status, 0);
    EXPECT_EQ(test::fileBytes(file("direct.wav")), test::fileBytes(file("image.wav")));

    // Without one the built-in bank plays it.
    const ToolRun builtIn = run(MEADOWLIGHTS_RENDER, "song.mid -o builtin.wav");
    ASSERT_EQ(builtIn.status, 0) << builtIn.err;
    // A plain WAV header is 44 bytes, so a larger file holds more than the header.
    EXPECT_GT(fs::file_size(file("builtin.wav")), 44u);
    EXPECT_NE(test::fileBytes(file("builtin.wav")), test::fileBytes(file("direct.wav")));

    // A compiled image can't be combined with a bank; the renderer reports this with 1, not the 2
    // that the compiler gives for usage errors.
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

// What a run of songc took: its status, its largest resident size and its
// time, measured on the child alone.
struct Measured {
    int status = -1;
    long maxResidentKb = 0;
    std::chrono::duration<double> taken{};
    std::string err;
};

// A MIDI file of one track: `head`, then `count` units of `unitSize` bytes
// each made by `unit(i, bytes)`, then the end of the track. Written as it is
// made: the test's own memory would count in its child's largest size, which
// a forked child starts with.
template <typename Unit>
void writeDense(const fs::path& path, const std::vector<uint8_t>& head, size_t count, size_t unitSize, Unit&& unit) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
    const auto length = static_cast<uint32_t>(head.size() + count * unitSize + 4);
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), head.begin(), head.end());
    std::vector<uint8_t> piece;
    for (size_t i = 0; i < count; ++i) {
        piece.clear();
        unit(i, piece);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        if (bytes.size() >= 65536) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            bytes.clear();
        }
    }
    bytes.insert(bytes.end(), {0x00, 0xFF, 0x2F, 0x00});
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// As many repeats of `unit` after `head` as make a 16 MiB file, the size of
// the largest image: as dense as such files come.
void writeDense16(const fs::path& path, const std::vector<uint8_t>& head, const std::vector<uint8_t>& unit) {
    const size_t count = ((16u << 20) - 22 - head.size() - 4) / unit.size();
    writeDense(path, head, count, unit.size(),
               [&unit](size_t, std::vector<uint8_t>& out) { out.insert(out.end(), unit.begin(), unit.end()); });
}

class SongcMemory : public SongcTool {
protected:
    Measured measure(const std::vector<std::string>& arguments) const {
        std::vector<char*> argv = {const_cast<char*>(MEADOWLIGHTS_SONGC)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int err = open(file(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int none = open("/dev/null", O_WRONLY);
            if (chdir(folder_.c_str()) != 0 || err < 0 || none < 0) _exit(127);
            dup2(none, 1);
            dup2(err, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        Measured m;
        int status = 0;
        struct rusage usage {};
        if (child < 0 || wait4(child, &status, 0, &usage) != child) return m;
        // The child's processor time, not the wall clock: a machine busy
        // with other tests would count the time it waited for a core.
        m.taken = std::chrono::duration<double>(double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                                1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m.maxResidentKb = usage.ru_maxrss;
        m.err = readText(file(".err"));
        return m;
    }
};

// The bounds below are the allocator's and the compiler's: the address
// sanitizer's own memory and slowness hide them, so under it the files are
// only held to being refused or compiled as they must be.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKb = std::numeric_limits<long>::max();
constexpr double kBoundSeconds = std::numeric_limits<double>::infinity();
#else
constexpr long kBoundKb = 100 * 1000;
constexpr double kBoundSeconds = 1.0;
#endif

// The densest files of each kind, 16 MiB of pitch bends, notes or
// controllers (more than an image holds), are refused in well under a second
// and 100 MB, at the track and tick where the image passes its limit; the
// largest image songc makes of a dense file, and its decompile, stay under
// 100 MB too.
TEST_F(SongcMemory, DenseFilesAreRefusedOrCompiledInBoundedMemory) {
    struct Refused {
        const char* name;
        std::vector<uint8_t> head;  // a note, so that the channel's events count
        std::vector<uint8_t> unit;  // running status
    };
    const Refused kRefused[] = {
        {"bends.mid", {0x00, 0x90, 60, 100, 0x00, 0xE0, 0, 64}, {1, 0, 64, 1, 127, 63}},
        {"notes.mid", {0x00, 0x90, 60, 100}, {1, 60, 100, 1, 60, 0}},
        {"controllers.mid", {0x00, 0x90, 60, 100, 0x00, 0xB0, 7, 0}, {1, 7, 16, 1, 1, 32, 1, 10, 48, 1, 11, 64}},
    };
    for (const Refused& r : kRefused) {
        SCOPED_TRACE(r.name);
        writeDense16(folder_ / r.name, r.head, r.unit);
        ASSERT_GT(fs::file_size(folder_ / r.name), (16u << 20) - 16);
        const Measured m = measure({r.name, "--check"});
        EXPECT_EQ(m.status, 1);
        EXPECT_NE(m.err.find(std::string(r.name) + ": track 1, tick "), std::string::npos) << m.err;
        EXPECT_NE(m.err.find("more than the 16777216 an image may hold"), std::string::npos) << m.err;
        EXPECT_LT(m.maxResidentKb, kBoundKb);
        EXPECT_LT(m.taken.count(), kBoundSeconds);
    }
    // Ten events a tick, a note held throughout: 16.6 MB of image.
    writeDense(folder_ / "dense.mid", {0x00, 0x90, 60, 100}, 333000, 26, [](size_t i, std::vector<uint8_t>& out) {
        const auto v = static_cast<uint8_t>(i % 100);
        out.insert(out.end(), {1, 0xB0, 7, v, 0, 1, static_cast<uint8_t>(v + 1), 0, 10, static_cast<uint8_t>(v + 2),
                               0, 11, static_cast<uint8_t>(v + 3), 0, 7, static_cast<uint8_t>(v + 4), 0, 1,
                               static_cast<uint8_t>(v + 5), 0, 0xE0, v, static_cast<uint8_t>(64 - i % 2), 0, 1, 64});
    });
    const Measured compiled = measure({"dense.mid", "-o", "dense.img"});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    EXPECT_GT(fs::file_size(folder_ / "dense.img"), 16000000u);
    EXPECT_LT(compiled.maxResidentKb, kBoundKb);
    const Measured decompiled = measure({"--decompile", "dense.img", "-o", "edit"});
    ASSERT_EQ(decompiled.status, 0) << decompiled.err;
    EXPECT_LT(decompiled.maxResidentKb, kBoundKb);
}

// Sung files too long for a player or for the singer's texts: 200,000
// syllables a beat each (a 3 MB file, 28 hours) took 190 MB before the
// player refused the compiled song; 1.2 M syllables a tick each in one
// phrase (16 MiB) took 0.9 GB and 5 s before the image limit did, and the
// same in phrases of eight (24 hours) 0.8 GB. All are now refused at a
// track and tick before the syllables are pronounced, and, as sung files
// are compiled from their bytes, in under 100 MB.
TEST_F(SongcMemory, SungFilesTooLongAreRefusedBeforeTheirSyllablesArePronounced) {
    writeDense(folder_ / "long.mid", {}, 200000, 15, [](size_t, std::vector<uint8_t>& out) {
        out.insert(out.end(), {0, 0xFF, 0x05, 3, 'l', 'a', ' ', 0, 0x90, 60, 100, 0x60, 0x80, 60, 0});
    });
    const Measured sungLong = measure({"long.mid", "--check"});
    EXPECT_EQ(sungLong.status, 1);
    EXPECT_NE(sungLong.err.find("long.mid: track 1, tick 19199904: the sung notes go on to here"), std::string::npos)
        << sungLong.err;
    EXPECT_NE(sungLong.err.find("so split the song"), std::string::npos) << sungLong.err;
    EXPECT_LT(sungLong.maxResidentKb, kBoundKb);
    EXPECT_LT(sungLong.taken.count(), kBoundSeconds);
    writeDense16(folder_ / "phrase.mid", {}, {0, 0xFF, 0x05, 2, 'l', 'a', 0, 0x90, 60, 100, 1, 0x80, 60, 0});
    const Measured phrase = measure({"phrase.mid", "--check"});
    EXPECT_EQ(phrase.status, 1);
    EXPECT_NE(phrase.err.find("phrase.mid: track 1, tick 2045: the phrase sung up to here has 2046 syllables"),
              std::string::npos) << phrase.err;
    EXPECT_LT(phrase.maxResidentKb, kBoundKb);
    EXPECT_LT(phrase.taken.count(), kBoundSeconds);
    // Eight syllables a tick apart, then a rest of a beat: 104 ticks each.
    std::vector<uint8_t> eight;
    for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {0, 0xFF, 0x05, 2, 'l', 'a', 0, 0x90, 60, 100, 1, 0x80, 60, 0});
    eight.insert(eight.end(), {0x60, 0xFF, 0x05, 0});
    writeDense16(folder_ / "phrases.mid", {}, eight);
    const size_t phrases = ((16u << 20) - 22 - 4) / eight.size();
    const Measured sungEights = measure({"phrases.mid", "--check"});
    EXPECT_EQ(sungEights.status, 1);
    EXPECT_NE(sungEights.err.find("phrases.mid: track 1, tick " + std::to_string((phrases - 1) * 104 + 7) +
                                  ": the sung notes go on to here"),
              std::string::npos)
        << sungEights.err;
    EXPECT_LT(sungEights.maxResidentKb, kBoundKb);
    EXPECT_LT(sungEights.taken.count(), kBoundSeconds);
}

// Sung files as dense as 16 MiB makes them are compiled from their bytes as
// other files are: the lyrics keep the sung notes and a plan of how the sung
// track changes, not the file's events, which took 24 bytes each and a
// string per lyric (3.36 M lyric events on one note took 290 MB). A million
// phrases of a syllable each, which the image limit refuses only once they
// are all placed, pronounced and timed, took 185 MB. Each file here is
// compiled, or refused at its track and tick, in under 100 MB and 1 s, whether
// it is checked or written.
TEST_F(SongcMemory, DenseSungFilesAreCompiledOrRefusedInBoundedMemory) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;  // the sung syllable and its note
        std::vector<uint8_t> unit;  // running status
        int status;
        // What stderr says, told from the number of units.
        std::function<std::string(size_t units)> told;
    };
    const std::vector<uint8_t> syllable = {0, 0xFF, 0x05, 2, 'l', 'a', 0, 0x90, 60, 100};
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A phrase of one syllable, `text`, on `notes` notes of a tick each (a
    // melisma from two on).
    auto phrase = [](const std::string& text, int notes) {
        std::vector<uint8_t> out = {0, 0xFF, 0x05, static_cast<uint8_t>(text.size())};
        out.insert(out.end(), text.begin(), text.end());
        for (int i = 0; i < notes; ++i) {
            const auto key = static_cast<uint8_t>(60 + 2 * i);
            out.insert(out.end(), {0, 0x90, key, 100, 1, 0x80, key, 0});
        }
        return out;
    };
    const auto imageFull = [](size_t) { return std::string("more than the 16777216 an image may hold"); };
    const Case kCases[] = {
        // Every lyric but the first finds no note; the first eight are told.
        {"lyrics.mid", {0, 0x90, 60, 100}, {0, 0xFF, 0x05, 1, 'a'}, 0,
         [](size_t n) {
             return "lyrics.mid: track 1, tick 0: " + std::to_string(n - 9) +
                    " more syllables up to here have no note left to be sung on";
         }},
        // A note a tick for 2 hours (at 240 beats per minute), all one
        // syllable's melisma: too long for the singer's texts, left out.
        {"melisma.mid", with({0, 0xFF, 0x51, 3, 0x03, 0xD0, 0x90}, syllable), {1, 60, 0, 0, 60, 100}, 0,
         [](size_t) { return "melisma.mid: track 1, tick 0: the singer's texts are full here"; }},
        // 5.6 M notes that never end, one a tick: 8 hours.
        {"held.mid", syllable, {1, 60, 100}, 1,
         [](size_t n) { return "held.mid: track 1, tick " + std::to_string(n) + ": the sung notes go on to here"; }},
        {"controllers.mid", with(syllable, {0, 0xB0, 7, 16}), {1, 7, 16}, 1, imageFull},
        // 1.1 M phrases, each a line ended with a line feed: all sung, as
        // they sing the same text, and more than an image holds.
        {"phrases.mid", {}, phrase("la\n", 1), 1, imageFull},
        // Lines begun with "/", each syllable held over two notes.
        {"lines.mid", {}, phrase("/la", 2), 1, imageFull},
        // Phrases apart by a rest of a beat, at the fastest tempo: 3 hours
        // hold them.
        {"rests.mid", {0, 0xFF, 0x51, 3, 0, 0, 1}, with(phrase("la", 1), {0x60, 0xFF, 0x01, 0}), 1, imageFull},
        // A word the singer cannot say on every note, a tick each: the
        // first eight are told, then how many more up to the last.
        {"unsayable.mid", {}, phrase("brrr\n", 1), 1,
         [](size_t n) {
             return "unsayable.mid: track 1, tick " + std::to_string(n - 1) + ": and " + std::to_string(n - 8) +
                    " more words up to here the singer cannot say";
         }},
        // Four different words in turn.
        {"words.mid", {}, with(with(phrase("la\n", 1), phrase("lo\n", 1)), with(phrase("me\n", 1), phrase("no\n", 1))),
         1, imageFull},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        writeDense16(folder_ / c.name, c.head, c.unit);
        const size_t units = ((16u << 20) - 22 - c.head.size() - 4) / c.unit.size();
        for (const char* output : {"--check", "-o"}) {
            SCOPED_TRACE(output);
            std::vector<std::string> arguments = {c.name, output};
            if (std::string(output) == "-o") arguments.push_back("out.img");
            const Measured m = measure(arguments);
            EXPECT_EQ(m.status, c.status) << m.err;
            EXPECT_NE(m.err.find(c.told(units)), std::string::npos) << m.err;
            EXPECT_LT(m.maxResidentKb, kBoundKb);
            EXPECT_LT(m.taken.count(), kBoundSeconds);
        }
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

// A decompile's bank.toml that cannot take its name after song.mid has taken
// its own (the preloaded rename fails it, or a signal comes just then): the
// new song.mid is taken back, so the folder holds the earlier files (or
// none, where there were none) and nothing else.
TEST_F(SongcTool, ADecompileWhoseBankCannotTakeItsNameLeavesBothFilesAsTheyWere) {
    write("song.mid", kSong);
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "song.mid -o song.img").status, 0);
    struct Case {
        const char* what;
        const char* environment;
        std::vector<std::pair<std::string, std::string>> earlier;  // file in the folder, its content
        int status;
    };
    const std::string fails = "MEADOWLIGHTS_RENAME_ONTO=bank.toml MEADOWLIGHTS_RENAME_FAILS=1";
    const std::string signal = "MEADOWLIGHTS_RENAME_ONTO=bank.toml";
    const Case kCases[] = {
        {"both files there", fails.c_str(), {{"bank.toml", "old bank"}, {"song.mid", "old midi"}}, 1},
        {"only song.mid there", fails.c_str(), {{"song.mid", "old midi"}}, 1},
        {"neither there", fails.c_str(), {}, 1},
        {"SIGTERM at the bank", signal.c_str(), {{"bank.toml", "old bank"}, {"song.mid", "old midi"}}, 143},
        {"SIGTERM at the bank, neither there", signal.c_str(), {}, 143},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path edit = folder_ / "edit";
        fs::remove_all(edit);
        fs::create_directory(edit);
        std::vector<std::string> expected;
        for (const auto& [name, content] : c.earlier) {
            write("edit/" + name, content);
            expected.push_back(name);
        }
        const ToolRun r = run(MEADOWLIGHTS_SONGC, "--decompile song.img -o edit",
                              std::string("env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                                  MEADOWLIGHTS_SIGNAL_AT_RENAME + " " + c.environment + " ");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("edit/bank.toml: Input/output error"), std::string::npos) << r.err;
        }
        for (const auto& [name, content] : c.earlier) EXPECT_EQ(readText(edit / name), content) << name;
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(edit)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
    // Without the preloaded failure the same decompile writes both.
    fs::remove_all(folder_ / "edit");
    ASSERT_EQ(run(MEADOWLIGHTS_SONGC, "--decompile song.img -o edit").status, 0);
    EXPECT_TRUE(fs::is_regular_file(folder_ / "edit" / "song.mid"));
    EXPECT_TRUE(fs::is_regular_file(folder_ / "edit" / "bank.toml"));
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
