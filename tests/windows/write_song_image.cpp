// Test helper: writes the image of a song source (player/song_text.h) to a
// file, for the tools' --song option.
//
//   write_song_image SOURCE.txt IMAGE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "player/song_image_writer.h"
#include "player/song_text.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_song_image SOURCE.txt IMAGE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ml::SongData song;
    std::string error;
    std::vector<uint8_t> image;
    if (!in || !ml::parseSongText(text, song, error) || !ml::writeSongImage(song, image, error)) {
        std::fprintf(stderr, "write_song_image: %s: %s\n", argv[1], error.empty() ? "cannot read" : error.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return out.good() ? 0 : 1;
}
