// Any bytes through the MIDI reader and, when they read, through the compiler
// with the built-in bank and the image writer: nothing may crash, hang or
// read out of bounds, and every image the compiler writes must be one the
// image reader accepts.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "player/song_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ml::authoring;
    MidiFile midi;
    MidiError midiError;
    if (!readMidiFile(data, size, midi, midiError)) return 0;
    ml::SongData song;
    CompileReport report;
    std::string error;
    if (!compileSong(midi, defaultBank(), "fuzz.mid", song, report, error)) return 0;
    std::vector<uint8_t> image;
    if (!ml::writeSongImage(song, image, error)) return 0;
    ml::SongImage located;
    ml::SongImageError rejected;
    if (!ml::readSongImage(image.data(), image.size(), located, rejected)) std::abort();
    return 0;
}
