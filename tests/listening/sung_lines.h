#pragma once
// The song's sung lines, compiled, rendered and handed to the recognizer:
// shared by the listening test and scripts/lyrics-lab.sh, which measured the
// timing rules the compiler uses.

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/lyrics.h"
#include "player/song_image_writer.h"
#include "tests/listening/listening.h"

namespace ml::listening {

struct SungSong {
    SongData song;
    authoring::LyricsReport lyrics;
    std::vector<std::string> texts;  // the singer's texts as compiled
};

enum class Vowels { AsWritten, Swapped };

// Compiles a MIDI file and a bank (the built-in one when `bankPath` is empty)
// with the given lyric timing. `Swapped` exchanges the vowels of the texts
// the lyrics produce (ih for aa, iy for ao, ...): a singer that sings the
// wrong words in the right rhythm.
bool compileSung(const std::string& midiPath, const std::string& bankPath, const authoring::LyricTiming& timing,
                 Vowels vowels, SungSong& out, std::string& why);

// The song with every channel but the singer's emptied and the master reverb,
// delay and compressor taken out.
SongData singerAlone(SongData song);

// The song rendered as the export renders it (44100 Hz, 16-bit), mixed to mono.
std::vector<float> renderMono(const SongData& song, uint32_t seed);

// The sung phrases as lines to listen to: each from its first note-on to a
// little after its last note-off, where the closing consonants end.
std::vector<Line> linesOf(const authoring::LyricsReport& lyrics);

// Speech of the same lines by the speech library (its US English voice at
// `wordsPerMinute`), one line after another with a second of silence between;
// `lines` gets where each one lies. Empty when the library is missing.
std::vector<float> spokenLines(const std::vector<std::string>& words, int32_t wordsPerMinute, uint32_t& rate,
                               std::vector<Line>& lines);

}  // namespace ml::listening
