#include "tools/song_source.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "data/embedded_song.h"

namespace ml {

bool loadSong(const std::string& file, SongSource& song, std::string& error) {
    if (file.empty()) {
        const EmbeddedSong embedded = embeddedSongImage();
        song.data = embedded.data;
        song.size = embedded.size;
        song.name = "the embedded song";
        return true;
    }
    std::error_code code;
    if (std::filesystem::is_directory(file, code)) {
        error = file + " is a folder";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    song.fileBytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        error = "cannot read " + file;
        return false;
    }
    song.data = song.fileBytes.data();
    song.size = song.fileBytes.size();
    song.name = file;
    return true;
}

std::unique_ptr<SongPlayer> openSong(const SongSource& song, int32_t sampleRate, const uint32_t* seed,
                                     std::string& error) {
    auto player = std::make_unique<SongPlayer>();
    if (seed != nullptr) player->engine.setRandomSeed(*seed);
    SongImageError rejected;
    if (!player->open(song.data, song.size, sampleRate, &rejected)) {
        error = "cannot open " + song.name + ": " + rejected.message + " (byte offset " +
                std::to_string(rejected.offset) + ")";
        return nullptr;
    }
    return player;
}

}  // namespace ml
