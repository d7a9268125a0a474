#include "tools/song_source.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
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

bool loadSong(const std::string& file, const std::string& bankFile, SongSource& song,
              std::vector<std::string>& warnings, std::string& error) {
    if (!loadSong(file, song, error)) return false;
    const bool midi = authoring::looksLikeMidi(song.data, song.size);
    if (!midi) {
        if (bankFile.empty()) return true;
        error = "--bank goes with a MIDI file; " + song.name + " is a song image";
        return false;
    }
    authoring::Bank bank = authoring::defaultBank();
    if (!bankFile.empty()) {
        SongSource text;
        if (!loadSong(bankFile, text, error)) return false;
        if (!authoring::readBank(std::string(text.fileBytes.begin(), text.fileBytes.end()), bankFile, bank, error,
                                 &warnings)) {
            return false;
        }
    }
    std::vector<uint8_t> image;
    authoring::CompileReport report;
    if (!authoring::compileSongImage(song.data, song.size, bank, song.name, image, report, error)) return false;
    for (const std::string& w : report.warnings) warnings.push_back(song.name + ": " + w);
    song.fileBytes = std::move(image);
    song.data = song.fileBytes.data();
    song.size = song.fileBytes.size();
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
