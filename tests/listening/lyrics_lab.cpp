// Measures how well the recognizer understands the singer under one set of
// lyric timing rules: compiles a song with lyrics, renders the singer alone
// (or the whole mix) and counts the lines understood. Driven by
// scripts/lyrics-lab.sh; not installed.
//
//   lyrics_lab SONG.mid BANK.toml [--multiplier N] [--hold vowel|clipped|consonant|schwa]
//              [--speed BLOCKS] [--mix] [--swap] [--espeak WPM] [--seed N] [--raw FILE] [-v]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/listening/sung_lines.h"

using namespace ml;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lyrics_lab SONG.mid BANK.toml [options]\n");
        return 2;
    }
    authoring::LyricTiming timing;
    bool mix = false, verbose = false, wet = false;
    int32_t espeakRate = 0;
    uint32_t seed = 1u;
    std::string rawPath;
    listening::Vowels vowels = listening::Vowels::AsWritten;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--multiplier" && i + 1 < argc) timing.vowelMultiplier = std::atoi(argv[++i]);
        else if (a == "--hold" && i + 1 < argc) timing.hold = argv[++i];
        else if (a == "--speed" && i + 1 < argc) timing.blocksPerStep = std::atoi(argv[++i]);
        else if (a == "--espeak" && i + 1 < argc) espeakRate = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--raw" && i + 1 < argc) rawPath = argv[++i];
        else if (a == "--mix") mix = true;
        else if (a == "--wet") wet = true;
        else if (a == "--swap") vowels = listening::Vowels::Swapped;
        else if (a == "-v") verbose = true;
        else {
            std::fprintf(stderr, "lyrics_lab: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    listening::SungSong sung;
    std::string why;
    if (!listening::compileSung(argv[1], std::string(argv[2]) == "-" ? "" : argv[2], timing, vowels, sung, why)) {
        std::fprintf(stderr, "lyrics_lab: %s\n", why.c_str());
        return 1;
    }
    for (const std::string& w : sung.lyrics.warnings) std::fprintf(stderr, "lyrics_lab: warning: %s\n", w.c_str());
    std::vector<listening::Line> lines = listening::linesOf(sung.lyrics);
    std::vector<std::string> choices;
    for (const auto& l : lines) choices.push_back(l.words);
    std::vector<float> audio;
    uint32_t rate = 44100;
    if (espeakRate > 0) {
        audio = listening::spokenLines(choices, espeakRate, rate, lines);
    } else {
        SongData song = sung.song;
        if (!mix) {
            song = listening::singerAlone(song);
            if (wet) song.globals = sung.song.globals;  // the singer alone with its reverb and echo
        }
        audio = listening::renderMono(song, seed);
    }
    if (!rawPath.empty()) {  // the audio the recognizer hears, as 32-bit floats at 44100 Hz
        FILE* raw = std::fopen(rawPath.c_str(), "wb");
        if (raw) {
            std::fwrite(audio.data(), sizeof(float), audio.size(), raw);
            std::fclose(raw);
        }
    }
    std::vector<listening::Heard> heard;
    if (!listening::listen(audio, rate, lines, choices, heard, why)) {
        std::fprintf(stderr, "lyrics_lab: %s\n", why.c_str());
        return 1;
    }
    if (verbose) {
        for (const std::string& t : sung.texts) std::printf("text: %s\n", t.c_str());
        for (size_t i = 0; i < heard.size(); ++i) {
            std::printf("%s %6.2f-%6.2f %-40s | %s\n", heard[i].understood ? "ok " : "BAD", lines[i].start,
                        lines[i].end, heard[i].expected.c_str(), heard[i].heard.c_str());
        }
    }
    std::printf("%d/%zu\n", listening::understoodCount(heard), heard.size());
    return 0;
}
