// Every step of an export's commit made to fail in turn: the last write, the
// sync, giving the new file the old one's mode, naming an unnamed temporary
// and the rename. Each failure must be reported with what failed and why,
// leave the earlier file as it was and leave nothing beside it. The system
// calls are wrapped in this program: a wrapper fails once when armed and
// otherwise passes the call on.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix_output_file.h"
#include "player/output_file.h"
#include "player/song_player.h"
#include "support/export_folder.h"
#include "support/file_bytes.h"
#include "support/test_songs.h"

namespace {

enum class Step { None, Write, Sync, Mode, Link, Rename };
Step armed = Step::None;
int armedErrno = 0;
int failures = 0;

// Fails the armed step once, for descriptors other than the standard ones.
bool failHere(Step step, int fd) {
    if (armed != step || (fd >= 0 && fd <= 2)) return false;
    armed = Step::None;
    ++failures;
    errno = armedErrno;
    return true;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (failHere(Step::Write, fd)) return -1;
    return real(fd, bytes, size);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (failHere(Step::Sync, fd)) return -1;
    return real(fd);
}

int fchmod(int fd, mode_t mode) {
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    if (failHere(Step::Mode, fd)) return -1;
    return real(fd, mode);
}

int linkat(int from, const char* a, int to, const char* b, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (failHere(Step::Link, -1)) return -1;
    return real(from, a, to, b, flags);
}

int renameat(int from, const char* a, int to, const char* b) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    if (failHere(Step::Rename, -1)) return -1;
    return real(from, a, to, b);
}

}  // extern "C"

namespace ml {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using test::modeOf;
using test::namesIn;
using test::Opener;

std::vector<uint8_t> shortSongImage() {
    SongData song = test::emptySong();
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    song.channels[0].notes = {{0, 60, 100}, {48, 60, 0}};
    return test::imageOf(song);
}

class OutputCommitTest : public test::ExportFolderTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(makeFolderAndPlayer("output-commit", shortSongImage()));
        player_->outputOpener = GetParam().open;
        armed = Step::None;
        failures = 0;
    }
    void TearDown() override {
        armed = Step::None;
        ExportFolderTest::TearDown();
    }
    void writeEarlier(const fs::path& path, mode_t mode) {
        std::ofstream(path, std::ios::binary) << std::string(3000, 'e');
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Posix, OutputCommitTest,
                         testing::Values(Opener{"Named", test::openNamedTemporary},
                                         Opener{"Unnamed", test::openUnnamedTemporary}),
                         [](const testing::TestParamInfo<Opener>& info) { return std::string(info.param.name); });

TEST_P(OutputCommitTest, EveryStepThatFailsKeepsTheEarlierFile) {
    struct Case { Step step; int code; const char* message; bool unnamedOnly; };
    const Case kCases[] = {
        {Step::Write, ENOSPC, "cannot write ", false},
        {Step::Sync, EIO, "cannot write ", false},
        {Step::Mode, EPERM, "cannot give ", false},
        {Step::Link, EMLINK, "", true},
        {Step::Rename, EXDEV, "cannot rename ", false},
    };
    const bool unnamed = std::string(GetParam().name) == "Unnamed";
    const fs::path out = dir_ / "song.wav";
    for (const Case& c : kCases) {
        if (c.unnamedOnly && !unnamed) continue;
        SCOPED_TRACE(static_cast<int>(c.step));
        writeEarlier(out, 0640);
        const Bytes earlier = test::fileBytes(out);
        failures = 0;
        armed = c.step;
        armedErrno = c.code;
        std::string error;
        const bool written = player_->renderToWave(out.c_str(), nullptr, nullptr, &error);
        const bool fired = failures == 1;
        armed = Step::None;
        if (c.step == Step::Link && !fired) continue;  // this file system names it another way
        ASSERT_TRUE(fired) << "the step was never taken";
        EXPECT_FALSE(written);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(c.code)), std::string::npos) << error;
        EXPECT_EQ(test::fileBytes(out), earlier);
        EXPECT_EQ(modeOf(out) & 07777, 0640u);
        EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"song.wav"});
    }
    // And with nothing armed the same export goes through.
    ASSERT_TRUE(player_->renderToWave(out.c_str(), nullptr));
    EXPECT_NE(test::fileBytes(out).size(), 3000u);
}

// A replaced file keeps its whole mode, the setuid, setgid and sticky bits
// included, each on its own and all together.
TEST_P(OutputCommitTest, ReplacedFilesKeepTheirSpecialModeBits) {
    if (geteuid() != 0) GTEST_SKIP() << "setting setgid on a file of another group needs root";
    const fs::path out = dir_ / "song.wav";
    for (mode_t mode : {04755, 02750, 01644, 07777, 04000, 06600}) {
        SCOPED_TRACE(mode);
        writeEarlier(out, mode);
        ASSERT_EQ(modeOf(out) & 07777, mode);
        ASSERT_TRUE(player_->renderToWave(out.c_str(), nullptr));
        EXPECT_EQ(modeOf(out) & 07777, mode);
    }
}

}  // namespace
}  // namespace ml
