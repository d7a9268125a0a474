// Song images the player plays, turned back into a MIDI file and a bank as
// `meadowlights-songc --decompile` does and compiled again: every one must
// decompile, into files the compiler accepts, and when it warned of no
// change, into an image that renders the same samples as the one it came from.

#include <algorithm>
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
constexpr uint32_t kFramesCompared = 4096;  // from each place
constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kSeed = 1;

// Frames of the song in `bytes` from its start and from `middle` (ms, a
// seek), or empty when the player refuses it; `middle` is taken from the
// song when it is null. Two short stretches reach the events of a long song
// in a fraction of the time a long one from the start would take.
std::vector<ml::StereoFrame> rendered(const uint8_t* bytes, size_t size, uint32_t* middle) {
    ml::SongSource song;
    ml::useSongBytes(bytes, size, "the input", song);
    std::string error;
    std::unique_ptr<ml::SongPlayer> player = ml::openSong(song, kRate, &kSeed, error);
    std::vector<ml::StereoFrame> frames;
    if (!player) return frames;
    if (*middle == UINT32_MAX) *middle = static_cast<uint32_t>(player->songFrames / 2 * ml::kTimeBase / kRate);
    frames.resize(2 * kFramesCompared);
    ml::StereoFrame* out = frames.data();
    for (const uint32_t from : {0u, *middle}) {
        player->play(from);
        for (uint32_t done = 0; done < kFramesCompared; done += kBlockFrames, out += kBlockFrames)
            player->render(out, std::min(kBlockFrames, kFramesCompared - done), false);
    }
    return frames;
}

bool sameSamples(const std::vector<ml::StereoFrame>& a, const std::vector<ml::StereoFrame>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ml::StereoFrame)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ml::authoring;
    uint32_t middle = UINT32_MAX;
    const std::vector<ml::StereoFrame> before = rendered(data, size, &middle);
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
    if (warnings.empty() && !sameSamples(rendered(image.data(), image.size(), &middle), before)) std::abort();
    return 0;
}
