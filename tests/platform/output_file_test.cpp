// The export's outputs as the programs use them: the POSIX layer (with and
// without unnamed temporaries) and the portable one, through real exports.
// Special files are made only on a private tmpfs in a private mount
// namespace, never on the machine's own /dev.

#include "platform/posix_output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "player/output_file.h"
#include "player/song_player.h"
#include "support/export_folder.h"
#include "support/file_bytes.h"
#include "support/memory_output.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::modeOf;
using test::namesIn;
using test::Opener;
using test::openNamedTemporary;

const Opener kOpeners[] = {
    {"PosixUnnamed", test::openUnnamedTemporary},
    {"PosixNamed", test::openNamedTemporary},
    {"Portable", openPortableOutputFile},
};
const Opener kPosixOpeners[] = {kOpeners[0], kOpeners[1]};

// Two notes a beat apart: 22050 frames, a file of 88244 bytes.
std::vector<uint8_t> beatSongImage() {
    SongData song = test::emptySong();
    // A beat of 500000 us is 22050 frames at 44100 Hz; at 4 bytes a frame that makes 88200 bytes,
    // and the 44-byte header brings the file to 88244.
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    song.channels[0].notes = {{0, 60, 1}, {96, 60, 0}};
    return test::imageOf(song);
}
constexpr size_t kBeatSongFileSize = 88244;

void writeFile(const fs::path& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class OutputFileTest : public test::ExportFolderTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(makeFolderAndPlayer("output-file", beatSongImage()));
        player_->outputOpener = test::memoryOutput;
        ASSERT_TRUE(player_->renderToWave("reference", nullptr));
        reference_ = test::memoryOutputBytes();
        ASSERT_EQ(reference_.size(), kBeatSongFileSize);
        player_->outputOpener = GetParam().open;
    }

    bool exportTo(const fs::path& target, std::string* error = nullptr) {
        return player_->renderToWave(target.c_str(), nullptr, nullptr, error);
    }

    Bytes reference_;
};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFileTest, testing::ValuesIn(kOpeners),
                         [](const testing::TestParamInfo<Opener>& info) { return info.param.name; });

TEST_P(OutputFileTest, NewAndExistingFilesKeepTheirModes) {
    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_TRUE(exportTo(dir_ / "new.wav"));
    EXPECT_EQ(test::fileBytes(dir_ / "new.wav"), reference_);
    EXPECT_EQ(modeOf(dir_ / "new.wav") & 0777, 0666 & ~mask);

    // Modes an existing file must keep. Under a mask of 022 none of them equals the 0644 of a new
    // file, so a replacement that forgot the old mode would show.
    for (mode_t mode : {0600, 0640, 0604}) {
        SCOPED_TRACE(mode);
        writeFile(dir_ / "old.wav", Bytes(5000, 0x11));
        ASSERT_EQ(chmod((dir_ / "old.wav").c_str(), mode), 0);
        ASSERT_TRUE(exportTo(dir_ / "old.wav"));
        EXPECT_EQ(test::fileBytes(dir_ / "old.wav"), reference_);
        EXPECT_EQ(modeOf(dir_ / "old.wav") & 07777, mode);
    }
    // An exact listing also proves that no temporary was left behind.
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"new.wav", "old.wav"}));
}

TEST_P(OutputFileTest, SymbolicLinksAreFollowed) {
    fs::create_directory(dir_ / "music");
    fs::create_directory(dir_ / "links");
    writeFile(dir_ / "music" / "song.wav", Bytes(100, 1));
    chmod((dir_ / "music" / "song.wav").c_str(), 0640);
    fs::create_symlink("../music/song.wav", dir_ / "links" / "song.wav");   // relative, to a file
    fs::create_symlink("song.wav", dir_ / "links" / "again.wav");           // a link to that link
    fs::create_symlink("../music/later.wav", dir_ / "links" / "later.wav"); // to a name not yet taken

    // again.wav leads to song.wav beside it and from there to ../music/song.wav, each step read
    // relative to the folder of the link. Only the file at the end may change; replacing a link
    // would leave the one in the music folder stale.
    ASSERT_TRUE(exportTo(dir_ / "links" / "again.wav"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "again.wav"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "song.wav"));
    EXPECT_EQ(test::fileBytes(dir_ / "music" / "song.wav"), reference_);
    EXPECT_EQ(modeOf(dir_ / "music" / "song.wav") & 0777, 0640u);

    // A link to a missing name counts as a request to create that name, in the music folder and
    // not beside the link.
    ASSERT_TRUE(exportTo(dir_ / "links" / "later.wav"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "later.wav"));
    EXPECT_EQ(test::fileBytes(dir_ / "music" / "later.wav"), reference_);
    EXPECT_EQ(namesIn(dir_ / "music"), (std::vector<std::string>{"later.wav", "song.wav"}));
    EXPECT_EQ(namesIn(dir_ / "links"), (std::vector<std::string>{"again.wav", "later.wav", "song.wav"}));

    // A link to itself cannot be resolved; the export has to end with the system's ELOOP message
    // rather than follow it forever or replace it.
    fs::create_symlink("loop.wav", dir_ / "loop.wav");
    std::string error;
    EXPECT_FALSE(exportTo(dir_ / "loop.wav", &error));
    EXPECT_NE(error.find("levels of symbolic links"), std::string::npos) << error;
}

// A pipe reached by name, as `-o /dev/stdout | ...` does: the kernel's
// links end at a pipe that has no name of its own to follow.
// The portable layer serves systems without such links: the POSIX layers only.
class PosixOutputFileTest : public OutputFileTest {};
INSTANTIATE_TEST_SUITE_P(Outputs, PosixOutputFileTest, testing::ValuesIn(kPosixOpeners),
                         [](const testing::TestParamInfo<Opener>& info) { return info.param.name; });

TEST_P(PosixOutputFileTest, APipeReachedThroughTheKernelsLinksIsWrittenStraight) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string byNumber = "/proc/self/fd/" + std::to_string(ends[1]);
    fs::create_symlink("/dev/fd/" + std::to_string(ends[1]), dir_ / "stdout");  // as /dev/stdout is
    for (const std::string& name : {byNumber, (dir_ / "stdout").string()}) {
        SCOPED_TRACE(name);
        Bytes received;
        std::thread reader([&]() {
            uint8_t buffer[4096];
            while (received.size() < reference_.size()) {
                const ssize_t n = read(ends[0], buffer, sizeof buffer);
                if (n <= 0) break;
                received.insert(received.end(), buffer, buffer + n);
            }
        });
        std::string error;
        const bool written = exportTo(name, &error);
        EXPECT_TRUE(written) << error;
        // A failed export wrote nothing: fill the pipe so the reader ends.
        if (!written) {
            EXPECT_EQ(write(ends[1], Bytes(reference_.size()).data(), reference_.size()),
                      static_cast<ssize_t>(reference_.size()));
        }
        reader.join();
        EXPECT_EQ(received, reference_);
    }
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"stdout"}));
    close(ends[0]);
    close(ends[1]);
}

// Names of 255 bytes, the usual limit, in one-byte and in two-byte characters.
TEST_P(OutputFileTest, LongestNamesCanBeWritten) {
    // Two bytes at a time stop at 250, since 252 would pass 251; with the 5 bytes of a.wav the
    // name has 255. The other name is 251 + 4.
    std::string twoByte;
    while (twoByte.size() + 2 <= 251) twoByte += "\xc3\xa9";  // é
    for (const std::string& name : {std::string(251, 'a') + ".wav", twoByte + "a.wav"}) {
        SCOPED_TRACE(name.size());
        ASSERT_EQ(name.size(), 255u);
        std::string error;
        // The first export creates the file and the second replaces it. A temporary whose name
        // merely extended the target's would be too long here.
        ASSERT_TRUE(exportTo(dir_ / name, &error)) << error;
        ASSERT_TRUE(exportTo(dir_ / name, &error)) << error;  // over the file, through a temporary
        EXPECT_EQ(test::fileBytes(dir_ / name), reference_);
        EXPECT_EQ(namesIn(dir_), std::vector<std::string>{name});
        fs::remove(dir_ / name);
    }
}

TEST_P(OutputFileTest, FolderTargetsAreRefused) {
    fs::create_directory(dir_ / "folder");
    writeFile(dir_ / "folder" / "inside", Bytes{1, 2, 3});
    std::string error;
    EXPECT_FALSE(exportTo(dir_ / "folder", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_EQ(namesIn(dir_ / "folder"), std::vector<std::string>{"inside"});
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"folder"});
}

// Forwards to the opener under test and notes which of its calls failed.
struct Spy {
    // Static because an opener receives no object to keep state in. The counts are not reset; the
    // spy is used in a forked child, where they start at 0 and from which they never reach the
    // parent.
    static inline OutputFileOpener inner = nullptr;
    static inline int failedWrites = 0;
    static inline int failedCommits = 0;

    class File final : public OutputFile {
    public:
        explicit File(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
        bool write(const void* bytes, size_t size, std::string& error) override {
            const bool ok = file_->write(bytes, size, error);
            failedWrites += ok ? 0 : 1;
            return ok;
        }
        bool commit(std::string& error) override {
            const bool ok = file_->commit(error);
            failedCommits += ok ? 0 : 1;
            return ok;
        }

    private:
        std::unique_ptr<OutputFile> file_;
    };

    static std::unique_ptr<OutputFile> open(const char* name, std::string& error) {
        auto file = inner(name, error);
        return file ? std::make_unique<File>(std::move(file)) : nullptr;
    }
};

// A file-size limit one byte short of the file: every write the export makes
// is taken into a buffer and succeeds; only the final flush, at commit,
// fails. The export must fail and leave the earlier file alone. In a child
// process, since the limit and the ignored SIGXFSZ are the whole process's.
TEST_P(OutputFileTest, FailureOfTheFinalFlushKeepsTheEarlierFile) {
    const fs::path out = dir_ / "song.wav";
    const Bytes earlier(3000, 0x77);
    writeFile(out, earlier);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process at the limit; ignored, the write returns EFBIG
        // instead, which is the failure under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = kBeatSongFileSize - 1;
        setrlimit(RLIMIT_FSIZE, &limit);
        Spy::inner = GetParam().open;
        player_->outputOpener = Spy::open;
        std::string error;
        const bool written = exportTo(out, &error);
        // The child's report has a fixed order: outcome, failed writes, failed commits, message.
        // Test assertions made in the child would not reach the parent's results, hence the pipe.
        const std::string line = std::string(written ? "written" : "failed") + " " +
                                 std::to_string(Spy::failedWrites) + " " + std::to_string(Spy::failedCommits) +
                                 " " + error;
        (void)!write(report[1], line.data(), line.size());
        // _exit skips destructors, exit handlers and inherited stdio buffers, so the child neither
        // tears down the shared folder nor prints the parent's pending output twice.
        _exit(0);
    }
    // While the parent held its own write end open, the read loop below would never see the end of
    // the data.
    close(report[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;

    // The 11 characters "failed 0 1 " say that the export failed with no write refused and one
    // commit refused.
    EXPECT_EQ(line.substr(0, 11), "failed 0 1 ") << "export result, failed writes, failed commits: " << line;
    EXPECT_NE(line.find("File too large"), std::string::npos) << line;
    EXPECT_EQ(test::fileBytes(out), earlier);
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"song.wav"});
}

// What `body` found wrong, run in a child with its own mount namespace and a
// fresh tmpfs on each of `mounts`. Empty when all was well; "unavailable: ..."
// when the namespace could not be made.
std::string inPrivateMounts(const std::vector<fs::path>& mounts, const std::function<std::string()>& body) {
    int report[2];
    if (pipe(report) != 0) return "unavailable: no pipe";
    const pid_t child = fork();
    if (child < 0) return "unavailable: no fork";
    if (child == 0) {
        close(report[0]);
        std::string result;
        // A new namespace starts as a copy whose mounts may still pass changes to the original.
        // Making them all private first keeps the tmpfs mounts below from appearing on the
        // machine. Both steps need privileges.
        if (unshare(CLONE_NEWNS) != 0) {
            result = std::string("unavailable: cannot make a mount namespace: ") + std::strerror(errno);
        } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = std::string("unavailable: cannot make the mounts private: ") + std::strerror(errno);
        } else {
            for (const fs::path& at : mounts) {
                if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0 && result.empty()) {
                    result = std::string("unavailable: cannot mount a tmpfs: ") + std::strerror(errno);
                }
            }
            if (result.empty()) result = body();
        }
        (void)!write(report[1], result.data(), result.size());
        // The namespace and its mounts go away with the child, so nothing has to be unmounted.
        _exit(0);
    }
    close(report[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A crash in the body could leave an empty result, which would read as success without this
    // addition.
    if (!WIFEXITED(status)) result += " (the child did not finish)";
    return result;
}

// Notes a failed condition in the enclosing function's string `problems` and goes on, so one run
// can report several. `what` must be a string literal, as it is joined with "; " at compile time.
#define CHECK_IN_CHILD(condition, what)               \
    do {                                              \
        if (!(condition)) problems += what "; ";      \
    } while (0)

// A device, a FIFO, and a link to a file on another file system (where a
// temporary beside the link could not be renamed onto the file).
TEST_P(OutputFileTest, SpecialFilesAreWrittenStraightAndNeverReplaced) {
    const fs::path a = dir_ / "a";
    const fs::path b = dir_ / "b";
    fs::create_directory(a);
    fs::create_directory(b);
    const std::string problems = inPrivateMounts({a, b}, [&]() {
        std::string problems;
        // The Linux numbers of /dev/full, where writes fail for lack of space, and /dev/null,
        // which accepts and discards them.
        const dev_t fullDevice = makedev(1, 7);
        const dev_t nullDevice = makedev(1, 3);
        if (mknod((a / "full").c_str(), S_IFCHR | 0666, fullDevice) != 0 ||
            mknod((a / "null").c_str(), S_IFCHR | 0666, nullDevice) != 0 || mkfifo((a / "fifo").c_str(), 0644) != 0) {
            return std::string("unavailable: cannot make device nodes: ") + std::strerror(errno);
        }
        auto isDevice = [](const fs::path& p, dev_t device) {
            struct stat st {};
            return lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
        };

        std::string error;
        CHECK_IN_CHILD(!exportTo(a / "full", &error), "the export to a full device succeeded");
        CHECK_IN_CHILD(error.find("No space left on device") != std::string::npos, "full device: wrong message");
        CHECK_IN_CHILD(isDevice(a / "full", fullDevice), "the full device was replaced");
        fs::create_symlink(a / "full", b / "tofull");
        CHECK_IN_CHILD(!exportTo(b / "tofull"), "the export through a link to a full device succeeded");
        CHECK_IN_CHILD(isDevice(a / "full", fullDevice) && fs::is_symlink(b / "tofull"), "link or device replaced");

        CHECK_IN_CHILD(exportTo(a / "null", &error), "the export to a null device failed");
        CHECK_IN_CHILD(isDevice(a / "null", nullDevice), "the null device was replaced");

        Bytes received;
        // Reads until the writer closes, or gives up after 5 s without data
        // (when the export went elsewhere).
        std::thread reader([&]() {
            // O_NONBLOCK lets the open return before there is a writer; poll then does the
            // waiting. Once the writer has closed, read gives 0 and the loop ends.
            const int fd = open((a / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
            uint8_t buffer[4096];
            pollfd wait{fd, POLLIN, 0};
            while (poll(&wait, 1, 5000) > 0) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                received.insert(received.end(), buffer, buffer + n);
            }
            close(fd);
        });
        CHECK_IN_CHILD(exportTo(a / "fifo", &error), "the export to a FIFO failed");
        reader.join();
        CHECK_IN_CHILD(received == reference_, "the FIFO's reader got other bytes than the file holds");
        CHECK_IN_CHILD(S_ISFIFO(modeOf(a / "fifo")), "the FIFO was replaced");

        writeFile(b / "song.wav", Bytes(10, 1));
        // a and b are separate tmpfs mounts, so rename cannot move a file from one to the other.
        fs::create_symlink(b / "song.wav", a / "link.wav");
        CHECK_IN_CHILD(exportTo(a / "link.wav", &error), "the export through a link to another file system failed");
        CHECK_IN_CHILD(fs::is_symlink(a / "link.wav"), "the link was replaced");
        CHECK_IN_CHILD(test::fileBytes(b / "song.wav") == reference_, "the linked file was not written");
        CHECK_IN_CHILD(namesIn(a) == (std::vector<std::string>{"fifo", "full", "link.wav", "null"}), "stray files in a");
        CHECK_IN_CHILD(namesIn(b) == (std::vector<std::string>{"song.wav", "tofull"}), "stray files in b");
        return problems;
    });
    // rfind from position 0 tests for a prefix. A missing privilege skips the test on a
    // developer's machine but fails it where CI is "true", so it cannot go unrun there unnoticed.
    if (problems.rfind("unavailable", 0) == 0) {
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << problems;
        GTEST_SKIP() << problems << " (needs root)";
    }
    EXPECT_EQ(problems, "");
}

// Outputs committed together (a decompile's MIDI file and bank): when the
// second cannot take its name (its target became a folder after it was
// opened), the first is put back as it was, or removed where there was none;
// when both can, both appear and nothing of the earlier files stays beside
// them. The POSIX layer keeps the earlier file by swapping it out in one step
// or, where a file system cannot, by a second link.
TEST(OutputsCommittedTogether, AppearBothOrNeither) {
    const auto byLink = [](const char* name, std::string& error) {
        PosixOutputOptions options;
        options.exchange = false;
        return openPosixOutputFile(name, error, options);
    };
    const Opener openers[] = {kOpeners[0], kOpeners[1], {"PosixByLink", byLink}, kOpeners[2]};
    const auto text = [](const fs::path& path) {
        const Bytes bytes = test::fileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    };
    for (const Opener& opener : openers) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(opener.name) + (earlier ? ", over an earlier song.mid" : ", new"));
            std::string pattern = testing::TempDir() + "output-together-XXXXXX";
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            const fs::path dir = pattern;
            if (earlier) writeFile(dir / "song.mid", Bytes(3, 'o'));
            const auto commit = [&](std::string& error) {
                std::unique_ptr<OutputFile> song = opener.open((dir / "song.mid").c_str(), error);
                std::unique_ptr<OutputFile> bank = opener.open((dir / "bank.toml").c_str(), error);
                if (song == nullptr || bank == nullptr) return false;
                EXPECT_TRUE(song->write("new midi", 8, error) && bank->write("new bank", 8, error)) << error;
                if (!fs::exists(dir / "bank.toml")) {
                    fs::create_directory(dir / "bank.toml");
                    writeFile(dir / "bank.toml" / "in the way", Bytes(1, 1));
                }
                return commitTogether({song.get(), bank.get()}, error);
            };
            std::string error;
            EXPECT_FALSE(commit(error));
            EXPECT_NE(error.find("bank.toml"), std::string::npos) << error;
            EXPECT_EQ(namesIn(dir), earlier ? (std::vector<std::string>{"bank.toml", "song.mid"})
                                            : std::vector<std::string>{"bank.toml"});
            if (earlier) {
                EXPECT_EQ(text(dir / "song.mid"), "ooo");
            }

            fs::remove_all(dir / "bank.toml");
            writeFile(dir / "bank.toml", Bytes(3, 'b'));
            EXPECT_TRUE(commit(error)) << error;
            EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"bank.toml", "song.mid"}));
            EXPECT_EQ(text(dir / "song.mid"), "new midi");
            EXPECT_EQ(text(dir / "bank.toml"), "new bank");
            fs::remove_all(dir);
        }
    }
}

// A named temporary, as where the file system has no unnamed files, removed
// when a terminating signal ends the program; an ignored signal stays ignored.
TEST(PosixOutputSignals, NamedTemporaryIsRemovedWhenASignalEndsTheProgram) {
    struct Case {
        int signal;
        bool ignored;  // the program ignores it, as under nohup
        int status;    // exit status after a terminating signal
    };
    // The statuses are 128 plus the signal number: 2 gives 130, 15 gives 143 and 1 gives 129. The
    // last case sends an ignored SIGHUP first and is then ended by SIGTERM, hence 143.
    const Case kCases[] = {{SIGINT, false, 130}, {SIGTERM, false, 143}, {SIGHUP, false, 129}, {SIGHUP, true, 143}};
    std::string pattern = testing::TempDir() + "output-signal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path out = dir / "song.wav";
    writeFile(out, Bytes(1000, 0x33));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.signal);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ignored signals are inherited over fork and exec, so a test run under nohup would
            // otherwise bring its own ignored SIGHUP. The dispositions are in place before the
            // file is opened, as they would be in a program.
            for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
            if (c.ignored) signal(c.signal, SIG_IGN);
            std::string error;
            auto file = openNamedTemporary(out.c_str(), error);
            const Bytes bytes(200000, 0x44);
            // On failure the child leaves without sending its byte, and the parent's read gives 0
            // instead of waiting forever.
            if (!file || !file->write(bytes.data(), bytes.size(), error)) _exit(3);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char r = 0;
        // The byte is sent after the write, so the temporary exists before the folder is listed
        // and the signal sent.
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
        ASSERT_EQ(namesIn(dir).size(), 2u) << "the temporary should be there while the export runs";
        kill(child, c.signal);
        if (c.ignored) {
            // WNOHANG returns 0 while the child still runs. The pause gives a wrongly handled
            // signal time to end it; after that SIGTERM does.
            std::this_thread::sleep_for(200ms);
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "an ignored signal ended the export";
            EXPECT_EQ(namesIn(dir).size(), 2u);
            kill(child, SIGTERM);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Requires a normal exit with the status from the table; a child killed outright by the
        // signal would have had no chance to remove its file.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"song.wav"});
        EXPECT_EQ(test::fileBytes(out), Bytes(1000, 0x33));
    }
    fs::remove_all(dir);
}

// Leftovers of killed exports to the same target are removed; anything that
// is not certainly one stays.
TEST(PosixOutputLeftovers, OnlyCertainLeftoversAreRemoved) {
    // The start of a WAVE file whose RIFF size is still 0; the row with other bytes must stay.
    const Bytes wave{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    for (const Opener& opener : kPosixOpeners) {
        SCOPED_TRACE(opener.name);
        std::string pattern = testing::TempDir() + "output-leftovers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const fs::path dir = pattern;
        struct Case {
            const char* name;
            Bytes bytes;
            bool removed;
        };
        // The first row is a certain leftover: a dot, the target's name, six characters and .part,
        // holding a WAVE start, with one name and no lock. Later rows each miss something, for
        // example abc1234 with its seven characters.
        const Case kCases[] = {
            {".song.wav.abc123.part", wave, true},
            {".song.wav.held00.part", wave, false},   // a running export holds it
            {".song.wav.linked.part", wave, false},   // has a second name
            {".song.wav.nobody.part", wave, false},   // another user's
            {".song.wav.notwav.part", Bytes{'n', 'o', 't', 'e', 's', ' ', 'o', 'n', ' ', 'a', ' ', 's'}, false},
            {".song.wav.abc1234.part", wave, false},  // not our pattern
            {".other.wav.abc123.part", wave, false},  // another target's
            {"song.wav.part", wave, false},
        };
        for (const Case& c : kCases) writeFile(dir / c.name, c.bytes);
        fs::create_hard_link(dir / ".song.wav.linked.part", dir / "second-name");
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / ".song.wav.nobody.part").c_str(), 65534, 65534), 0);
        }
        // flock belongs to the open file description, so the lock also stands against a second
        // open of the file in this same process. It has to be held until the export is over.
        const int held = open((dir / ".song.wav.held00.part").c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);

        const Bytes image = beatSongImage();
        auto player = test::openPlayer(image);
        player->outputOpener = opener.open;
        std::string error;
        ASSERT_TRUE(player->renderToWave((dir / "song.wav").c_str(), nullptr, nullptr, &error)) << error;
        close(held);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
        }
        EXPECT_EQ(fs::file_size(dir / "song.wav"), kBeatSongFileSize);
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace ml
