/*
 * Turns a MIDI song with lyrics into mono audio and a list of timed lines, the two things a
 * recognizer needs to be scored against the words. compileSung fills a SungSong; its song goes to
 * renderMono, through singerAlone when only the voice is wanted, and its lyrics report goes to
 * linesOf. spokenLines is the other source: it synthesizes the same words as plain speech and
 * writes its own line times. It collects samples through one file-level pointer, so two calls must
 * not overlap.
 */
#include "tests/listening/sung_lines.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "authoring/patch_bank.h"
#include "authoring/song_compiler.h"
#include "player/song_player.h"
#include "player/wave_export.h"

namespace ml::listening {

namespace {

constexpr uint32_t kRate = 44100;
// Zero-based index into the song's channels, so this is MIDI channel 16.
constexpr int32_t kSinger = 15;
constexpr double kCodaSeconds = 0.35;  // after the last note-off: closing consonants and their release
constexpr double kLeadSeconds = 0.05;  // before the first note-on

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Vowel pairs far apart in the mouth: the swapped singer sings the other one.
const std::map<std::string, std::string>& swappedVowels() {
    static const std::map<std::string, std::string> pairs = [] {
        std::map<std::string, std::string> m;
        const char* swaps[][2] = {{"ih", "aa"}, {"iy", "ao"}, {"eh", "uw"}, {"ae", "uh"}, {"ey", "ow"},
                                  {"ay", "oy"}, {"aw", "er"}, {"ah", "ix"}, {"ax", "iy"}};
        for (auto& s : swaps) {
            m[s[0]] = s[1];
            // The reverse direction is added only where the name has no partner yet. "iy" already
            // maps to "ao" when the last pair is reached, so "ax" becomes "iy" but "iy" still
            // becomes "ao".
            if (m.count(s[1]) == 0) m[s[1]] = s[0];
        }
        return m;
    }();
    return pairs;
}

// The texts with each vowel name replaced; digits, marks and consonants stay.
std::string swapTextVowels(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool swapped = false;
        if (i + 1 < text.size()) {
            std::string two = text.substr(i, 2);
            // Setting bit 0x20 lowers the case of a letter, so "IH" and "ih" both match; the
            // replacement is written in lower case either way.
            for (char& c : two) c = static_cast<char>(c | 0x20);
            auto it = swappedVowels().find(two);
            // A vowel starts here when the two letters are not the end of a
            // consonant name the reader would match first ("sh", "th", ...).
            if (it != swappedVowels().end() && std::isalpha(static_cast<unsigned char>(text[i])) != 0) {
                out += it->second;
                // Stepping past both letters keeps a replaced vowel from being looked up again and
                // swapped back.
                i += 2;
                swapped = true;
            }
        }
        if (!swapped) out += text[i++];
    }
    return out;
}

}  // namespace

bool compileSung(const std::string& midiPath, const std::string& bankPath, const authoring::LyricTiming& timing,
                 Vowels vowels, SungSong& out, std::string& why) {
    std::vector<uint8_t> midiBytes, bankBytes;
    if (!readFile(midiPath, midiBytes)) {
        why = midiPath + ": cannot read";
        return false;
    }
    authoring::MidiFile midi;
    authoring::MidiError midiError;
    if (!authoring::readMidiFile(midiBytes.data(), midiBytes.size(), midi, midiError)) {
        why = midiError.describe(midiPath);
        return false;
    }
    // A local copy: the lyric texts added below do not reach the built-in bank.
    authoring::Bank bank = authoring::defaultBank();
    if (!bankPath.empty()) {
        if (!readFile(bankPath, bankBytes)) {
            why = bankPath + ": cannot read";
            return false;
        }
        const std::string text(bankBytes.begin(), bankBytes.end());
        if (!authoring::readBank(text, bankPath, bank, why)) return false;
    }
    out.lyrics = authoring::LyricsReport{};
    // Marks where the bank's own texts end, so that the swap below leaves them as they were.
    const size_t before = bank.speech.size();
    if (!authoring::applyLyrics(midi, bank, {}, midiPath, timing, out.lyrics, why)) return false;
    // The swap has to come before compileSong, which takes the texts from the bank. The phrases in
    // out.lyrics keep the written words, so a swapped singer is still scored against the right
    // ones.
    if (vowels == Vowels::Swapped) {
        for (size_t t = before; t < bank.speech.size(); ++t) bank.speech[t] = swapTextVowels(bank.speech[t]);
    }
    out.texts = bank.speech;
    authoring::CompileReport report;
    return authoring::compileSong(midi, bank, midiPath, out.song, report, why);
}

SongData singerAlone(SongData song) {
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (c != kSinger) song.channels[c] = ChannelEvents{};
    }
    song.globals[3] = 0;   // reverb input
    song.globals[4] = 64;  // global delay mix: none
    song.globals[13] = 0;  // master compressor off
    return song;
}

std::vector<float> renderMono(const SongData& song, uint32_t seed) {
    std::vector<uint8_t> image;
    std::string why;
    if (!writeSongImage(song, image, why)) return {};
    auto player = std::make_unique<SongPlayer>();
    player->engine.setRandomSeed(seed);
    SongImageError error;
    if (!player->open(image.data(), image.size(), kRate, &error)) return {};
    player->play(0);
    const uint64_t frames = player->songFrames;
    std::vector<float> mono;
    mono.reserve(frames);
    std::vector<StereoFrame> block(4096);
    for (uint64_t done = 0; done < frames; done += block.size()) {
        // The last block is cut to what remains: 10000 frames render as 4096, 4096 and 1808.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), frames - done));
        player->render(block.data(), n, false);
        for (uint32_t i = 0; i < n; ++i) {
            // Averages the two sides and scales 16-bit values to floats: 32767 on both gives 1.0.
            mono.push_back((waveSample(block[i].left) + waveSample(block[i].right)) * (0.5f / 32767.0f));
        }
    }
    return mono;
}

std::vector<Line> linesOf(const authoring::LyricsReport& lyrics) {
    std::vector<Line> lines;
    for (size_t p = 0; p < lyrics.phrases.size(); ++p) {
        const authoring::SungPhrase& s = lyrics.phrases[p];
        double end = s.end + kCodaSeconds;
        // The coda must not run into the next phrase. With an end at 10.0 s and the next start at
        // 10.2 s, the line stops at 10.2 instead of 10.35; the next line begins at 10.15, so the
        // two can share the lead time.
        if (p + 1 < lyrics.phrases.size()) end = std::min(end, lyrics.phrases[p + 1].start);
        lines.push_back({std::max(0.0, s.start - kLeadSeconds), end, s.words});
    }
    return lines;
}

namespace {

std::vector<short>* spoken = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
    // The library passes a null buffer when synthesis ends. Samples arrive in pieces, hence the
    // append.
    if (wav != nullptr && spoken != nullptr) spoken->insert(spoken->end(), wav, wav + count);
    return 0;
}

}  // namespace

std::vector<float> spokenLines(const std::vector<std::string>& words, int32_t wordsPerMinute, uint32_t& rate,
                               std::vector<Line>& lines) {
    // Cleared before anything can fail, so a failed call leaves no lines to go with the empty
    // audio.
    lines.clear();
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (r <= 0 || espeak_SetVoiceByName("en-us") != EE_OK) return {};
    rate = static_cast<uint32_t>(r);
    espeak_SetSynthCallback(collect);
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    std::vector<short> samples;
    spoken = &samples;
    std::vector<float> out;
    for (const std::string& w : words) {
        out.insert(out.end(), rate, 0.0f);
        samples.clear();
        const std::string text = grammarWords(w);
        // In synchronous mode this returns after the callback has received all the samples, so
        // they can be read right away. The size counts the terminating zero.
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        const double start = double(out.size()) / rate;
        for (short s : samples) out.push_back(s / 32768.0f);
        // The margins stay inside the second of silence on either side: speech from 1.0 to 2.5 s
        // gives a line from 0.95 to 2.8 s, and the next speech starts at 3.5 s.
        lines.push_back({start - 0.05, double(out.size()) / rate + 0.3, w});
    }
    out.insert(out.end(), rate, 0.0f);
    // The samples are local to this call; the pointer must not outlive them.
    spoken = nullptr;
    return out;
}

}  // namespace ml::listening
