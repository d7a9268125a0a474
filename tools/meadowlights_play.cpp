// meadowlights-play: plays the embedded song, or a song image file, through
// the sound device from its start to its end, with the same player and
// stream the window uses.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "audio/sdl_sound_device.h"
#include "playback/stream_render_lock.h"
#include "player/song_player.h"
#include "player/version.h"
#include "tools/song_source.h"

namespace {

constexpr int kExitInterrupted = 130;  // the shell's code for a program ended by Ctrl-C
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kDrawInterval = std::chrono::milliseconds(200);

std::atomic<bool> gInterrupted{false};

extern "C" void onInterrupt(int) { gInterrupted.store(true); }

void complain(const std::string& message) { std::fprintf(stderr, "meadowlights-play: %s\n", message.c_str()); }

std::string clock(double seconds) {
    const auto whole = static_cast<long>(seconds < 0.0 ? 0.0 : seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays the Meadowlights song through the sound device, from its start to its end.",
                 "meadowlights-play"};
    std::string songFile;
    std::string bankFile;
    double limit = 0.0;
    uint32_t seed = 0;
    app.add_option("song,--song", songFile, "MIDI file or song image to play instead of the embedded song");
    app.add_option("--bank", bankFile, "Patch bank (TOML) for a MIDI file; default: the built-in General MIDI bank");
    app.add_option("--seconds", limit, "Stop after this many seconds of the song have been heard")
        ->check(CLI::PositiveNumber);
    CLI::Option* seedOption = app.add_option("--seed", seed, "Seed for the LFO random waves, for repeatable sound");
    app.set_version_flag("--version", std::string("meadowlights-play ") + ml::versionString());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    ml::SongSource song;
    std::string error;
    std::vector<std::string> warnings;
    const bool loaded = ml::loadSong(songFile, bankFile, song, warnings, error);
    for (const std::string& w : warnings) complain("warning: " + w);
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

    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto device = std::make_shared<ml::SdlSoundDevice>();
    ml::AudioStream stream;
    ml::StreamRenderLock streamLock(stream);
    player->renderLock = &streamLock;
    if (!stream.start(device, &ml::songRenderCallback, player)) {
        player->renderLock = nullptr;
        complain("cannot open the sound device: " + device->lastError());
        return 1;
    }
    player->play(0);

    // Heard is what the stream reports as played: the song is over once its
    // last event has reached the speaker, a ring's length after it was rendered.
    const double total = static_cast<double>(player->songFrames) / ml::kOutputRate;
    const double end = limit > 0.0 && limit < total ? limit : total;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    auto lastDraw = std::chrono::steady_clock::time_point{};
    double heard = 0.0;
    while (!gInterrupted.load()) {
        const int32_t position = stream.position();
        heard = position > 0 ? static_cast<double>(position) / (ml::kOutputRate * ml::kFrameBytes) : 0.0;
        if (heard >= end) break;
        const auto now = std::chrono::steady_clock::now();
        if (terminal && now - lastDraw >= kDrawInterval) {
            std::fprintf(stderr, "\r%s / %s ", clock(heard).c_str(), clock(total).c_str());
            std::fflush(stderr);
            lastDraw = now;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Silence from the player first, then the device closes with a short fade.
    player->stop(0);
    stream.close();
    player->renderLock = nullptr;
    if (terminal) std::fprintf(stderr, "\r\033[K");

    const bool interrupted = gInterrupted.load();
    std::printf("%s: %s of %s played%s, %" PRIu64 " underruns\n", songFile.empty() ? "embedded song" : songFile.c_str(),
                clock(heard > end ? end : heard).c_str(), clock(total).c_str(), interrupted ? " (interrupted)" : "",
                device->underruns());
    return interrupted ? kExitInterrupted : 0;
}
