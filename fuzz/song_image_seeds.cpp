// Writes the seeds of the song image fuzz target into the folder named on the
// command line: the embedded song, a few seconds cut from it, a small song
// that uses every kind of event list, and one that changes to a program past
// the end of its patch table.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_image_writer.h"
#include "tests/support/patch_builder.h"

namespace {

bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

bool writeSong(const std::filesystem::path& path, const ml::SongData& song) {
    std::vector<uint8_t> image;
    std::string error;
    if (!ml::writeSongImage(song, image, error)) {
        std::fprintf(stderr, "meadowlights-song-image-seeds: %s: %s\n", path.string().c_str(), error.c_str());
        return false;
    }
    return writeFile(path, image);
}

// The embedded song up to `lastTick`, every list cut there.
ml::SongData cut(ml::SongData song, uint32_t lastTick) {
    auto keep = [lastTick](auto& list) {
        while (!list.empty() && list.back().tick > lastTick) list.pop_back();
    };
    for (ml::ChannelEvents& ch : song.channels) {
        keep(ch.notes);
        keep(ch.programs);
        keep(ch.pitchBends);
        for (auto& list : ch.controllers) keep(list);
        if (ch.notes.empty()) ch = ml::ChannelEvents{};
    }
    keep(song.globalEvents);
    song.endTick = lastTick;
    return song;
}

// Two patches with routes from every kind of source, notes on a low and the
// speech channel, and one event in every list.
ml::SongData everyList(const std::vector<uint8_t>& speech) {
    ml::SongData song;
    song.ticksPerBeat = 96;
    song.endTick = 400;
    song.globalEvents = {{0, 500000, 4, 4, 8}, {192, 400000, 3, 4, 8}};
    ml::test::TestPatch first = ml::test::basicPatch();
    first.routes = {{0, 100, 37}, {1, 90, 21}, {8, 80, 4}, {10, 70, 0}, {12, 60, 59}, {7, 122, 59}};
    ml::test::TestPatch second = ml::test::basicPatch();
    second.bytes[2] = 1;
    second.bytes[20] = 2;
    second.bytes[21] = 80;
    second.bytes[64] = 60;
    second.bytes[65] = 40;
    second.routes = {{11, 90, 45}, {9, 30, 67}};
    song.patches = ml::test::buildPatchMap({first, second});
    song.globals = ml::test::songGlobals();
    song.speech = speech;
    for (int c : {0, 15}) {
        ml::ChannelEvents& ch = song.channels[c];
        ch.notes = {{0, 60, 100}, {96, 60, 0}, {96, 64, 90}, {288, 64, 0}};
        ch.programs = {{0, 0}, {192, 1}};
        ch.pitchBends = {{48, 0, 64}, {144, 100, 70}};
        for (int k = 0; k < ml::kControllerCount; ++k) ch.controllers[k] = {{static_cast<uint32_t>(10 * k), 127}};
    }
    return song;
}

// A song whose one channel changes to a program past the end of the patch
// table, which the synthesizer ignores. The table holds program 0 alone;
// program 6's entry, read from program 0's bytes 20..23 (16384), points at
// a second copy of the patch, so the player's check of the programs a song
// selects passes.
ml::SongData pastTable() {
    ml::SongData song;
    song.ticksPerBeat = 96;
    song.endTick = 200;
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    song.patches = ml::test::buildPatchMap({ml::test::basicPatch()});
    const std::vector<uint8_t> patch(song.patches.begin() + 4, song.patches.end());
    song.patches.resize(16384);
    song.patches.insert(song.patches.end(), patch.begin(), patch.end());
    song.globals = ml::test::songGlobals();
    song.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
    song.channels[0].programs = {{0, 6}};
    return song;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: meadowlights-song-image-seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    const ml::EmbeddedSong embedded = ml::embeddedSongImage();
    ml::SongImage image{};
    ml::SongImageError error;
    if (!ml::readSongImage(embedded.data, embedded.size, image, error)) {
        std::fprintf(stderr, "meadowlights-song-image-seeds: the embedded song: %s\n", error.message.c_str());
        return 1;
    }
    const ml::SongData song = ml::decodeSongImage(image);
    const bool ok = writeSong(folder / "opening.song", cut(song, song.ticksPerBeat * 4)) &&
                    writeSong(folder / "every_list.song", everyList(song.speech)) &&
                    writeSong(folder / "past_table.song", pastTable()) &&
                    writeFile(folder / "embedded.song", std::vector<uint8_t>(embedded.data, embedded.data + embedded.size));
    return ok ? 0 : 1;
}
