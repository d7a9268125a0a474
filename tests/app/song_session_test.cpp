// The window's commands on the real player and stream, with the headless
// window and an in-memory sound device whose play cursor the test moves.

#include "app/song_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/front_end.h"
#include "app/player_program.h"
#include "audio/memory_sound_device.h"
#include "support/file_bytes.h"
#include "support/headless_window.h"
#include "support/test_songs.h"

namespace ml {
namespace {

namespace fs = std::filesystem;

// About half a second of notes on channel 0.
std::vector<uint8_t> shortSong() {
    SongData song = test::emptySong();
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    for (uint32_t i = 0; i < 4; ++i) {
        song.channels[0].notes.push_back({i * 12, static_cast<uint8_t>(60 + i), 100});
        song.channels[0].notes.push_back({i * 12 + 10, static_cast<uint8_t>(60 + i), 0});
    }
    return test::imageOf(song);
}

struct SongSessionTest : ::testing::Test {
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();
    AudioStream stream;
    SongSession session{*player, stream};
    test::HeadlessWindow window;
    FrontEnd frontEnd{&session, &window, false, false};
    std::shared_ptr<MemorySoundDevice> device = std::make_shared<MemorySoundDevice>();
    std::vector<uint8_t> image = shortSong();
    fs::path folder;
    fs::path previous;

    void SetUp() override {
        folder = fs::temp_directory_path() / ("meadowlights-session-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        previous = fs::current_path();
        fs::current_path(folder);
    }
    void TearDown() override {
        stream.close();
        fs::current_path(previous);
        fs::remove_all(folder);
    }

    // Lets the device play `laps` half rings and the stream refill them.
    void playFor(int halfRings) {
        for (int i = 0; i < halfRings; ++i) {
            device->advance(kRingBytes / 2);
            stream.wake();
            const int32_t target = stream.position() + static_cast<int32_t>(kRingBytes / 2);
            for (int wait = 0; wait < 200 && stream.position() < target; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
};

TEST_F(SongSessionTest, SongEndTurnsTheButtonBackToPlay) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    EXPECT_TRUE(player->isPlaying());
    playFor(6);  // about 1.1 s of output: past the song's last event
    EXPECT_FALSE(player->isPlaying());
    frontEnd.idle();
    EXPECT_EQ(window.playText, "Play");
    EXPECT_EQ(player->playState.load(), static_cast<int32_t>(PlayState::Stopped));
}

TEST_F(SongSessionTest, ExportLeavesThePlayerStoppedAndWritesThePlayersFile) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Where the file went, in full on stderr; in the label its name whole
    // and its folder as much as fits.
    const std::string path = (fs::current_path() / kExportFileName).string();
    EXPECT_EQ(err, "meadowlights: wrote " + path + "\n");
    EXPECT_EQ(window.status, std::string("Saved ") + kExportFileName + "\nin " +
                                 shortenFolder(fs::current_path().string(), kStatusFolderChars));
    EXPECT_FALSE(window.statusFailed);
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_EQ(window.playText, "Play");
    EXPECT_FALSE(player->isPlaying());
    ASSERT_FALSE(window.progressSeen.empty());
    EXPECT_GE(window.progressSeen.back(), 100);
    const std::vector<uint8_t> written = test::fileBytes(kExportFileName);
    ASSERT_GT(written.size(), 44u);
    ASSERT_TRUE(player->renderToWave("again.wav", nullptr));
    EXPECT_EQ(test::fileBytes("again.wav"), written);
    // Play works again afterwards, from the start.
    frontEnd.clickPlay();
    EXPECT_TRUE(player->isPlaying());
}

// Without a running stream the song never advances: the button stays on
// "Stop" until clicked, and Render Wave works only after Stop.
TEST_F(SongSessionTest, StreamThatCannotStart) {
    device->failAt(MemorySoundDevice::Step::Open);
    EXPECT_FALSE(session.startSong(image.data(), image.size(), 0, device));
    frontEnd.clickPlay();
    for (int i = 0; i < 3; ++i) frontEnd.idle();
    EXPECT_EQ(window.playText, "Stop");
    frontEnd.clickRender();
    EXPECT_FALSE(fs::exists(kExportFileName));
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Play");
    frontEnd.clickRender();
    EXPECT_TRUE(fs::exists(kExportFileName));
}

TEST_F(SongSessionTest, SongThatCannotOpen) {
    std::vector<uint8_t> broken(image.begin(), image.begin() + 20);
    EXPECT_TRUE(session.startSong(broken.data(), broken.size(), 0, device));
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    frontEnd.idle();
    EXPECT_EQ(window.playText, "Play");
    frontEnd.clickRender();
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_FALSE(fs::exists(kExportFileName));
}

// A failed export (here a write that the file-size limit refuses, as on a
// full disk) keeps the earlier file and still restores the button.
TEST_F(SongSessionTest, FailedExportKeepsTheEarlierFile) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    { std::ofstream(kExportFileName) << "earlier"; }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    void (*previousHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    const std::string err = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(window.status, std::string("Failed: ") + kExportFileName + "\nFile too large");
    EXPECT_EQ(err.rfind("meadowlights: Render Wave failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_EQ(window.playText, "Play");
    const std::vector<uint8_t> kept = test::fileBytes(kExportFileName);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
}

// Asked to quit (SIGTERM, Ctrl-C, Escape) during Render Wave: the export
// stops at its next block and the earlier file stays, with nothing beside it.
TEST_F(SongSessionTest, QuitDuringAnExportKeepsTheEarlierFile) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    { std::ofstream(kExportFileName) << "earlier"; }
    window.quitAsked = true;
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "meadowlights: Render Wave failed: the export was interrupted\n");
    EXPECT_EQ(window.progressSeen.back(), 0);  // the bar empties
    const std::vector<uint8_t> kept = test::fileBytes(kExportFileName);
    ASSERT_LT(kept.size(), 100u);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
    // The next export, not interrupted, writes the file.
    window.quitAsked = false;
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("meadowlights: wrote ", 0), 0u);
    EXPECT_GT(test::fileBytes(kExportFileName).size(), 44u);
}

// The current folder removed under the running program: the export cannot
// even start its file, and says so.
TEST_F(SongSessionTest, ExportIntoARemovedFolderIsReported) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    fs::remove_all(folder);
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(window.status, std::string("Failed: ") + kExportFileName + "\nNo such file or directory");
    EXPECT_EQ(err.rfind("meadowlights: Render Wave failed: ", 0), 0u) << err;
    EXPECT_EQ(window.renderText, "Render Wave");
}

// The export's name is a pipe in the current folder. With no program reading
// it, the export is refused at once (its open would wait for a reader, the
// window frozen); with one, the song goes into the pipe.
TEST_F(SongSessionTest, APipeNoProgramReadsIsRefusedAndOneWithAReaderIsWritten) {
    ASSERT_TRUE(session.startSong(image.data(), image.size(), 0, device));
    player->outputOpener = openWindowOutputFile;
    ASSERT_EQ(::mkfifo(kExportFileName, 0644), 0);
    // A write into the pipe after its reader went fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStderr();
    std::thread click([&] {
        frontEnd.clickRender();
        done.store(true);
    });
    for (int i = 0; i < 200 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool refusedAtOnce = done.load();
    if (!refusedAtOnce) ::close(::open(kExportFileName, O_RDONLY | O_NONBLOCK));  // lets the waiting open go on
    click.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refusedAtOnce) << "the export waited for a reader";
    EXPECT_EQ(window.status, std::string("Failed: ") + kExportFileName +
                                 "\nno program reads this pipe (start the one that reads it first)");
    EXPECT_EQ(err.rfind("meadowlights: Render Wave failed: cannot write ", 0), 0u) << err;
    EXPECT_EQ(window.renderText, "Render Wave");

    const int reader = ::open(kExportFileName, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string received;
    done.store(false);
    ::testing::internal::CaptureStderr();
    std::thread writer([&] {
        frontEnd.clickRender();
        done.store(true);
    });
    // Until the export opens the pipe and after it closes it, a read finds no
    // writer (0); meanwhile, nothing yet to read (-1).
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 && done.load()) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    writer.join();
    ::close(reader);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("meadowlights: wrote ", 0), 0u);
    ASSERT_GT(received.size(), 44u);
    EXPECT_EQ(received.substr(0, 4), "RIFF");
    std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace ml

namespace ml {
namespace {

// Play, Stop, Play on the window's button with the real player behind it: the
// second Play sounds the song from its first sample, bit for bit what a player
// that was just opened and started at 0 gives.
TEST(SongSessionReplay, PlayAfterStopStartsFromTheBeginning) {
    const std::vector<uint8_t> image = shortSong();
    constexpr uint32_t kFrames = 8192;
    auto fresh = std::make_unique<SongPlayer>();
    ASSERT_TRUE(fresh->open(image.data(), image.size(), 44100));
    fresh->play(0);
    std::vector<StereoFrame> expected(kFrames);
    fresh->render(expected.data(), kFrames, false);
    bool sounds = false;
    for (const StereoFrame& f : expected) sounds |= f.left != 0.0f;
    ASSERT_TRUE(sounds);

    auto player = std::make_unique<SongPlayer>();
    ASSERT_TRUE(player->open(image.data(), image.size(), 44100));
    AudioStream stream;
    SongSession session{*player, stream};
    test::HeadlessWindow window;
    FrontEnd frontEnd{&session, &window, false, false};
    std::vector<StereoFrame> got(kFrames);
    frontEnd.clickPlay();
    player->render(got.data(), kFrames, false);
    player->render(got.data(), kFrames, false);  // well into the song
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Play");
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    player->render(got.data(), kFrames, false);
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(got[i].left, expected[i].left) << i;
        ASSERT_EQ(got[i].right, expected[i].right) << i;
    }
}

}  // namespace
}  // namespace ml
