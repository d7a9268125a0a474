#pragma once
// The song a command-line tool works on: the embedded one, or an image file
// named on the command line, opened in a player.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"

namespace ml {

struct SongSource {
    std::vector<uint8_t> fileBytes;  // the image read from a file; empty for the embedded song
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::string name;                // for messages
    std::string compiledWith;        // the bank a MIDI file was compiled with, for messages; empty for an image
};

// The file name that stands for standard input.
constexpr const char* kStandardInput = "-";

// Reads `file` ("-": standard input), or takes the embedded song when `file` is empty. A regular
// file larger than kMaxSongImageSize is refused before anything is read; any
// other file (a pipe, a device) is read up to that limit and refused when it
// goes on. On failure `error` says why; nothing throws.
bool loadSong(const std::string& file, SongSource& song, std::string& error);

// As loadSong, but a file that starts like a MIDI file ("MThd") is compiled
// in memory with the patch bank `bankFile` (the built-in bank when empty);
// the compiler's warnings go to `warnings`.
bool loadSong(const std::string& file, const std::string& bankFile, SongSource& song,
              std::vector<std::string>& warnings, std::string& error);

// Takes `size` bytes at `data`, kept where they are, as the song called `name`.
void useSongBytes(const uint8_t* data, size_t size, const std::string& name, SongSource& song);

// Opens `song` at `sampleRate` in a new player (it holds the whole
// synthesizer: one allocation, not the stack), seeding the LFO random waves
// when `seed` is given. On failure `error` says what is wrong and where.
std::unique_ptr<SongPlayer> openSong(const SongSource& song, int32_t sampleRate, const uint32_t* seed,
                                     std::string& error);

}  // namespace ml
