// meadowlights-play: plays the embedded song, or a song image file, through
// the sound device from its start to its end, with the same player and
// stream the window uses.

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "audio/platform_sound_device.h"
#include "playback/stream_render_lock.h"
#include "player/song_player.h"
#include "player/version.h"
#include "tools/command_line.h"
#include "tools/play_watch.h"
#include "tools/song_source.h"
#include "tools/terminal.h"

namespace {

constexpr const char* kProgram = "meadowlights-play";
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kDrawInterval = std::chrono::milliseconds(200);
// A fill cycle takes a millisecond or so; one that has not ended after this
// is waiting on the device.
constexpr auto kCycleWait = std::chrono::milliseconds(100);
// The device plays in steps of about 46 ms; a position that stands still for
// longer than this is time without sound, counted with the underruns.
constexpr double kGapSeconds = 0.25;
// A position that stands still this long means the device is gone for good:
// longer than a sound server takes to restart or a user to resume a paused one.
constexpr double kStallSeconds = 10.0;

// The signal that asked the player to stop, or 0. It ends with the shell's
// status for that signal, 128 + its number (130 for Ctrl-C, 143 for SIGTERM).
std::atomic<int> gInterrupted{0};

extern "C" void requestStop(int signal) { gInterrupted.store(signal); }

void complain(const std::string& message) { ml::complain(kProgram, message); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minutes and seconds, rounded to the nearest second: the same for the time
// played, the length and the summary, so that a ten-second song that has
// played to its end reads 0:10 / 0:10.
std::string clock(double seconds) {
    const long whole = std::lround(seconds < 0.0 ? 0.0 : seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    ml::exitOnOutOfMemory(kProgram);
    CLI::App app{"Plays the Meadowlights song through the sound device, from its start to its end.", kProgram};
    std::string songFile;
    std::string bankFile;
    std::string secondsText;
    std::string seedText;
    ml::CommonOptions common;
    app.add_option("song,--song", songFile,
                   "MIDI file or song image to play instead of the embedded song; - reads it from standard input")
        ->type_name("SONG");
    app.add_option("--bank", bankFile, "Patch bank (TOML) for a MIDI file (default: the built-in General MIDI bank)")
        ->type_name("BANK.toml");
    CLI::Option* secondsOption =
        app.add_option("--seconds", secondsText,
                       "Stop after this many seconds of the song have been heard: a number above 0 and at most " +
                           std::to_string(ml::kMaxSongSeconds) + ", such as 10 or 2.5 (default: the whole song)")
            ->type_name("SECONDS")
            ->check(ml::secondsCheck(ml::kMaxSongSeconds));
    CLI::Option* seedOption =
        app.add_option("--seed", seedText,
                       "Seed for the LFO random waves, for repeatable sound: a whole number from 0 to 4294967295 "
                       "(default: a new seed from the clock each run)")
            ->type_name("N")
            ->check(ml::seedCheck());
    ml::addCommonOptions(app, common, std::string(kProgram) + " " + ml::versionString());
    app.footer("The time played (on a terminal) and the summary go to standard error.\nIf the sound device "
               "plays nothing for " + std::to_string(static_cast<int>(kStallSeconds)) +
               " seconds,\nor does not open within that time, the player says so and ends with status 1.\n");
    const int parsed = ml::parseCommandLine(app, argc, argv);
    if (parsed >= 0) return parsed;
    double limit = 0.0;
    uint32_t seed = 0;
    std::string ignored;
    if (secondsOption->count() > 0) ml::parseSeconds(secondsText, ml::kMaxSongSeconds, limit, ignored);
    if (seedOption->count() > 0) ml::parseSeed(seedText, seed, ignored);
    const ml::Verbosity verbosity = common.verbosity();

    ml::SongSource song;
    std::string error;
    std::vector<std::string> warnings;
    const bool loaded = ml::loadSong(songFile, bankFile, song, warnings, error);
    // -q leaves only the errors: warnings are for the one who listens.
    if (verbosity != ml::Verbosity::Quiet) {
        for (const std::string& w : warnings) complain("warning: " + w);
    }
    if (!loaded) {
        complain(error);
        return 1;
    }
    // Never freed: a mixing thread that close() had to leave running may
    // still be rendering into the player while the program ends.
    static ml::SongPlayer* player = nullptr;
    player = ml::openSong(song, ml::kOutputRate, seedOption->count() > 0 ? &seed : nullptr, error).release();
    if (!player) {
        complain(error);
        return 1;
    }

    ml::onInterrupt(requestStop);

    auto device = std::make_shared<ml::PlatformSoundDevice>();
    ml::AudioStream stream;
    ml::StreamRenderLock streamLock(stream);
    player->renderLock = &streamLock;
    // Opening waits on the sound server, and a paused one does not answer
    // until the sound library gives up half a minute later: the open runs on
    // a thread of its own, so that Ctrl-C still ends the program at once and
    // the wait is no longer than a stall's.
    std::atomic<int> opened{-1};  // -1 while opening, then 0 (failed) or 1
    std::thread opener([&] { opened.store(stream.start(device, &ml::songRenderCallback, player) ? 1 : 0); });
    const auto opening = std::chrono::steady_clock::now();
    while (opened.load() < 0 && gInterrupted.load() == 0 && secondsSince(opening) < kStallSeconds) {
        std::this_thread::sleep_for(kPollInterval);
    }
    if (opened.load() < 0) {
        // The open is left to the system: its thread may hold the sound
        // library's locks, so the program ends without waiting on it.
        opener.detach();
        const int signal = gInterrupted.load();
        if (signal != 0) {
            if (verbosity != ml::Verbosity::Quiet) {
                complain(std::string(songFile.empty() ? "embedded song" : song.name) +
                         ": interrupted while the sound device was opening; nothing was played");
            }
        } else {
            complain("the sound device did not open within " + std::to_string(static_cast<int>(kStallSeconds)) +
                     " s; is the sound server running, and not paused?");
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(signal != 0 ? 128 + signal : 1);
    }
    opener.join();
    if (opened.load() == 0) {
        player->renderLock = nullptr;
        complain("cannot open the sound device: " + device->lastError());
        return 1;
    }
    player->play(0);

    // Heard is what the stream reports as played: the song is over once its
    // last event has reached the speaker, a ring's length after it was rendered.
    const double total = static_cast<double>(player->songFrames) / ml::kOutputRate;
    const double end = limit > 0.0 && limit < total ? limit : total;
    if (verbosity == ml::Verbosity::Verbose) {
        std::fprintf(stderr, "%s: playing %s (%zu bytes, %s)%s\n", kProgram, song.name.c_str(), song.size,
                     clock(total).c_str(), seedOption->count() > 0 ? (", seed " + std::to_string(seed)).c_str() : "");
    }
    const bool terminal = ml::stderrIsTerminal() && verbosity != ml::Verbosity::Quiet;
    const auto started = std::chrono::steady_clock::now();
    ml::PlayWatch watch(kGapSeconds, kStallSeconds, 0.0);
    auto lastDraw = std::chrono::steady_clock::time_point{};
    double heard = 0.0;
    int32_t position = 0;
    // Whether the mixing thread's last fill cycle ended in good time; one
    // that hangs in a device call keeps the stream's lock, and whatever waits
    // for it (a position, the player's stop) would hang with it.
    bool answering = true;
    while (gInterrupted.load() == 0) {
        // A cycle that does not end counts as a position that stands still.
        answering = stream.positionWithin(kCycleWait, position);
        watch.update(secondsSince(started), position);
        if (watch.stalled()) break;
        heard = position > 0 ? static_cast<double>(position) / (ml::kOutputRate * ml::kFrameBytes) : 0.0;
        if (heard >= end) break;
        const auto now = std::chrono::steady_clock::now();
        if (terminal && now - lastDraw >= kDrawInterval) {
            std::fprintf(stderr, "\r%s / %s ", clock(heard).c_str(), clock(end).c_str());
            std::fflush(stderr);
            lastDraw = now;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    const bool stalled = watch.stalled();
    watch.finish(secondsSince(started));
    // Silence from the player first, then the device closes with a short fade.
    // A device whose close does not return (a paused sound server) is left
    // to it: the program still ends, with the status it would have had.
    if (answering) player->stop(0);
    const bool closed = stream.close();
    if (closed) player->renderLock = nullptr;
    if (terminal) ml::clearProgressLine(32);

    const bool interrupted = gInterrupted.load() != 0 && !stalled;
    if (stalled) {
        complain("the sound device stopped playing: nothing was played for " +
                 std::to_string(static_cast<int>(kStallSeconds)) + " s (" + std::to_string(device->reopens()) +
                 " reopens); is the sound server still running?");
    }
    if (verbosity != ml::Verbosity::Quiet) {
        const uint64_t underruns = device->underruns() + watch.gaps();
        char silent[64] = "";
        if (watch.gaps() != 0) std::snprintf(silent, sizeof silent, " (%.1f s without sound)", watch.gapSeconds());
        std::string detail;
        if (verbosity == ml::Verbosity::Verbose) {
            detail = "; " + std::to_string(device->underruns()) + " device underruns, " +
                     std::to_string(watch.gaps()) + " stretches without progress, " +
                     std::to_string(device->reopens()) + " reopens";
        }
        std::fprintf(stderr, "%s: %s: %s of %s played%s, %" PRIu64 " underruns%s%s\n", kProgram,
                     songFile.empty() ? "embedded song" : song.name.c_str(), clock(heard > end ? end : heard).c_str(),
                     clock(end).c_str(), interrupted ? " (interrupted)" : stalled ? " (stalled)" : "", underruns,
                     silent, detail.c_str());
    }
    if (verbosity == ml::Verbosity::Verbose && !closed)
        complain("the sound device did not close in time; it is left to the system");
    const int status = stalled ? 1 : interrupted ? 128 + gInterrupted.load() : 0;
    if (!closed) {
        // Ending normally would wait on nothing here, but the sound library's
        // threads are stuck in calls that may hold its locks: leave at once.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
