// The player as a WebAssembly module: what the page's worker calls. One song
// player at a time, in this module's memory: the embedded song, or a MIDI
// file compiled with the built-in bank (or a bank the user gave). Play
// renders blocks on request for the audio worklet; Render Wave exports the
// whole song into memory, byte for byte the file the native programs write.
//
// The functions speak in plain numbers and pointers into the module's
// memory; the worker (web/player-worker.js) turns them into messages.

#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "data/embedded_song.h"
#include "player/output_file.h"
#include "player/song_player.h"

namespace {

// As many frames as the sound stream asks for in one fill cycle at most.
constexpr uint32_t kMaxRenderFrames = 16384;

std::unique_ptr<ml::SongPlayer> gPlayer;
std::vector<uint8_t> gImage;   // the compiled image of a MIDI file; empty for the embedded song
std::vector<uint8_t> gWave;    // the last export's file
std::string gMessage;          // why the last call failed, or the compiler's warnings
ml::StereoFrame gMix[kMaxRenderFrames];

// The export's file, kept in memory until the page offers it for download.
class MemoryOutput final : public ml::OutputFile {
public:
    bool write(const void* bytes, size_t size, std::string& error) override {
        try {
            const auto* p = static_cast<const uint8_t*>(bytes);
            bytes_.insert(bytes_.end(), p, p + size);
        } catch (const std::bad_alloc&) {
            error = "out of memory for the file";
            return false;
        }
        return true;
    }
    bool commit(std::string&) override {
        gWave.swap(bytes_);
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

std::unique_ptr<ml::OutputFile> openMemoryOutput(const char*, std::string&) {
    gWave.clear();
    return std::make_unique<MemoryOutput>();
}

EM_JS(void, reportProgress, (float fraction), {
    if (Module["onProgress"]) Module["onProgress"](fraction);
});

void progressCallback(void*, float fraction) { reportProgress(fraction); }

bool openImage(const uint8_t* data, size_t size, int hasSeed, uint32_t seed, const std::string& name) {
    gPlayer.reset();
    std::unique_ptr<ml::SongPlayer> player(new (std::nothrow) ml::SongPlayer());
    if (!player) {
        gMessage = "out of memory for the synthesizer";
        return false;
    }
    // The sample-and-hold waves start from the clock unless the page was
    // given a seed, as the window does with MEADOWLIGHTS_SEED.
    if (hasSeed != 0) player->engine.setRandomSeed(seed);
    // No threads in the page: the export renders on the worker alone, with
    // the same bytes as on any number of threads.
    player->exportThreads = 1;
    player->outputOpener = openMemoryOutput;
    ml::SongImageError rejected;
    if (!player->open(data, size, 44100, &rejected)) {
        gMessage = "cannot open " + name + ": " + rejected.message + " (byte offset " +
                   std::to_string(rejected.offset) + ")";
        return false;
    }
    gPlayer = std::move(player);
    return true;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint8_t* mlAllocate(int32_t size) {
    return static_cast<uint8_t*>(::operator new(static_cast<size_t>(size > 0 ? size : 1), std::nothrow));
}

EMSCRIPTEN_KEEPALIVE void mlRelease(uint8_t* p) { ::operator delete(p); }

EMSCRIPTEN_KEEPALIVE const char* mlMessage() { return gMessage.c_str(); }

// Opens the embedded song. 1 on success.
EMSCRIPTEN_KEEPALIVE int32_t mlOpenEmbedded(int32_t hasSeed, uint32_t seed) {
    gMessage.clear();
    gImage.clear();
    const ml::EmbeddedSong song = ml::embeddedSongImage();
    return openImage(song.data, song.size, hasSeed, seed, "the embedded song") ? 1 : 0;
}

// Opens a file the user dropped: a MIDI file, compiled with the bank's text
// (the built-in bank when bankSize is 0), or a song image. 1 on success; the
// message then holds the compiler's warnings, one a line, and otherwise why
// it failed.
EMSCRIPTEN_KEEPALIVE int32_t mlOpenFile(const uint8_t* data, int32_t size, const char* name, const char* bankText,
                                        int32_t bankSize, const char* bankName, int32_t hasSeed, uint32_t seed) {
    gMessage.clear();
    gPlayer.reset();
    const std::string songName(name);
    std::vector<uint8_t> image;
    if (ml::authoring::looksLikeMidi(data, static_cast<size_t>(size))) {
        ml::authoring::Bank bank = ml::authoring::defaultBank();
        std::vector<std::string> warnings;
        std::string error;
        if (bankSize > 0 && !ml::authoring::readBank(std::string_view(bankText, static_cast<size_t>(bankSize)),
                                                     bankName, bank, error, &warnings)) {
            gMessage = error;
            return 0;
        }
        ml::authoring::CompileReport report;
        if (!ml::authoring::compileSongImage(data, static_cast<size_t>(size), bank, songName, image, report, error)) {
            gMessage = error;
            return 0;
        }
        for (const std::string& w : report.warnings) warnings.push_back(songName + ": " + w);
        for (const std::string& w : warnings) gMessage += w + "\n";
    } else {
        if (bankSize > 0) {
            gMessage = "a bank goes with a MIDI file; " + songName + " is a song image";
            return 0;
        }
        image.assign(data, data + size);
    }
    gImage = std::move(image);
    const std::string warnings = gMessage;
    if (!openImage(gImage.data(), gImage.size(), hasSeed, seed, songName)) return 0;
    gMessage = warnings;
    return 1;
}

// The open song's length in milliseconds, whole seconds only.
EMSCRIPTEN_KEEPALIVE uint32_t mlSongLength() { return gPlayer ? gPlayer->songLength : 0; }

EMSCRIPTEN_KEEPALIVE void mlPlay() {
    if (gPlayer) gPlayer->play(0);
}

EMSCRIPTEN_KEEPALIVE void mlStop() {
    if (gPlayer) gPlayer->stop(0);
}

EMSCRIPTEN_KEEPALIVE int32_t mlIsPlaying() { return gPlayer && gPlayer->isPlaying() ? 1 : 0; }

// Renders the next `frames` frames of playback (at most kMaxRenderFrames)
// and returns where they are: interleaved left and right floats.
EMSCRIPTEN_KEEPALIVE float* mlRender(int32_t frames) {
    const uint32_t n = frames < 0 ? 0 : (static_cast<uint32_t>(frames) > kMaxRenderFrames ? kMaxRenderFrames
                                                                                          : static_cast<uint32_t>(frames));
    if (gPlayer) {
        gPlayer->render(gMix, n, false);
    } else {
        std::memset(gMix, 0, sizeof(ml::StereoFrame) * n);
    }
    return &gMix[0].left;
}

// Exports the whole song into memory, reporting progress to
// Module.onProgress; then stops, as the window does. 1 on success.
EMSCRIPTEN_KEEPALIVE int32_t mlRenderWave() {
    gMessage.clear();
    if (!gPlayer) {
        gMessage = "no song is open";
        return 0;
    }
    std::string error;
    const bool written = gPlayer->renderToWave("velmora mz4004 - meadowlights.wav", progressCallback, nullptr, &error);
    gPlayer->stop(0);
    if (!written) {
        gMessage = error.empty() ? "the export failed" : error;
        return 0;
    }
    return 1;
}

EMSCRIPTEN_KEEPALIVE const uint8_t* mlWaveData() { return gWave.data(); }
EMSCRIPTEN_KEEPALIVE int32_t mlWaveSize() { return static_cast<int32_t>(gWave.size()); }
EMSCRIPTEN_KEEPALIVE void mlReleaseWave() { std::vector<uint8_t>().swap(gWave); }

}  // extern "C"
