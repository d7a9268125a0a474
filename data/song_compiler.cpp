// Build-time tool: turns a song source (player/song_text.h) into a C++ file
// that holds its image, after checking that the player accepts the image.
//
//   meadowlights-song-compiler SOURCE.txt OUTPUT.cpp

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "player/song_image_writer.h"
#include "player/song_player.h"
#include "player/song_text.h"

namespace {

int failWith(const std::string& message) {
    std::fprintf(stderr, "meadowlights-song-compiler: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return failWith("usage: meadowlights-song-compiler SOURCE.txt OUTPUT.cpp");
    const std::string source = argv[1];
    const std::string output = argv[2];

    std::ifstream in(source, std::ios::binary);
    if (!in) return failWith("cannot read " + source);
    const std::string text((std::istreambuf_iterator<char>(in)), {});

    ml::SongData song;
    std::string error;
    if (!ml::parseSongText(text, song, error)) return failWith(source + ":" + error);
    std::vector<uint8_t> image;
    if (!ml::writeSongImage(song, image, error)) return failWith(source + ": " + error);

    auto player = std::make_unique<ml::SongPlayer>();
    ml::SongImageError rejected;
    if (!player->open(image.data(), image.size(), 44100, &rejected)) {
        return failWith(source + ": the player refuses the image: " + rejected.message + " (byte offset " +
                        std::to_string(rejected.offset) + ")");
    }

    std::ostringstream cpp;
    cpp << "// Generated from " << source.substr(source.find_last_of('/') + 1)
        << " by meadowlights-song-compiler. Do not edit.\n"
        << "#include \"data/embedded_song.h\"\n\nnamespace ml {\nnamespace {\n"
        << "const uint8_t kSongImage[" << image.size() << "] = {";
    for (size_t i = 0; i < image.size(); ++i) {
        if (i % 20 == 0) cpp << "\n   ";
        cpp << ' ' << static_cast<unsigned>(image[i]) << ',';
    }
    cpp << "\n};\n}  // namespace\n\n"
        << "EmbeddedSong embeddedSongImage() noexcept { return {kSongImage, sizeof(kSongImage)}; }\n\n"
        << "}  // namespace ml\n";

    const std::string partial = output + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << cpp.str();
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            return failWith("cannot write " + partial);
        }
    }
    if (std::rename(partial.c_str(), output.c_str()) != 0) {
        std::remove(partial.c_str());
        return failWith("cannot rename " + partial + " to " + output);
    }
    std::printf("%s: %zu bytes, %.1f s\n", output.c_str(), image.size(), double(player->songFrames) / 44100.0);
    return 0;
}
