// The singer is understood: a speech recognizer (pocketsphinx, US English
// model) picks which of the song's lines was sung, from a grammar of its 12
// different lines, on each of the 22 sung lines cut out by time. The song
// as it ships must be understood (the singer alone, dry: at least 18 lines;
// the whole mix: at least 12); a singer that sings the wrong vowels in the
// right rhythm must not be, and the speech library saying the same words
// must be, or the measure itself is broken.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "player/song_image.h"
#include "tests/listening/sung_lines.h"

namespace ml::listening {
namespace {

constexpr uint32_t kSeed = 20261222u;  // the loudness test's seed: the LFO waves of the export
constexpr int32_t kSungLines = 22;
constexpr int32_t kAloneAtLeast = 18;
constexpr int32_t kMixAtLeast = 12;

const std::string kSource = MEADOWLIGHTS_SOURCE_DIR;

// The song's sung lines as the compiler places them, compiled from the
// committed MIDI file and bank (the embedded song is compiled from the same
// files, with the same rules).
const SungSong& sungSong(Vowels vowels = Vowels::AsWritten) {
    auto make = [](Vowels v) {
        SungSong s;
        std::string why;
        EXPECT_TRUE(compileSung(kSource + "/data/meadowlights.mid", kSource + "/data/meadowlights.toml",
                                authoring::LyricTiming{}, v, s, why))
            << why;
        return s;
    };
    static const SungSong asWritten = make(Vowels::AsWritten);
    static const SungSong swapped = make(Vowels::Swapped);
    return vowels == Vowels::Swapped ? swapped : asWritten;
}

SongData embeddedSong() {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    EXPECT_TRUE(readSongImage(song.data, song.size, image, error)) << error.message;
    return decodeSongImage(image);
}

std::vector<std::string> wordsOf(const std::vector<Line>& lines) {
    std::vector<std::string> words;
    for (const Line& l : lines) words.push_back(l.words);
    return words;
}

int32_t understood(const std::vector<float>& audio, uint32_t rate, const std::vector<Line>& lines,
                   const std::vector<std::string>& choices) {
    std::vector<Heard> heard;
    std::string why;
    EXPECT_TRUE(listen(audio, rate, lines, choices, heard, why)) << why;
    for (const Heard& h : heard) {
        if (!h.understood) std::printf("  not understood: \"%s\", heard \"%s\"\n", h.expected.c_str(), h.heard.c_str());
    }
    return understoodCount(heard);
}

TEST(Listening, TheSongHasTwentyTwoSungLinesOfTwelveKinds) {
    const std::vector<Line> lines = linesOf(sungSong().lyrics);
    ASSERT_EQ(lines.size(), size_t(kSungLines));
    std::vector<std::string> kinds;
    for (const Line& l : lines) {
        const std::string w = grammarWords(l.words);
        if (std::find(kinds.begin(), kinds.end(), w) == kinds.end()) kinds.push_back(w);
    }
    EXPECT_EQ(kinds.size(), 12u);
    EXPECT_EQ(lines.front().words, "Down by the ri-ver the light is low");
}

TEST(Listening, TheSingerAloneIsUnderstood) {
    const std::vector<Line> lines = linesOf(sungSong().lyrics);
    const int32_t n = understood(renderMono(singerAlone(embeddedSong()), kSeed), 44100, lines, wordsOf(lines));
    std::printf("singer alone: %d of %d lines\n", n, kSungLines);
    EXPECT_GE(n, kAloneAtLeast);
}

TEST(Listening, TheWholeSongIsUnderstood) {
    const std::vector<Line> lines = linesOf(sungSong().lyrics);
    const int32_t n = understood(renderMono(embeddedSong(), kSeed), 44100, lines, wordsOf(lines));
    std::printf("whole song: %d of %d lines\n", n, kSungLines);
    EXPECT_GE(n, kMixAtLeast);
}

TEST(Listening, ASingerWithSwappedVowelsIsNotUnderstood) {
    const std::vector<Line> lines = linesOf(sungSong().lyrics);
    const int32_t n =
        understood(renderMono(singerAlone(sungSong(Vowels::Swapped).song), kSeed), 44100, lines, wordsOf(lines));
    std::printf("swapped vowels: %d of %d lines\n", n, kSungLines);
    EXPECT_LT(n, kAloneAtLeast);
}

TEST(Listening, TheSpeechLibrarySayingTheWordsIsUnderstood) {
    const std::vector<std::string> words = wordsOf(linesOf(sungSong().lyrics));
    uint32_t rate = 0;
    std::vector<Line> spokenAt;
    const std::vector<float> audio = spokenLines(words, 175, rate, spokenAt);
    ASSERT_FALSE(audio.empty()) << "the speech library did not speak";
    const int32_t n = understood(audio, rate, spokenAt, words);
    std::printf("speech library: %d of %d lines\n", n, kSungLines);
    EXPECT_GE(n, kAloneAtLeast);
}

TEST(Listening, AKaraokeFileSingsItsWordsWithTheBuiltInBank) {
    // Lyric events on MIDI channel 1, a chord pad and a beat: the compiler
    // puts the sung track on the singer.
    SungSong karaoke;
    std::string why;
    ASSERT_TRUE(compileSung(kSource + "/tests/listening/fixtures/karaoke.mid", "", authoring::LyricTiming{},
                            Vowels::AsWritten, karaoke, why))
        << why;
    EXPECT_EQ(karaoke.lyrics.sungChannel, 0);
    const std::vector<Line> lines = linesOf(karaoke.lyrics);
    ASSERT_EQ(lines.size(), 4u);
    const int32_t n = understood(renderMono(singerAlone(karaoke.song), kSeed), 44100, lines, wordsOf(lines));
    std::printf("karaoke fixture, singer alone: %d of 4 lines\n", n);
    EXPECT_GE(n, 3);
}

}  // namespace
}  // namespace ml::listening
