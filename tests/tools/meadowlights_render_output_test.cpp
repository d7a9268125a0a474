// meadowlights-render's output as a user meets it: standard output, devices,
// and signals during an export, with the real program in real processes.
// Device nodes are made only on a private tmpfs in a private mount
// namespace; the machine's own /dev/full is used only as standard output,
// where the program never sees its name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/test_songs.h"

#ifndef MEADOWLIGHTS_RENDER
#error "MEADOWLIGHTS_RENDER must name the program"
#endif

namespace ml {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string readText(const fs::path& path) {
    const Bytes bytes = test::fileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RenderOutput : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "render-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `command` with "$RENDER" naming the program; its exit status.
    int shell(const std::string& command) {
        // SONG: a ten-second song, so that each export is short even in a
        // sanitizer build (the embedded song lasts almost four minutes).
        const std::string line = "export RENDER=" + quoted(MEADOWLIGHTS_RENDER) + " SONG=" + quoted(MEADOWLIGHTS_SHORT_SONG) +
                                 "; cd " + quoted(dir_) + " && " + command;
        const int status = std::system(("sh -c " + quoted(line)).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(RenderOutput, DashWritesTheFileToStandardOutputAndNothingElse) {
    ASSERT_EQ(shell("\"$RENDER\" \"$SONG\" --seed 5 -o file.wav > summary.txt 2> file.err"), 0) << readText(dir_ / "file.err");
    ASSERT_EQ(shell("\"$RENDER\" \"$SONG\" --seed 5 -o - 2> piped.err | cat > piped.wav"), 0) << readText(dir_ / "piped.err");
    ASSERT_EQ(shell("\"$RENDER\" \"$SONG\" --seed 5 --out - > redirected.wav 2> redirected.err"), 0);
    const Bytes file = test::fileBytes(dir_ / "file.wav");
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(test::fileBytes(dir_ / "piped.wav"), file);
    EXPECT_EQ(test::fileBytes(dir_ / "redirected.wav"), file);
    // The summary goes to stderr whatever the output, so stdout carries only data.
    EXPECT_EQ(readText(dir_ / "summary.txt"), "");
    EXPECT_NE(readText(dir_ / "file.err").find("file.wav: song"), std::string::npos);
    EXPECT_NE(readText(dir_ / "piped.err").find("standard output: song"), std::string::npos);

    // A terminal gets no binary data.
    EXPECT_EQ(shell("script -qec '\"$RENDER\" \"$SONG\" -o -' /dev/null > terminal.txt 2>&1"), 1);
    EXPECT_NE(readText(dir_ / "terminal.txt").find("standard output is a terminal"), std::string::npos)
        << readText(dir_ / "terminal.txt");

    // The machine's /dev/full as standard output: every write error counts.
    EXPECT_EQ(shell("\"$RENDER\" \"$SONG\" -o - > /dev/full 2> full.err"), 1);
    EXPECT_NE(readText(dir_ / "full.err").find("meadowlights-render: export failed: cannot write standard output: "
                                               "No space left on device"),
              std::string::npos)
        << readText(dir_ / "full.err");
}

// The fault first seen: as root, --out naming a full device replaced the
// node with a WAV file and reported success.
TEST_F(RenderOutput, DeviceTargetsAreWrittenStraight) {
    fs::create_directory(dir_ / "mnt");
    const int status = shell(
        "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs mnt && mknod mnt/full c 1 7 && "
        "mknod mnt/null c 1 3 && ln -s full mnt/link || exit 77; "
        "\"$RENDER\" \"$SONG\" -o mnt/full 2> full.err; echo $? > full.status; "
        "\"$RENDER\" \"$SONG\" -o mnt/link 2> link.err; echo $? > link.status; "
        "\"$RENDER\" \"$SONG\" -o mnt/null > /dev/null 2> null.err; echo $? > null.status; "
        "stat -c \"%n %F %t,%T\" mnt/full mnt/null > nodes.txt; stat -c \"%n %F\" mnt/link >> nodes.txt; "
        "ls -A mnt > names.txt' 2> unshare.err");
    if (status != 0) {
        const std::string why = "cannot make device nodes in a private mount namespace: " + readText(dir_ / "unshare.err");
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why;
        GTEST_SKIP() << why << " (needs root)";
    }
    EXPECT_EQ(readText(dir_ / "full.status"), "1\n");
    EXPECT_NE(readText(dir_ / "full.err").find("No space left on device"), std::string::npos)
        << readText(dir_ / "full.err");
    EXPECT_EQ(readText(dir_ / "link.status"), "1\n");
    EXPECT_EQ(readText(dir_ / "null.status"), "0\n") << readText(dir_ / "null.err");
    EXPECT_EQ(readText(dir_ / "nodes.txt"),
              "mnt/full character special file 1,7\nmnt/null character special file 1,3\nmnt/link symbolic link\n");
    EXPECT_EQ(readText(dir_ / "names.txt"), "full\nlink\nnull\n");
}

// A song of ten minutes (about two seconds of export) is interrupted while
// its file is open: the program ends with the usual status, the earlier
// file is as it was, and nothing else is left in the folder.
TEST_F(RenderOutput, SignalsDuringTheExportLeaveNothingBehind) {
    SongData song = test::emptySong();
    song.globalEvents = {{0, 500000, 4, 4, 8}};  // 96 ticks a beat, two beats a second
    song.channels[0].notes = {{0, 60, 1}, {10 * 60 * 2 * 96, 60, 0}};
    song.endTick = 10 * 60 * 2 * 96 + 96;
    const Bytes image = test::imageOf(song);
    std::ofstream(dir_ / "long.song", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const Bytes earlier(5000, 0x5A);
    std::ofstream(dir_ / "out.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size()));

    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        SCOPED_TRACE(c.signal);
        const std::string song = (dir_ / "long.song").string();
        const std::string out = (dir_ / "out.wav").string();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
            execl(MEADOWLIGHTS_RENDER, MEADOWLIGHTS_RENDER, "--song", song.c_str(), "-o", out.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the program holds a file in the folder: the export runs.
        bool writing = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!writing && std::chrono::steady_clock::now() < deadline) {
            std::error_code code;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", code)) {
                const std::string target = fs::read_symlink(fd.path(), code).string();
                if (!code && target.rfind(dir_.string() + "/", 0) == 0 && target.find("long.song") == std::string::npos) {
                    writing = true;
                }
            }
            if (!writing) std::this_thread::sleep_for(1ms);
        }
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(writing) << "the export never opened its file";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(test::fileBytes(dir_ / "out.wav"), earlier);
        EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"long.song", "out.wav"}));
    }
}

}  // namespace
}  // namespace ml
