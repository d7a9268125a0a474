#include "app/front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/headless_window.h"

namespace ml {
namespace {

// A song that plays until told it has ended, recording the calls it receives.
struct ScriptedSong : SongControl {
    std::vector<std::string> calls;
    bool playing = false;
    bool exportSucceeds = true;
    std::string exportError = "cannot create x.wav.part: Permission denied";
    // Quarters and halves are exact in binary, so the expected percentages 25, 50 and 100 carry no
    // rounding error.
    std::vector<float> progressToReport{0.25f, 0.5f, 1.0f};
    test::HeadlessWindow* window = nullptr;
    std::string renderTextDuringExport;

    void play() override {
        calls.push_back("play");
        playing = true;
    }
    void stop() override {
        calls.push_back("stop");
        playing = false;
    }
    bool isPlaying() override { return playing; }
    void setVolume(float volume) override { calls.push_back("volume " + std::to_string(volume)); }
    bool renderToWave(const char* fileName, void (*progress)(void*, float), void* context,
                      std::string& error) override {
        calls.push_back(std::string("export ") + fileName);
        // Taken inside the call because the label is already restored when clickRender() returns.
        // A song with no window skips it.
        if (window) renderTextDuringExport = window->renderText;
        for (float f : progressToReport) progress(context, f);
        if (!exportSucceeds) error = exportError;
        return exportSucceeds;
    }
};

struct FrontEndTest : ::testing::Test {
    ScriptedSong song;
    test::HeadlessWindow window;
    // Declared after the song and window it points to, so it is destroyed before them.
    FrontEnd frontEnd{&song, &window, false, false};
    void SetUp() override { song.window = &window; }
};

// The button's calls on the song; that the second Play really sounds the song
// from its start is SongSessionReplay's test, on the real player.
TEST_F(FrontEndTest, PlayStopPlayAsksForPlayStopPlay) {
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Play");
    frontEnd.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    const std::vector<std::string> expected{"play", "volume 1.000000", "stop", "play", "volume 1.000000"};
    EXPECT_EQ(song.calls, expected);
}

TEST_F(FrontEndTest, EndOfSongTurnsTheButtonBackToPlay) {
    frontEnd.clickPlay();
    frontEnd.idle();
    EXPECT_EQ(window.playText, "Stop");
    EXPECT_FALSE(window.renderEnabled);
    song.playing = false;  // the song reached its end
    frontEnd.idle();
    EXPECT_EQ(window.playText, "Play");
    EXPECT_TRUE(window.renderEnabled);
    EXPECT_FALSE(frontEnd.playing);
    EXPECT_EQ(song.calls.back(), "stop");
    song.calls.clear();
    frontEnd.idle();
    EXPECT_TRUE(song.calls.empty());
}

TEST_F(FrontEndTest, RenderWhilePlayingDoesNothing) {
    frontEnd.clickPlay();
    EXPECT_FALSE(window.renderEnabled) << "Render Wave is greyed out while the song plays";
    song.calls.clear();
    frontEnd.clickRender();
    EXPECT_TRUE(song.calls.empty());
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_TRUE(window.progressSeen.empty());
}

TEST_F(FrontEndTest, ExportShowsWaitAndProgressThenStops) {
    frontEnd.clickRender();
    EXPECT_EQ(song.renderTextDuringExport, "Wait...");
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_EQ(window.progressSeen, (std::vector<int32_t>{25, 50, 100}));
    EXPECT_GE(window.busyRepaints, 3);
    // The stop follows the export even though nothing was played.
    const std::vector<std::string> expected{std::string("export ") + kExportFileName, "stop"};
    EXPECT_EQ(song.calls, expected);
    EXPECT_EQ(window.playText, "Play");
    EXPECT_FALSE(song.isPlaying());
}

// The window shows the reason that fits in the label, stderr the whole message.
TEST_F(FrontEndTest, FailedExportIsReportedAndStillRestoresTheButton) {
    song.exportSucceeds = false;
    song.progressToReport = {0.25f, 0.5f};  // a full disk halfway
    ::testing::internal::CaptureStderr();
    frontEnd.clickRender();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(window.renderText, "Render Wave");
    EXPECT_EQ(song.calls.back(), "stop");
    EXPECT_EQ(window.status, std::string("Failed: ") + kExportFileName + "\nPermission denied");
    EXPECT_TRUE(window.statusFailed);
    EXPECT_EQ(err, "meadowlights: Render Wave failed: cannot create x.wav.part: Permission denied\n");
    // The bar does not stay part-filled after the failure.
    EXPECT_EQ(window.progressSeen, (std::vector<int32_t>{25, 50, 0}));
}

TEST_F(FrontEndTest, ProgressTruncatesTowardZero) {
    // 99.9 becomes 99, 0.49 becomes 0 and 100.2 becomes 100. The drop from 99 to 0 is passed on as
    // reported.
    song.progressToReport = {0.999f, 0.0049f, 1.002f};
    frontEnd.clickRender();
    EXPECT_EQ(window.progressSeen, (std::vector<int32_t>{99, 0, 100}));
}

TEST_F(FrontEndTest, ClicksDuringAnExportAreIgnored) {
    // The export runs entirely within clickRender(), so the flag is set by hand to imitate a click
    // arriving midway.
    frontEnd.busy = true;
    frontEnd.clickPlay();
    frontEnd.clickRender();
    EXPECT_TRUE(song.calls.empty());
    EXPECT_EQ(window.playText, "Play");
}

// A song that cannot open never counts as playing: Play shows "Stop" for one
// idle cycle only.
TEST_F(FrontEndTest, SongThatCannotOpenFallsBackToPlay) {
    struct ClosedSong final : ScriptedSong {
        // Logs the call but leaves playing false, so the first idle() already finds the song
        // ended.
        void play() override { calls.push_back("play"); }
    } closed;
    FrontEnd fe{&closed, &window, false, false};
    fe.clickPlay();
    EXPECT_EQ(window.playText, "Stop");
    fe.idle();
    EXPECT_EQ(window.playText, "Play");
}

// The status names the file whole and its folder, shortened from the start
// by whole components where the line would be too long.
TEST(ExportStatus, NamesTheFileWholeAndItsFolderShortened) {
    EXPECT_EQ(savedStatus("/tmp/song.wav"), "Saved song.wav\nin /tmp");
    EXPECT_EQ(savedStatus("/song.wav"), "Saved song.wav\nin /");
    const std::string longName(60, 'x');
    EXPECT_EQ(savedStatus("/home/ann/" + longName + ".wav"), "Saved " + longName + ".wav\nin /home/ann");
    struct Case {
        const char* folder;
        size_t most;
        const char* shown;
    };
    const Case kCases[] = {
        {"/home/ann/music", 15, "/home/ann/music"},          // fits exactly
        {"/home/ann/music", 14, ".../ann/music"},            // one character over
        {"/home/ann/music/exports", 16, ".../exports"},  // two components after the dots would be 17
        {"/home/ann/music/exports", 17, ".../music/exports"},
        {"/home/ann/music/exports", 11, ".../exports"},
        {"/home/ann/a-very-long-folder-name", 12, "...lder-name"},  // the last one alone is too long
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.folder);
        const std::string shown = shortenFolder(c.folder, c.most);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), c.most);
    }
}

}  // namespace
}  // namespace ml
