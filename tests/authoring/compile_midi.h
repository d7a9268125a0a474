#pragma once
// A MIDI file's bytes read and compiled against a bank as the song compiler
// does it, for the tests of what a compiled song holds and how it fails.
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/song_compiler.h"

namespace ml::test {

struct Compiled {
    bool read = false;  // the bytes were a MIDI file
    bool ok = false;    // and compiled
    SongData song;
    authoring::CompileReport report;
    std::string error;  // the reader's or the compiler's message, naming "song.mid"
};

inline Compiled compileMidi(const std::vector<uint8_t>& bytes, const authoring::Bank& bank) {
    Compiled c;
    authoring::MidiFile midi;
    authoring::MidiError midiError;
    if (!authoring::readMidiFile(bytes.data(), bytes.size(), midi, midiError)) {
        c.error = midiError.describe("song.mid");
        return c;
    }
    c.read = true;
    c.ok = authoring::compileSong(midi, bank, "song.mid", c.song, c.report, c.error);
    return c;
}

}  // namespace ml::test
