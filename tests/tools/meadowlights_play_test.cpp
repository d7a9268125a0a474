// The terminal player as a user runs it: through SDL's disk driver (what the
// device played, byte for byte) and through a private sound server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_device.h"
#include "data/embedded_song.h"
#include "player/song_player.h"
#include "signal_match.h"
#include "sound_server.h"

namespace ml {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSeed = 7;  // fixes the LFO random waves, so the tool and the test render alike

// The song as the stream would hand it to the device: rendered in the
// stream's typical steps and converted by the stream's rule.
std::vector<int16_t> songReference(double seconds) {
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(kSeed);
    const EmbeddedSong song = embeddedSongImage();
    EXPECT_TRUE(player->open(song.data, song.size, kOutputRate));
    player->play(0);
    std::vector<StereoFrame> frames(static_cast<size_t>(seconds * kOutputRate));
    for (size_t done = 0; done < frames.size();) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(920, frames.size() - done));
        songRenderCallback(player.get(), frames.data() + done, n);
        done += n;
    }
    return test::convertLikeTheStream(frames);
}

struct ToolRun {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

class Tool {
public:
    Tool() : folder_(test::makeTempFolder("meadowlights-play-")) {}
    ~Tool() {
        if (pid_ > 0) test::stopProcess(pid_, SIGKILL, 1.0);
        test::removeFolder(folder_);
    }
    std::string file(const char* name) const { return folder_ + "/" + name; }

    void start(const std::vector<std::string>& args, std::vector<std::string> env) {
        for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        std::vector<std::string> argv{MEADOWLIGHTS_PLAY};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = test::spawnProcess(argv, env, file("stdout"), file("stderr"));
        ASSERT_GT(pid_, 0);
    }
    void signal(int number) { ::kill(pid_, number); }
    ToolRun finish(double seconds) {
        ToolRun run;
        const int status = test::stopProcess(pid_, 0, seconds);
        pid_ = -1;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const auto out = test::readFile(file("stdout"));
        const auto err = test::readFile(file("stderr"));
        run.out.assign(out.begin(), out.end());
        run.err.assign(err.begin(), err.end());
        return run;
    }
    ToolRun run(const std::vector<std::string>& args, std::vector<std::string> env, double seconds) {
        start(args, std::move(env));
        return finish(seconds);
    }
    std::vector<std::string> diskEnvironment() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + folder_, "SDL_AUDIODRIVER=disk",
                "SDL_DISKAUDIOFILE=" + file("played.raw")};
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

TEST(MeadowlightsPlayDisk, TenSecondsAreTheOfflineRenderWithNoGapOrRepeat) {
    Tool tool;
    const ToolRun run = tool.run({"--seconds", "10", "--seed", std::to_string(kSeed)}, tool.diskEnvironment(), 30.0);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(" 0 underruns"), std::string::npos) << run.err;

    // After the ring's first lap of silence (and any the device played
    // before playback started), the offline render, frame for frame.
    const std::vector<int16_t> played = test::asSamples(test::readFile(tool.file("played.raw")));
    const std::vector<int16_t> reference = songReference(12.0);
    const size_t start = test::streamStart(played, reference);
    EXPECT_GE(start, kRingFrames);
    ASSERT_GT(played.size(), (start + 10 * 44100) * 2);
    const size_t run10 = test::matchingRun(played, start, reference);
    EXPECT_GE(run10, 10u * 44100u) << test::describeDeparture(played, start, reference, 0, run10);
    EXPECT_EQ(played.back(), 0) << "the device is closed after a fade";
}

// A signal ends the player in 260-300 ms on an idle machine: the closing
// fade waits for the device's next buffer (up to 46 ms), the server is given
// 100 ms to play it out (less cuts it off with a click), and SDL's own close
// waits about two device buffers more. The budget is twice the slowest of
// that, for a loaded 2-core machine.
constexpr auto kInterruptBudget = 600ms;

TEST(MeadowlightsPlayDisk, SignalsStopAtOnceAndCleanly) {
    // Ctrl-C, kill and a closed terminal: the shell's status for each.
    for (const auto& [number, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(number);
        Tool tool;
        tool.start({}, tool.diskEnvironment());
        std::this_thread::sleep_for(1500ms);
        const auto sent = std::chrono::steady_clock::now();
        tool.signal(number);
        const ToolRun run = tool.finish(5.0);
        const auto taken = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_LT(taken, kInterruptBudget)
            << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count() << " ms";
        EXPECT_NE(run.err.find("(interrupted)"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" underruns"), std::string::npos) << run.err;
        const std::vector<int16_t> played = test::asSamples(test::readFile(tool.file("played.raw")));
        ASSERT_FALSE(played.empty());
        EXPECT_EQ(played.back(), 0);
    }
}

TEST(MeadowlightsPlayCommandLine, HelpVersionAndBadSongs) {
    Tool tool;
    {
        std::ofstream(tool.file("garbage.song")) << "not a song image";
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;  // in stdout for success, in stderr otherwise
    };
    const Case kCases[] = {
        {{"--help"}, 0, "--song"},
        {{"--version"}, 0, "meadowlights-play "},
        {{"--song", tool.file("missing.song")}, 1, "cannot read"},
        {{"--song", tool.file("garbage.song")}, 1, "is not a MIDI file or a song image"},
        {{"--seconds", "-1"}, 2, "--seconds"},
        {{"--no-such-option"}, 2, "no-such-option"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args.front());
        const ToolRun run = tool.run(c.args, tool.diskEnvironment(), 10.0);
        EXPECT_EQ(run.status, c.status);
        const std::string& text = c.status == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

// Through a sound server of the test's own, recorded at its sink's monitor.
class MeadowlightsPlayServer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ML_START_SOUND_SERVER(server, GetParam());
        std::string why;
        ASSERT_TRUE(server.startRecording(tool.file("recording.raw"), why)) << why;
    }
    std::vector<int16_t> recording() {
        std::this_thread::sleep_for(100ms);
        server.stopRecording();
        return test::asSamples(test::readFile(tool.file("recording.raw")));
    }

    Tool tool;
    test::SoundServer server;
};

TEST_P(MeadowlightsPlayServer, FiveSecondsOfTheSongAtTheRightSpeed) {
    const ToolRun run =
        tool.run({"--seconds", "5", "--seed", std::to_string(kSeed)}, server.clientEnvironment(), 30.0);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(" 0 underruns"), std::string::npos) << run.err;
    const std::vector<int16_t> recorded = recording();
    const std::vector<int16_t> reference = songReference(6.0);
    const int64_t opening = test::firstLoudFrame(reference, 64);
    ASSERT_GE(opening, 0) << "the song's first six seconds are silent";
    ASSERT_LT(opening, 44100) << "the song starts too late for a five-second test";

    if (GetParam() == kOutputRate) {
        const std::vector<int16_t> needle(reference.begin() + opening * 2, reference.begin() + (opening + 4096) * 2);
        const int64_t at = test::findExact(recorded, needle);
        ASSERT_GE(at, 0) << "the song's opening samples are not in the recording";
        const size_t run5 = test::matchingRun(recorded, static_cast<size_t>(at), reference, opening);
        EXPECT_GE(run5 + opening, 5u * 44100u - 441u)
            << test::describeDeparture(recorded, static_cast<size_t>(at), reference, opening, run5);
        return;
    }
    // Resampled by the server: two stretches 3 s apart in the song are 3 s
    // apart in the recording, at the server's rate.
    const int rate = GetParam();
    const size_t start = static_cast<size_t>(opening) + 4410;
    const test::Match first =
        test::locateResampled(recorded, rate, reference, start, 2048, 0, static_cast<int64_t>(recorded.size() / 2));
    ASSERT_GT(first.score, 0.95) << "the song's opening is not in the recording";
    const int64_t expected = first.frame + 3 * rate;
    const test::Match second =
        test::locateResampled(recorded, rate, reference, start + 3 * 44100, 2048, expected - 2000, expected + 2000);
    ASSERT_GT(second.score, 0.95) << "the song three seconds on is not in the recording";
    // A wrong rate would be 8.8 % off; the correlation peak of tonal music
    // may sit a few frames beside the true one.
    EXPECT_NEAR(static_cast<double>(second.frame - first.frame), 3.0 * rate, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, MeadowlightsPlayServer, ::testing::Values(44100, 48000),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

using MeadowlightsPlayServerSlow = MeadowlightsPlayServer;

// Seconds the summary line on stderr says were played ("embedded song: 0:21 of 0:21 played, ...").
int playedSeconds(const std::string& out) {
    const size_t of = out.find(" of ");
    const size_t colon = out.rfind(':', of);
    if (of == std::string::npos || colon == std::string::npos || colon < 2) return -1;
    const size_t start = out.rfind(' ', colon) + 1;
    return std::atoi(out.substr(start, colon - start).c_str()) * 60 + std::atoi(out.substr(colon + 1, 2).c_str());
}

TEST_P(MeadowlightsPlayServerSlow, ThirtySecondsUnderLoadWithoutUnderrun) {
    test::BusyCores load;
    // A song shorter than that is played again until thirty seconds are heard.
    int played = 0;
    for (int runs = 0; played < 30 && runs < 10; ++runs) {
        const ToolRun run = tool.run({"--seconds", std::to_string(30 - played)}, server.clientEnvironment(), 90.0);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(" 0 underruns"), std::string::npos) << run.err;
        const int seconds = playedSeconds(run.err);
        ASSERT_GT(seconds, 0) << run.err;
        played += seconds;
    }
    EXPECT_GE(played, 30);
}

INSTANTIATE_TEST_SUITE_P(Rates, MeadowlightsPlayServerSlow, ::testing::Values(44100),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

// The sound server stops answering while the song plays: killed for good, or
// paused for a while and resumed.
class MeadowlightsPlayStallServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!server.start(kOutputRate, why)) GTEST_SKIP() << "sound server cannot run here: " << why;
    }

    Tool tool;
    test::SoundServer server;
};

TEST_F(MeadowlightsPlayStallServer, AKilledServerIsReportedAndEndsThePlayer) {
    tool.start({}, server.clientEnvironment());
    std::this_thread::sleep_for(2s);
    server.signalServer(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    const ToolRun run = tool.finish(40.0);
    const auto taken = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind("meadowlights-play: the sound device stopped playing", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("(stalled)"), std::string::npos) << run.err;
    // The stall is noticed after ten seconds without progress, not at once
    // (a server may come back) and not never. The ten seconds count from the
    // last progress, which on a busy machine can come a second or two before
    // the kill (a starved server plays late), hence the lower bound's slack.
    EXPECT_GT(taken, 6s);
    EXPECT_LT(taken, 16s);
}

// A server paused for good never answers the device's close either: the
// player still ends, in bounded time, with the message and status it would
// have given for a stall or for the signal. Paused before the player opens
// the device, it does not answer the open: the sound library would wait half
// a minute, and the player does not.
TEST_F(MeadowlightsPlayStallServer, APausedServerStillLetsThePlayerEnd) {
    struct Case {
        const char* what;
        bool beforeOpen;  // paused before the player starts, else two seconds into the song
        int signal;       // sent to the player a second after the pause, or 0
        int status;
        const char* says;
        std::chrono::seconds within;
    };
    for (const Case& c :
         {Case{"stall", false, 0, 1, "meadowlights-play: the sound device stopped playing", 16s},
          Case{"SIGTERM", false, SIGTERM, 143, "meadowlights-play: embedded song: ", 5s},
          Case{"SIGINT", false, SIGINT, 130, "meadowlights-play: embedded song: ", 5s},
          Case{"no answer to the open", true, 0, 1, "meadowlights-play: the sound device did not open within 10 s", 12s},
          Case{"SIGINT during the open", true, SIGINT, 130,
               "meadowlights-play: embedded song: interrupted while the sound device was opening", 2s},
          Case{"SIGTERM during the open", true, SIGTERM, 143, "interrupted while the sound device was opening", 2s}}) {
        SCOPED_TRACE(c.what);
        Tool player;
        if (c.beforeOpen) server.signalServer(SIGSTOP);
        player.start({}, server.clientEnvironment());
        std::this_thread::sleep_for(c.beforeOpen ? 0s : 2s);
        if (!c.beforeOpen) server.signalServer(SIGSTOP);
        std::this_thread::sleep_for(1s);
        const auto asked = std::chrono::steady_clock::now();
        if (c.signal != 0) player.signal(c.signal);
        const ToolRun run = player.finish(40.0);
        const auto taken = std::chrono::steady_clock::now() - asked;
        server.signalServer(SIGCONT);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_LT(taken, c.within) << run.err;
        std::string why;
        ASSERT_TRUE(server.restart(why)) << why;
    }
}

TEST_F(MeadowlightsPlayStallServer, APausedServerCountsAsTimeWithoutSound) {
    tool.start({"--seconds", "6"}, server.clientEnvironment());
    std::this_thread::sleep_for(2s);
    server.signalServer(SIGSTOP);
    std::this_thread::sleep_for(3s);
    server.signalServer(SIGCONT);
    const ToolRun run = tool.finish(40.0);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find(" 0 underruns"), std::string::npos) << run.err;
    const size_t without = run.err.find(" s without sound)");
    ASSERT_NE(without, std::string::npos) << run.err;
    const double silent = std::atof(run.err.c_str() + run.err.rfind('(', without) + 1);
    // At least the pause; more when the client had to reconnect after it.
    EXPECT_GT(silent, 2.5) << run.err;
    EXPECT_LT(silent, 9.0) << run.err;
}

}  // namespace
}  // namespace ml
