// Song images the player plays, turned back into a MIDI file and a bank as
// `meadowlights-songc --decompile` does and compiled again: every one must
// decompile, into files the compiler accepts, and when it warned of no
// change, into an image that renders the same samples as the one it came from.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "player/song_image.h"
#include "tools/song_source.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr uint32_t kFramesCompared = kRate / 2;
constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kSeed = 1;

// The first frames of the song in `bytes`, or empty when the player refuses it.
std::vector<ml::StereoFrame> rendered(const uint8_t* bytes, size_t size) {
    ml::SongSource song;
    ml::useSongBytes(bytes, size, "the input", song);
    std::string error;
    std::unique_ptr<ml::SongPlayer> player = ml::openSong(song, kRate, &kSeed, error);
    std::vector<ml::StereoFrame> frames;
    if (!player) return frames;
    player->play(0);
    frames.resize(kFramesCompared);
    for (uint32_t done = 0; done < kFramesCompared; done += kBlockFrames)
        player->render(frames.data() + done, std::min(kBlockFrames, kFramesCompared - done), false);
    return frames;
}

bool sameSamples(const std::vector<ml::StereoFrame>& a, const std::vector<ml::StereoFrame>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ml::StereoFrame)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ml::authoring;
    const std::vector<ml::StereoFrame> before = rendered(data, size);
    if (before.empty()) return 0;  // not a song the player plays

    ml::SongImage located;
    ml::SongImageError rejected;
    if (!ml::readSongImage(data, size, located, rejected)) std::abort();  // the player read it
    MidiFile midi;
    Bank bank;
    std::vector<std::string> warnings;
    std::string error;
    // Every image the player plays can be decompiled.
    if (!decompileSong(ml::decodeSongImage(located), midi, bank, warnings, error)) {
        std::fprintf(stderr, "a playable image the decompiler refuses: %s\n", error.c_str());
        std::abort();
    }

    Bank reread;
    if (!readBank(writeBank(bank), "bank.toml", reread, error)) std::abort();
    const std::vector<uint8_t> bytes = writeMidiFile(midi);
    std::vector<uint8_t> image;
    CompileReport report;
    if (!compileSongImage(bytes.data(), bytes.size(), reread, "song.mid", image, report, error)) std::abort();
    if (warnings.empty() && !sameSamples(rendered(image.data(), image.size()), before)) std::abort();
    return 0;
}
