// meadowlights-render: renders the embedded song, or a song image file, into
// a 16-bit stereo WAV file through the player's own export, or tells what an
// image holds.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "player/song_image_writer.h"
#include "player/song_player.h"
#include "player/version.h"
#include "platform/platform_output_file.h"
#include "player/wave_export.h"
#include "tools/command_line.h"
#include "tools/song_source.h"
#include "tools/terminal.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr const char* kDefaultOut = "velmora mz4004 - meadowlights.wav";

constexpr const char* kProgram = "meadowlights-render";

void complain(const std::string& message) { ml::complain(kProgram, message); }

double seconds(uint64_t frames) { return double(frames) / double(kSampleRate); }

// "[####----] 100%  0.0 s left ": the bar and at most 17 characters more.
constexpr int kLineWidth = 60;

// The progress bar: redrawn at most ten times a second, on a terminal only.
struct Progress {
    const ml::SongPlayer* player;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
    bool drawn = false;

    // Fraction of the song's frames written; the player reports against the
    // length in whole seconds, which runs a little past 1.
    double done(float reported) const {
        const double frames = double(player->songFrames);
        if (frames == 0.0) return 1.0;
        // songLength is in milliseconds, so the report is first turned back into frames. With
        // 463050 frames and a songLength of 10000, a report of 1.05 gives 1.05 * 10000 * 44100 /
        // 1000 = 463050 frames, a fraction of 1. When songLength is 0, the report is taken as a
        // share of the frames.
        const double written = player->songLength != 0
                                   ? double(reported) * double(player->songLength) * kSampleRate / 1000.0
                                   : double(reported) * frames;
        const double f = written / frames;
        // The cap matters to the bar: above 1, kWidth - filled could turn negative and become a
        // huge size_t.
        return f > 1.0 ? 1.0 : f;
    }

    // Static, because renderToWave takes a plain function pointer and a context; main passes the
    // Progress object itself as that context.
    static void report(void* context, float fraction) {
        auto* self = static_cast<Progress*>(context);
        const auto now = std::chrono::steady_clock::now();
        const double f = self->done(fraction);
        // The first report and a finished one are drawn whatever the time, so the bar appears at
        // once and can reach 100%; other reports within 100 ms of the last drawing are dropped.
        if (self->drawn && f < 1.0 && now - self->lastDraw < std::chrono::milliseconds(100)) return;
        self->lastDraw = now;
        self->drawn = true;
        const double elapsed = std::chrono::duration<double>(now - self->start).count();
        // Assumes that the pace so far holds: 3 s spent at a fraction of 0.25 leave 3 * 0.75 /
        // 0.25 = 9 s. At 0 there is no pace yet, and 0 is shown.
        const double left = f > 0.0 ? elapsed * (1.0 - f) / f : 0.0;
        constexpr int kWidth = 40;  // of the bar, within kLineWidth
        const int filled = static_cast<int>(f * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '-');
        // The carriage return redraws the same line and no newline follows, so main calls clear
        // before it prints anything else.
        std::fprintf(stderr, "\r[%s] %3d%%  %.1f s left ", bar.c_str(), static_cast<int>(f * 100.0), left);
        std::fflush(stderr);
    }

    void clear() const {
        if (drawn) ml::clearProgressLine(kLineWidth);
    }
};

// Combines the image's own values, the events decoded from it and the lengths held by the player.
// Output errors are not looked at here; main flushes and checks stdout once afterwards.
void printInfo(const std::string& name, size_t bytes, const ml::SongPlayer& player) {
    const ml::SongImage& image = player.image;
    const ml::SongData song = ml::decodeSongImage(image);
    std::printf("song: %s (%zu bytes)\n", name.c_str(), bytes);
    std::printf("ticks per beat: %" PRIu32 "\n", image.ticksPerBeat);
    std::printf("end tick: %" PRIu32 "\n", image.endTick);
    std::printf("tempo changes: %zu\n", song.globalEvents.size());
    for (const ml::GlobalEvent& e : song.globalEvents) {
        // The tempo is in microseconds per beat: 500000 gives 60000000 / 500000 = 120.00 beats per
        // minute. A tempo of 0 is shown as 0.00 instead of being divided by.
        std::printf("  tick %" PRIu32 ": %.2f beats per minute (%" PRIu32 " us per beat), time signature %u/%u\n",
                    e.tick, e.tempo != 0 ? 60000000.0 / e.tempo : 0.0, e.tempo, e.numerator, e.denominator);
    }
    std::printf("events per channel:\n");
    for (int32_t c = 0; c < ml::kChannelCount; ++c) {
        const ml::ChannelEvents& ch = song.channels[c];
        // Notes decide: a channel with only program or controller events is still listed as none.
        if (ch.notes.empty()) {
            std::printf("  channel %2d: none\n", c);
            continue;
        }
        size_t controllers = 0;
        for (const auto& list : ch.controllers) controllers += list.size();
        std::printf("  channel %2d: %zu note events, %zu program, %zu pitch-bend, %zu controller\n", c,
                    ch.notes.size(), ch.programs.size(), ch.pitchBends.size(), controllers);
    }
    std::printf("patches used:");
    bool any = false;
    for (int32_t c = 0; c < ml::kChannelCount; ++c) {
        const ml::ChannelEvents& ch = song.channels[c];
        if (ch.notes.empty()) continue;
        std::vector<int> programs;
        // Program 0 is listed when a note comes before the first program change, say a note at
        // tick 0 and a change at tick 480; a change on the same tick as the first note counts as
        // in time. Comparing the front elements relies on both lists being in tick order.
        if (ch.programs.empty() || ch.programs.front().tick > ch.notes.front().tick) programs.push_back(0);
        for (const ml::ProgramEvent& p : ch.programs) {
            if (std::find(programs.begin(), programs.end(), p.program) == programs.end()) programs.push_back(p.program);
        }
        std::printf("%s channel %d:", any ? ";" : "", c);
        for (size_t i = 0; i < programs.size(); ++i) std::printf("%s %d", i == 0 ? "" : ",", programs[i]);
        any = true;
    }
    std::printf("%s\n", any ? "" : " none");
    std::printf("blocks: globals %" PRIu32 " bytes, patches %" PRIu32 " bytes, speech %" PRIu32 " bytes%s\n",
                image.globalsSize, image.patchSize, image.speechSize, image.speechUsed ? "" : " (not used)");
    std::printf("song length: %.2f s (%" PRIu64 " frames at %d Hz; %" PRIu32 " ms in whole seconds)\n",
                seconds(player.songFrames), player.songFrames, kSampleRate, player.songLength);
    std::printf("largest message step: %" PRIu32 " bytes\n", player.largestStep);
}

}  // namespace

// Runs in a fixed order: options, checks that need no song, loading, then either the description
// or the export. Usage errors end with status 2, failures while loading, describing or rendering
// with 1.
int main(int argc, char** argv) {
    ml::exitOnOutOfMemory(kProgram);
    CLI::App app{"Renders the Meadowlights song into a 16-bit stereo WAV file at 44100 Hz.", kProgram};
    std::string songFile;
    std::string bankFile;
    std::string outFile = kDefaultOut;
    bool info = false;
    std::string seedText;
    // 0 means that --threads was not given; the range check below keeps a user from entering it.
    int32_t threads = 0;
    ml::CommonOptions common;
    app.add_option("song,--song", songFile,
                   "MIDI file or song image to render instead of the embedded song; - reads it from standard input")
        ->type_name("SONG");
    app.add_option("--bank", bankFile, "Patch bank (TOML) for a MIDI file (default: the built-in General MIDI bank)")
        ->type_name("BANK.toml");
    CLI::Option* outOption = app.add_option("-o,--out", outFile,
                   std::string("WAV file to write; - writes it to standard output\n(default: \"") + kDefaultOut + "\")")
        ->type_name("FILE");
    app.add_flag("--info", info, "Tell what the song holds, on standard output, without rendering");
    // Kept as text so that seedCheck judges the digits as typed; count() later tells a seed of 0
    // from no seed.
    CLI::Option* seedOption =
        app.add_option("--seed", seedText,
                       "Seed for the LFO random waves, for repeatable files: a whole number from 0 to "
                       "4294967295 (default: a new seed from the clock each run)")
            ->type_name("N")
            ->check(ml::seedCheck());
    app.add_option("--threads", threads,
                   "Threads that render: a whole number from 1 to 256 (default: every core); the file is the same")
        ->type_name("N")
        ->check(ml::wholeNumberCheck(1, 256));
    ml::addCommonOptions(app, common, std::string(kProgram) + " " + ml::versionString());
    app.footer("The summary and the progress (on a terminal) go to standard error.\n");
    const int parsed = ml::parseCommandLine(app, argc, argv);
    if (parsed >= 0) return parsed;
    // --info renders nothing: a file named with it would silently not appear.
    if (info && outOption->count() > 0) {
        return ml::usageError(app, "--info writes no file, only the description on standard output; "
                                   "leave out --out, or --info to render");
    }
    // The song is read whole before the export starts, so nothing would stop
    // the WAV file from replacing it.
    for (const std::string* input : {&songFile, &bankFile}) {
        // The default output name is checked too. An option left out is an empty string, which
        // overwritesInput does not match, and comparing addresses tells which input was hit.
        if (!info && ml::overwritesInput(outFile, *input)) {
            return ml::usageError(app, outFile + " is the " + (input == &songFile ? "song to render" : "bank to render it with") +
                                           ": the WAV file would replace it; name another file with --out");
        }
    }
    uint32_t seed = 0;
    std::string seedError;
    if (seedOption->count() > 0) ml::parseSeed(seedText, seed, seedError);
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
    // A null pointer, not a value, means no seed, since 0 is a seed a user may ask for.
    auto player = ml::openSong(song, kSampleRate, seedOption->count() > 0 ? &seed : nullptr, error);
    if (!player) {
        complain(error);
        return 1;
    }
    if (info) {
        printInfo(song.name, song.size, *player);
        // stdout may be buffered, so a full disk can show only at the flush; ferror catches a
        // write that failed earlier. errno is cleared first so that an old value is not reported
        // as the reason.
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            complain(std::string("cannot write the description: ") +
                     (errno != 0 ? std::strerror(errno) : "write failed"));
            return 1;
        }
        return 0;
    }
    if (verbosity == ml::Verbosity::Verbose) {
        std::fprintf(stderr, "%s: rendering %s (%zu bytes, %.2f s, %" PRIu32 " steps) into %s%s\n", kProgram,
                     song.name.c_str(), song.size, seconds(player->songFrames), player->songSteps, outFile.c_str(),
                     seedOption->count() > 0 ? (", seed " + std::to_string(seed)).c_str() : "");
    }

    player->outputOpener = ml::openPlatformOutputFile;
    const bool toStdout = outFile == "-";
    // Tested before the export starts, so that no WAV bytes reach the terminal.
    if (toStdout && isatty(STDOUT_FILENO) == 1) {
        complain("standard output is a terminal; redirect it or name a file with --out");
        return 1;
    }
    player->exportThreads = threads;
    Progress progress{player.get(), std::chrono::steady_clock::now(), {}, false};
    const bool terminal = ml::stderrIsTerminal() && verbosity != ml::Verbosity::Quiet;
    // Without a terminal no callback is passed, so drawn stays false and clear does nothing.
    const bool written =
        player->renderToWave(outFile.c_str(), terminal ? &Progress::report : nullptr, &progress, &error);
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.start).count();
    // Has to precede the messages below, or their text would land on the progress line.
    progress.clear();
    if (!written) {
        complain("export failed: " + error);
        return 1;
    }
    // The export checks that it wrote every frame of the song.
    const uint64_t frames = player->songFrames;
    const double songSeconds = seconds(player->songFrames);
    if (verbosity == ml::Verbosity::Verbose && player->exportThreadsUsed < player->exportThreadsWanted) {
        complain("rendered with " + std::to_string(player->exportThreadsUsed) + " thread(s) instead of " +
                 std::to_string(player->exportThreadsWanted) + ": the system would not start more (the file is the "
                 "same)");
    }
    if (player->nonFiniteSamples != 0) {
        complain("warning: " + std::to_string(player->nonFiniteSamples) +
                 " samples of the mix were not finite numbers and were written as silence or full scale");
    }
    if (verbosity != ml::Verbosity::Quiet) {
        // The summary goes to stderr because stdout may be carrying the WAV data. A song of 180 s
        // written in 4 s reads 45.0 times faster; a measured time of 0 prints 0.0 rather than
        // being divided by.
        std::fprintf(stderr, "%s: song %.2f s, %" PRIu64 " frames written in %.2f s, %.1f times faster than real time\n",
                     toStdout ? "standard output" : outFile.c_str(), songSeconds, frames, taken,
                     taken > 0.0 ? songSeconds / taken : 0.0);
    }
    return 0;
}
