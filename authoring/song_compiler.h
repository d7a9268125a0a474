#pragma once
// MIDI file + patch bank -> song image, and back.
//
// Compiling merges the tracks by tick. Events of one tick keep the order of
// their tracks (lower track first) and, within a track, of the file, with one
// exception that sequencers expect: a note-off that ends a note started
// earlier comes before a note-on of the same key and channel at that tick, so
// a repeated key restarts rather than being cut at once.
//
// The sustain pedal (MIDI controller 64, unless the bank maps it to one of
// the synthesizer's controllers) holds back the note-offs of its channel
// until it comes up; a key struck again under the pedal ends its held note.
// Expression (controller 11) scales the volume controller the same way,
// unless the bank maps it itself.

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/lyrics.h"
#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "player/song_image_writer.h"

namespace ml::authoring {

struct CompileReport {
    std::vector<std::string> warnings;  // each a sentence without the program's name
    int32_t movedChannel = -1;          // MIDI channel 16 moved to this engine channel, or -1
    // Lyric words the singer cannot say, sung on an open vowel: the first
    // few and the latest, as the lyrics keep them, and how many in all.
    std::vector<LyricSlip> unpronounced;
    size_t unpronouncedCount = 0;
    int32_t sungChannel = -1;           // MIDI channel (0..15) whose lyrics were sung, or -1
    // Why a player refuses the image when it is not for its timing (which
    // the compile tells at the file's place): its patches. Empty when the
    // player takes it.
    std::string playerRefusal;
};

// `midiName` names the file in messages: "song.mid: track 3, tick 1920: ...".
// Lyrics (lyric events in the file, [[lyrics]] in the bank) become the
// singer's texts first (authoring/lyrics.h); the track they belong to plays
// on MIDI channel 16, the singer's.
bool compileSong(const MidiFile& midi, const Bank& bank, const std::string& midiName, SongData& song,
                 CompileReport& report, std::string& error);

// Reads, compiles and writes the image in one go.
bool compileSongImage(const uint8_t* midiData, size_t midiSize, const Bank& bank, const std::string& midiName,
                      std::vector<uint8_t>& image, CompileReport& report, std::string& error);

// The words the singer cannot say, one message each: the first few with
// their places, each ended by `remedy`, then how many more up to the last,
// ended by `remedyForMore` (a file may hold millions).
std::vector<std::string> unpronouncedMessages(const CompileReport& report, const std::string& midiName,
                                              const std::string& remedy, const std::string& remedyForMore);

// The MIDI file (a conductor track with tempo and time signatures, then one
// track per channel that plays) and the bank that compile to `song` again.
bool decompileSong(const SongData& song, MidiFile& midi, Bank& bank, std::vector<std::string>& warnings,
                   std::string& error);
// The same, with the MIDI file's bytes written as its events are made: a
// large image's events would take several times the file's size.
bool decompileSongToFile(const SongData& song, std::vector<uint8_t>& midiFile, Bank& bank,
                         std::vector<std::string>& warnings, std::string& error);

}  // namespace ml::authoring
