// Any bytes through the MIDI reader and, when they read, through the compiler
// with the built-in bank (see below for its ring-out) and the image writer: nothing may crash, hang or read
// out of bounds; every image the compiler writes must be one the image reader
// accepts, and decompiling one the player plays must give a MIDI file and a
// bank that compile to the same image again (the compile of a file refuses
// what the player would).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "player/song_image.h"
#include "player/song_player.h"

namespace {

std::vector<uint8_t> recompiled(const std::vector<uint8_t>& image) {
    using namespace ml::authoring;
    ml::SongImage located;
    ml::SongImageError rejected;
    if (!ml::readSongImage(image.data(), image.size(), located, rejected)) std::abort();
    MidiFile midi;
    Bank bank;
    std::vector<std::string> warnings;
    std::string error;
    if (!decompileSong(ml::decodeSongImage(located), midi, bank, warnings, error) || !warnings.empty()) std::abort();
    Bank reread;
    if (!readBank(writeBank(bank), "bank.toml", reread, error)) std::abort();
    const std::vector<uint8_t> bytes = writeMidiFile(midi);
    std::vector<uint8_t> again;
    CompileReport report;
    if (!compileSongImage(bytes.data(), bytes.size(), reread, "song.mid", again, report, error)) std::abort();
    return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ml::authoring;
    MidiFile midi;
    MidiError midiError;
    if (!readMidiFile(data, size, midi, midiError)) return 0;
    ml::SongData song;
    CompileReport report;
    std::string error;
    // The built-in bank rings a song out, which renders up to sixteen
    // seconds of it: some fifty times the rest of an input. One input in 64
    // rings out; the others end at their last event, so the reader and the
    // compiler see many more inputs, and the renderer has its own target.
    // The choice follows a hash of the whole input, so that a mutation of
    // an input that rang out (the corpus gathers them, for the coverage of
    // the render) rings out no more often than any other.
    static const Bank endsAtLastEvent = [] {
        Bank b = defaultBank();
        b.midiFiles.ringOutSeconds = -1;
        return b;
    }();
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    const Bank& bank = (hash >> 26) == 0 ? defaultBank() : endsAtLastEvent;
    if (!compileSong(midi, bank, "fuzz.mid", song, report, error)) return 0;
    std::vector<uint8_t> image;
    if (!ml::writeSongImage(song, image, error)) return 0;
    // Past the player's limits (a step's messages, the length): refused by
    // the compile of a file, so by the compile of the decompiled one too.
    static auto player = std::make_unique<ml::SongPlayer>();
    if (!player->open(image.data(), image.size(), 44100)) return 0;
    if (recompiled(image) != image) std::abort();
    return 0;
}
