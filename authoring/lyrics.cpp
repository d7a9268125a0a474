#include "authoring/lyrics.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "authoring/bank_text.h"
#include "authoring/lyrics_pronounce.h"
#include "player/song_player.h"
#include "synth/engine/speech_block.h"
#include "synth/speech/phoneme_table.h"

namespace ml::authoring {

namespace {

// The speech library's English phonemes in the singer's names. Vowels with a
// following "r" or schwa in the library ("A@" in "stars", "aI3" in "fire")
// become the vowel and "r", so the syllable keeps one vowel. Flaps and
// glottal stops become their nearest plain consonants.
struct PhonemeMapping {
    const char* library;
    const char* singer;  // one or two names, separated by a space
};
constexpr PhonemeMapping kPhonemeMap[] = {
    // vowels
    {"a", "ae"}, {"aa", "ae"}, {"a#", "ax"}, {"a2", "ax"}, {"A:", "aa"}, {"A", "aa"}, {"A@", "aa r"},
    {"0", "aa"}, {"0#", "aa"}, {"O", "ao"}, {"O:", "ao"}, {"O2", "ao"}, {"O@", "ao r"}, {"o@", "ao r"},
    {"o", "ow"}, {"oU", "ow"}, {"oU#", "ow"}, {"OI", "oy"}, {"aI", "ay"}, {"aI@", "ay r"}, {"aI3", "ay r"},
    {"aU", "aw"}, {"aU@", "aw r"}, {"E", "eh"}, {"E2", "eh"}, {"E#", "eh"}, {"e@", "eh r"}, {"eI", "ey"},
    {"e", "ey"}, {"I", "ih"}, {"I2", "ih"}, {"I#", "ih"}, {"i", "iy"}, {"i:", "iy"}, {"i@", "iy r"},
    {"i@3", "iy r"}, {"V", "ah"}, {"U", "uh"}, {"u:", "uw"}, {"u", "uw"}, {"U@", "uh r"}, {"@", "ax"},
    {"@2", "ax"}, {"@5", "ax"}, {"@-", "ax"}, {"@#", "ax"}, {"3", "er"}, {"3:", "er"}, {"@L", "el"},
    // consonants
    {"p", "p"}, {"b", "b"}, {"t", "t"}, {"d", "d"}, {"k", "k"}, {"g", "g"}, {"f", "f"}, {"v", "v"},
    {"T", "th"}, {"D", "dh"}, {"s", "s"}, {"z", "z"}, {"S", "sh"}, {"Z", "zh"}, {"h", "h"}, {"x", "h"},
    {"C", "h"}, {"m", "m"}, {"n", "n"}, {"N", "ng"}, {"n-", "n"}, {"m-", "m"}, {"l", "l"}, {"l/", "l"},
    {"l-", "el"}, {"r", "r"}, {"r-", "r"}, {"w", "w"}, {"W", "wh"}, {"j", "y"}, {"tS", "ch"}, {"dZ", "j"},
    {"t#", "d"}, {"?", "q"}, {"t2", "t"}, {"d#", "d"}, {"z#", "z"}, {"s2", "s"}, {"k#", "k"},
};

// Singer phonemes that carry a syllable.
constexpr const char* kSungVowels[] = {"ih", "eh", "ae", "ah", "oh", "uh", "ax", "iy", "er", "aa", "ao",
                                       "uw", "ey", "ay", "oy", "aw", "ow", "ia", "ea", "ua", "ix", "el"};

// Closing consonants that can carry a long note: voiced and open, they keep
// sounding like the word ("song" holds its "ng", "hill" its "l").
constexpr const char* kHeldConsonants[] = {"m", "n", "ng", "l", "r", "v", "z", "dh", "zh"};

// What a long note holds with the "schwa" timing, and with "breath": the
// aspirated "wh", whose voicing is off, so the note goes on as a breath on
// the lips. Measured on the song's 22 lines, singer alone: a held vowel 2/22,
// silence 16, a schwa 5, voiced closing consonants 3, a breath 21 (h 19).
constexpr const char* kHoldSchwa = "ax";
constexpr const char* kHoldBreath = "wh";

constexpr int32_t kSpaceSteps = 5;        // a space in a text: one silence phoneme of frame 18
constexpr int32_t kMarginSteps = 2;       // slack between the reader and a note event
constexpr double kBlockSeconds = 128.0 / 44100.0;
constexpr int32_t kMaxMultiplier = 9;
constexpr int32_t kSpeedBase = 63;        // controller 4 from 64 up sets the speed: value - 63 blocks per step
constexpr int32_t kSingerMidiChannel = 15;

// The least a sung syllable adds to its phrase's text: a vowel (every singer
// vowel has a two-letter name), the space after it and the "!" that waits
// for the next note. A phrase's text lies whole in the speech block (its
// own, the earlier one it repeats, or the one it runs on from), with the
// block's count, the text's offset and its terminator: so a phrase of this
// many syllables is too long for a block the player uses, whatever the
// words sound like.
constexpr size_t kLeastSyllableBytes = 4;
constexpr size_t kLeastPhraseBlockBytes = 4 + 4 + 1;
constexpr size_t kSyllablesPastTheBlock =
    (kSpeechSizeLimit - kLeastPhraseBlockBytes + kLeastSyllableBytes - 1) / kLeastSyllableBytes;

bool contains(const char* const* list, size_t n, const std::string& name) {
    for (size_t i = 0; i < n; ++i) {
        if (name == list[i]) return true;
    }
    return false;
}

// Whether a lyric holds more than spaces.
bool holdsWord(std::string_view text) {
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) return true;
    }
    return false;
}

std::vector<std::string> splitSpaces(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// A library phoneme name without its stress marks.
std::string bareName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c != '\'' && c != ',' && c != '%' && c != '=') out.push_back(c);
    }
    return out;
}

// The reader's name search at `pos`: entries in table order, letters compared
// with bit 0x20 set, the first whole name wins. Returns the entry, -1 for none.
int32_t readerEntryAt(const std::string& text, size_t pos, size_t& length) {
    const SpeechTable& table = speechTable();
    for (int32_t e = 0; e < kPhonemeSearchCount; ++e) {
        const PhonemeEntry& entry = table.entries[e];
        size_t i = 0;
        while (i < 4 && entry.name[i] != 0 && pos + i < text.size() &&
               (text[pos + i] | 0x20) == (entry.name[i] | 0x20)) {
            ++i;
        }
        if (i > 0 && (i == 4 || entry.name[i] == 0)) {
            length = i;
            return e;
        }
    }
    length = 0;
    return -1;
}

int32_t entryNamed(const std::string& name) {
    size_t length = 0;
    const int32_t e = readerEntryAt(name, 0, length);
    return length == name.size() ? e : -1;
}

// Reader steps of a phoneme at a multiplier: each frame lasts multiplier ×
// duration steps, at least one.
int32_t phonemeSteps(const std::string& name, int32_t multiplier) {
    const int32_t e = entryNamed(name);
    if (e < 0) return 0;
    const SpeechTable& table = speechTable();
    int32_t steps = 0;
    for (int32_t slot = 0; slot < kPhonemeSlotCount; ++slot) {
        const int8_t frame = table.entries[e].frames[slot];
        if (frame < 0) break;
        const int32_t n = static_cast<int32_t>(std::lrint(multiplier * table.frames[frame][Duration]));
        steps += n == 0 ? 1 : n;
    }
    return steps;
}

int32_t stepsOf(const std::vector<std::string>& names, int32_t multiplier = 1) {
    int32_t steps = 0;
    for (const std::string& n : names) steps += phonemeSteps(n, multiplier);
    return steps;
}

// Appends a phoneme to a text so the reader reads exactly it: where the end of
// the text and the new name would read as another name ("t" + "h" is "th"),
// a multiplier of 1 keeps them apart.
void appendPhoneme(std::string& text, const std::string& name, int32_t multiplier = 1) {
    if (multiplier > 1) {
        text += std::to_string(multiplier) + name;
        return;
    }
    // The last name in the text starts at most three letters back.
    bool clash = false;
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const size_t start = text.size() - back;
        if (std::isalpha(static_cast<unsigned char>(text[start])) == 0) break;
        size_t length = 0;
        const std::string joined = text.substr(start) + name;
        if (readerEntryAt(joined, 0, length) >= 0 && length > back) {
            // Only a clash when that earlier name really starts there.
            size_t own = 0;
            if (readerEntryAt(text, start, own) >= 0 && own == back) clash = true;
        }
    }
    if (!clash) {
        size_t length = 0;
        const std::string joined = text + name;
        readerEntryAt(joined, text.size(), length);
        clash = length != name.size();
    }
    text += clash ? "1" + name : name;
}

// Pairs of consonants that can open an English syllable ("cross", "play",
// "stay"): between two vowels they go together to the second syllable.
bool opensSyllable(const std::string& first, const std::string& second) {
    static const char* const kPairs[][2] = {
        {"p", "l"}, {"p", "r"}, {"b", "l"}, {"b", "r"}, {"k", "l"}, {"k", "r"}, {"k", "w"}, {"g", "l"},
        {"g", "r"}, {"g", "w"}, {"f", "l"}, {"f", "r"}, {"t", "r"}, {"t", "w"}, {"d", "r"}, {"d", "w"},
        {"th", "r"}, {"sh", "r"}, {"s", "p"}, {"s", "t"}, {"s", "k"}, {"s", "m"}, {"s", "n"}, {"s", "l"},
        {"s", "w"}, {"p", "y"}, {"b", "y"}, {"k", "y"}, {"f", "y"}, {"m", "y"}, {"h", "y"}, {"v", "y"}};
    for (const auto& p : kPairs) {
        if (first == p[0] && second == p[1]) return true;
    }
    return false;
}

// A word's phonemes split into `count` syllables, one vowel (or run of
// vowels) each; false when the vowels do not match the count.
bool splitSyllables(const std::vector<std::string>& phonemes, size_t count, std::vector<SungSyllable>& out) {
    std::vector<std::pair<size_t, size_t>> nuclei;  // [first, last] of each vowel run
    for (size_t i = 0; i < phonemes.size(); ++i) {
        if (!isSungVowel(phonemes[i])) continue;
        if (!nuclei.empty() && nuclei.back().second + 1 == i) {
            nuclei.back().second = i;
        } else {
            nuclei.push_back({i, i});
        }
    }
    if (nuclei.size() != count || count == 0) return false;
    out.assign(count, SungSyllable{});
    size_t begin = 0;
    for (size_t s = 0; s < count; ++s) {
        const auto [first, last] = nuclei[s];
        size_t end = phonemes.size();
        if (s + 1 < count) {
            // One consonant opens the next syllable; of a cluster, the last
            // one, or the last two where they can open a syllable together.
            const size_t next = nuclei[s + 1].first;
            const size_t between = next - last - 1;
            size_t opening = between == 0 ? 0 : 1;
            if (between >= 2 && opensSyllable(phonemes[next - 2], phonemes[next - 1])) opening = 2;
            end = next - opening;
        }
        for (size_t i = begin; i < first; ++i) out[s].onset.push_back(phonemes[i]);
        for (size_t i = first; i <= last; ++i) out[s].nucleus.push_back(phonemes[i]);
        for (size_t i = last + 1; i < end; ++i) out[s].coda.push_back(phonemes[i]);
        begin = end;
    }
    return true;
}

bool mapWord(const std::vector<std::string>& library, std::vector<std::string>& singer, std::string& why) {
    singer.clear();
    for (const std::string& raw : library) {
        const std::string name = bareName(raw);
        if (name.empty() || name[0] == '_' || name == ";") continue;  // pauses and marks
        const std::vector<std::string> mapped = singerPhonemes(name);
        if (mapped.empty()) {
            why = "the speech library gives the phoneme \"" + name + "\", which the singer has no sound for";
            return false;
        }
        singer.insert(singer.end(), mapped.begin(), mapped.end());
    }
    return true;
}

// A written word: its letters, with hyphens between syllables.
struct WrittenWord {
    std::vector<std::string> syllables;
};

// The character at `i` as a message shows it: a character of UTF-8 text
// whole (its bytes apart would print as garbage), any other byte by number.
std::string characterAt(const std::string& text, size_t i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) return "\"" + text.substr(i, 1) + "\"";
    const size_t length = u >= 0xF0 && u < 0xF5 ? 4 : u >= 0xE0 ? 3 : u >= 0xC2 && u < 0xE0 ? 2 : 0;
    bool whole = length != 0 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole) return "\"" + text.substr(i, length) + "\"";
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("the byte 0x") + kDigits[u >> 4] + kDigits[u & 15];
}

// A Latin letter with a mark (U+00C0 to U+024F, as in "café" or "naïve"),
// in UTF-8 at `i`: its length in bytes, 0 for anything else. `vowel` tells
// whether it is a vowel with a mark (of U+00C0 to U+00FF).
size_t markedLetterAt(const std::string& text, size_t i, bool& vowel) {
    vowel = false;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0xC3 || lead > 0xC9 || i + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return 0;
    const uint32_t code = (uint32_t{lead} & 0x1F) << 6 | (next & 0x3F);
    if (code < 0xC0 || code > 0x24F || code == 0xD7 || code == 0xF7) return 0;  // × and ÷ are no letters
    const uint32_t base = code & ~0x20u;                          // upper and lower case alike
    vowel = code < 0x100 && base != 0xC7 && base != 0xD0 && base != 0xD1 && base != 0xDE && code != 0xDF;
    return 2;
}

bool spokenLetters(const std::string& syllable, std::string& why) {
    bool vowelLetter = false;
    for (size_t i = 0; i < syllable.size(); ++i) {
        const char c = syllable[i];
        const unsigned char u = static_cast<unsigned char>(c);
        bool markedVowel = false;
        if (const size_t marked = markedLetterAt(syllable, i, markedVowel); marked != 0) {
            // The speech library reads UTF-8 text: such letters are its to say.
            vowelLetter = vowelLetter || markedVowel;
            i += marked - 1;
            continue;
        }
        if (std::isalpha(u) == 0 && c != '\'') {
            why = "it holds " + characterAt(syllable, i) + ", which is not a letter the singer reads";
            return false;
        }
        vowelLetter = vowelLetter || std::strchr("aeiouyAEIOUY", c) != nullptr;
    }
    if (!vowelLetter) {
        why = "it has no vowel to sing";
        return false;
    }
    return true;
}

// Punctuation around a written word is not sung.
std::string_view trimmedPunctuation(std::string_view s) {
    size_t b = 0, e = s.size();
    auto cut = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0 && c != '\'' && c != '-'; };
    while (b < e && cut(s[b])) ++b;
    while (e > b && (cut(s[e - 1]) || s[e - 1] == '\'')) --e;
    while (b < e && s[b] == '\'') ++b;
    return s.substr(b, e - b);
}

std::string trimPunctuation(const std::string& s) { return std::string(trimmedPunctuation(s)); }

// The words of a line as views of it, split at spaces as splitSpaces does.
std::vector<std::string_view> spaceSeparated(std::string_view s) {
    std::vector<std::string_view> out;
    size_t b = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) continue;
        if (i > b) out.push_back(s.substr(b, i - b));
        b = i + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> singerPhonemes(const std::string& libraryPhoneme) {
    for (const PhonemeMapping& m : kPhonemeMap) {
        if (libraryPhoneme == m.library) return splitSpaces(m.singer);
    }
    return {};
}

bool isSungVowel(const std::string& phoneme) {
    return contains(kSungVowels, std::size(kSungVowels), phoneme);
}

// Pronounces the words of one line. Each entry of `bad` is (word index, why).
static bool pronounceWords(const std::vector<WrittenWord>& words, std::vector<std::vector<SungSyllable>>& out,
                    std::vector<std::pair<size_t, std::string>>& bad, std::string& why) {
    out.assign(words.size(), {});
    bad.clear();
    std::string spoken;
    std::vector<size_t> speakable;
    for (size_t w = 0; w < words.size(); ++w) {
        std::string letters;
        std::string problem;
        bool ok = true;
        for (const std::string& s : words[w].syllables) {
            if (!spokenLetters(s, problem)) ok = false;
            letters += s;
        }
        if (!ok) {
            bad.push_back({w, problem});
            continue;
        }
        speakable.push_back(w);
        spoken += (spoken.empty() ? "" : " ") + letters;
    }
    // The whole line first, so short words read as they do in a sentence ("a"
    // as a schwa); where the library joins words ("in the"), word by word.
    std::vector<std::vector<std::string>> library;
    if (!speakable.empty() && !libraryPhonemes(spoken, library, why)) return false;
    const bool byLine = library.size() == speakable.size();
    for (size_t i = 0; i < speakable.size(); ++i) {
        const size_t w = speakable[i];
        const WrittenWord& word = words[w];
        std::vector<std::string> phonemes;
        std::string problem;
        std::vector<std::vector<std::string>> own;
        const std::vector<std::string>* source = byLine ? &library[i] : nullptr;
        std::string letters;
        for (const std::string& s : word.syllables) letters += s;
        if (source == nullptr) {
            if (!libraryPhonemes(letters, own, why)) return false;
            if (own.size() != 1) {
                bad.push_back({w, "the speech library reads it as " + std::to_string(own.size()) + " words"});
                continue;
            }
            source = &own[0];
        }
        if (!mapWord(*source, phonemes, problem)) {
            bad.push_back({w, problem});
            continue;
        }
        if (splitSyllables(phonemes, word.syllables.size(), out[w])) continue;
        // The vowels do not match the hyphens: each syllable on its own.
        out[w].clear();
        bool ok = true;
        for (const std::string& s : word.syllables) {
            std::vector<std::vector<std::string>> part;
            std::vector<std::string> sung;
            std::vector<SungSyllable> one;
            if (!libraryPhonemes(s, part, why)) return false;
            std::vector<std::string> flat;
            for (const auto& p : part) flat.insert(flat.end(), p.begin(), p.end());
            if (!mapWord(flat, sung, problem)) {
                ok = false;
                break;
            }
            // Vowels of one syllable make one nucleus with what lies between.
            SungSyllable syl;
            size_t first = sung.size(), last = 0;
            for (size_t k = 0; k < sung.size(); ++k) {
                if (isSungVowel(sung[k])) {
                    first = std::min(first, k);
                    last = k;
                }
            }
            if (first == sung.size()) {
                problem = "\"" + s + "\" has no vowel to sing";
                ok = false;
                break;
            }
            syl.onset.assign(sung.begin(), sung.begin() + static_cast<std::ptrdiff_t>(first));
            syl.nucleus.assign(sung.begin() + static_cast<std::ptrdiff_t>(first),
                               sung.begin() + static_cast<std::ptrdiff_t>(last + 1));
            syl.coda.assign(sung.begin() + static_cast<std::ptrdiff_t>(last + 1), sung.end());
            out[w].push_back(syl);
        }
        if (!ok) {
            out[w].clear();
            bad.push_back({w, problem});
        }
    }
    return true;
}

bool pronounceLine(const std::string& line, std::vector<std::vector<SungSyllable>>& words, std::string& badWord,
                   std::string& why) {
    std::vector<WrittenWord> written;
    for (const std::string& token : splitSpaces(line)) {
        const std::string word = trimPunctuation(token);
        if (word.empty()) continue;
        WrittenWord w;
        std::string part;
        for (char c : word) {
            if (c == '-') {
                if (!part.empty()) w.syllables.push_back(part);
                part.clear();
            } else {
                part.push_back(c);
            }
        }
        if (!part.empty()) w.syllables.push_back(part);
        if (!w.syllables.empty()) written.push_back(w);
    }
    std::vector<std::pair<size_t, std::string>> bad;
    if (!pronounceWords(written, words, bad, why)) return false;
    if (!bad.empty()) {
        for (const std::string& s : written[bad[0].first].syllables) badWord += s;
        why = bad[0].second;
        return false;
    }
    return true;
}

namespace {

// One sung syllable and the notes it spans: its first note, and those up to
// the next syllable's, over which a melisma holds its vowel. A file may hold
// a million, so it is kept small: its text is a view of the lyric's bytes
// (or of the bank's line), and where its notes start and end once timed is
// kept in the notes themselves.
struct Unit {
    const char* text = nullptr;  // as written, without hyphen
    uint32_t length = 0;
    // Where it was written: a tick of the sung track, or (kFromBank) the
    // number of the bank's line. Made into words only for a message.
    uint32_t place = 0;
    uint32_t firstNote = 0;
    // Its sound in the song's list of them (0: none), and once timed, the
    // number of its timed text.
    uint32_t value = 0;
    uint8_t flags = 0;

    static constexpr uint8_t kContinuesWord = 1, kLineBreakBefore = 2, kFromBank = 4, kStartsPhrase = 8;
    std::string_view written() const { return {text, length}; }
    std::string writtenText() const { return std::string(written()); }
    bool is(uint8_t flag) const { return (flags & flag) != 0; }
    void set(uint8_t flag, bool on) { flags = static_cast<uint8_t>(on ? flags | flag : flags & ~flag); }
};

// The sounds of a song's syllables, each once: a song sings the same
// syllables again and again, and a file may hold a million of them.
class SoundList {
public:
    SoundList() { add({}); }
    uint32_t add(const SungSyllable& s) {
        std::string key;
        for (const auto* part : {&s.onset, &s.nucleus, &s.coda}) {
            for (const std::string& name : *part) key += name + ' ';
            key += '|';
        }
        const auto [at, added] = index_.emplace(std::move(key), static_cast<uint32_t>(sounds_.size()));
        if (added) sounds_.push_back(s);
        return at->second;
    }
    const SungSyllable& operator[](uint32_t i) const { return sounds_[i]; }

private:
    std::vector<SungSyllable> sounds_;
    std::map<std::string, uint32_t> index_;
};

// Warnings of one kind about single syllables or events: the first few are
// told with their places, the rest in one line with a count, so that a file
// of a million lyric events does not print a million lines.
constexpr size_t kToldOfAKind = 8;
// Where a syllable or an event was written: a tick of the sung track, or a
// place in the bank; made into words only for a message.
struct Place {
    uint32_t tick = 0;
    const std::string* bank = nullptr;
};

class ToldAFew {
public:
    // True for the first few, which the caller tells in full.
    bool next(const Place& where) {
        if (count_++ < kToldOfAKind) return true;
        last_ = where;
        return false;
    }
    // "WHERE: N more WHAT up to here" for those not told; `words` says where.
    template <typename Words>
    void finish(std::vector<std::string>& warnings, const std::string& what, const Words& words) const {
        if (count_ <= kToldOfAKind) return;
        warnings.push_back(words(last_) + ": " + std::to_string(count_ - kToldOfAKind) + " more " + what);
    }

private:
    size_t count_ = 0;
    Place last_;
};

// Song time of ticks through the file's tempo map.
class TempoMap {
public:
    // The tempo changes of every track in turn, each in its own order; a
    // file may hold millions, so they come in pieces, not in one list that
    // grows by copying. `zeroTempo`: the file has tempos of 0 as well.
    using Changes = std::deque<std::pair<uint32_t, uint32_t>>;
    TempoMap(uint16_t division, Changes changes, bool zeroTempo)
        : ticksPerBeat_(division == 0 ? 96 : division), zeroTempo_(zeroTempo) {
        const auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(changes.begin(), changes.end(), earlier)) {
            std::stable_sort(changes.begin(), changes.end(), earlier);
        }
        points_.reserve(changes.size() + 1);
        points_.push_back({0, 500000, 0.0});
        for (const auto& [tick, tempo] : changes) {
            const Point& last = points_.back();
            const double at = last.seconds + (tick - last.tick) * secondsPerTick(last.tempo);
            if (tick == last.tick) {
                points_.back().tempo = tempo;
            } else {
                points_.push_back({tick, tempo, at});
            }
        }
    }

    double seconds(uint32_t tick) const {
        const Point& p = pointAt(tick);
        return p.seconds + (tick - p.tick) * secondsPerTick(p.tempo);
    }

    // The tick nearest to a song time.
    uint32_t tick(double seconds) const {
        if (seconds <= 0) return 0;
        // The last point at or before that time (times only grow from point to point).
        const Point& p = *(std::upper_bound(points_.begin() + 1, points_.end(), seconds,
                                            [](double s, const Point& q) { return s < q.seconds; }) -
                           1);
        const double t = p.tick + (seconds - p.seconds) / secondsPerTick(p.tempo);
        return static_cast<uint32_t>(std::clamp(std::floor(t + 0.5), 0.0, double(kMaxMidiTick)));
    }

    uint32_t ticksPerBeat() const { return ticksPerBeat_; }
    // The song's times as the player counts them: false where the file has
    // a tempo of 0, which the player plays (in no time) and this map skips.
    bool timesAsPlayed() const { return !zeroTempo_; }

private:
    struct Point {
        uint32_t tick;
        uint32_t tempo;  // microseconds per quarter note
        double seconds;
    };
    double secondsPerTick(uint32_t tempo) const { return tempo * 1e-6 / ticksPerBeat_; }
    const Point& pointAt(uint32_t tick) const {
        return *(std::upper_bound(points_.begin() + 1, points_.end(), tick,
                                  [](uint32_t t, const Point& q) { return t < q.tick; }) -
                 1);
    }
    uint32_t ticksPerBeat_;
    bool zeroTempo_ = false;
    std::vector<Point> points_;
};

// What of the sung track its rewrite keeps: not its lyrics, which are sung
// now, nor the sung channel's notes, which the lyrics move, nor its own text
// switches.
bool keptInSungTrack(const MidiEvent& e, int32_t sungChannel, int32_t selector) {
    if (e.status == kMetaStatus && e.data1 == kMetaLyric) return false;
    if (e.status >= 0xF0 || (e.status & 15) != sungChannel) return true;
    const uint8_t type = e.status & 0xF0;
    return type != 0x80 && type != 0x90 && !(type == 0xB0 && e.data1 == selector);
}

std::string placeInFile(size_t track, uint32_t tick) {
    return "track " + std::to_string(track + 1) + ", tick " + std::to_string(tick);
}

// A syllable's text and the lengths the note events must allow.
struct TimedSyllable {
    std::string text;          // from the onset up to the space after the coda, without the leading "!"
    int32_t beforeHold = 0;    // steps from the note-on to the "_" (the reader must be waiting before the note-off)
    int32_t afterHold = 0;     // steps from the note-off to the end of the space
    int32_t onset = 0;         // steps of the opening consonants
    bool waits = true;         // the text waits for the note-off
};

TimedSyllable timeSyllable(const SungSyllable& s, size_t holds, const LyricTiming& timing, int32_t multiplier,
                           bool withHold, bool waits) {
    TimedSyllable t;
    std::vector<std::string> held, coda = s.coda;
    if (withHold) {
        if (timing.hold == "schwa") {
            held.push_back(kHoldSchwa);
        } else if (timing.hold == "breath") {
            held.push_back(kHoldBreath);
        } else if (timing.hold != "consonant" && timing.hold != "clipped" && timing.hold != "vowel" &&
                   entryNamed(timing.hold) >= 0) {
            held.push_back(timing.hold);  // any phoneme, for the measurements
        } else if (timing.hold == "consonant" && !coda.empty() &&
                   contains(kHeldConsonants, std::size(kHeldConsonants), coda.front())) {
            held.push_back(coda.front());
            coda.erase(coda.begin());
        }
    }
    for (const std::string& n : s.onset) appendPhoneme(t.text, n);
    for (const std::string& n : s.nucleus) appendPhoneme(t.text, n, multiplier);
    for (const std::string& n : held) appendPhoneme(t.text, n);
    const bool silent = withHold && timing.hold == "clipped";
    if (silent) t.text += ' ';
    t.onset = stepsOf(s.onset);
    t.beforeHold = t.onset + stepsOf(s.nucleus, multiplier) + stepsOf(held) + (silent ? kSpaceSteps : 0);
    t.waits = waits;
    // A syllable held over more notes than the singer's texts hold bytes
    // cannot be sung at all: its text keeps just enough of its waits to be
    // too long, as a file may hold it over millions of notes.
    if (waits) t.text += std::string(std::min<size_t>(holds, kSpeechSizeLimit), '_');
    for (const std::string& n : coda) appendPhoneme(t.text, n);
    t.text += ' ';
    t.afterHold = stepsOf(coda) + kSpaceSteps;
    return t;
}

}  // namespace

bool hasLyrics(const MidiFile& midi, const std::vector<BankLyrics>& lyrics) {
    if (!lyrics.empty()) return true;
    for (const MidiTrack& t : midi.tracks) {
        for (const MidiEvent& e : t.events) {
            if (e.status == kMetaStatus && e.data1 == kMetaLyric && holdsWord(e.text.str())) return true;
        }
    }
    return false;
}

bool planLyrics(const SongTracks& midi, Bank& bank, const std::vector<BankLyrics>& lyrics,
                const std::string& midiName, const LyricTiming& timing, LyricsReport& report, SungTrackPlan& plan,
                std::string& error, bool listPhrases) {
    plan = SungTrackPlan{};
    // What the choice of the sung track needs, and what the steps after it
    // need of the track chosen, in one reading of each track: whether it has
    // a lyric with a word, the channel of its first note and how many of its
    // notes start from when to when, its last tick, its lyric events and
    // whether any holds a space; and the tempo changes of every track.
    struct TrackLook {
        bool lyric = false;
        int32_t noteChannel = -1;
        size_t notes = 0;
        uint32_t firstOn = UINT32_MAX, lastOn = 0;
        uint32_t end = 0;
        size_t lyrics = 0;
        bool spaced = false;
    };
    std::vector<TrackLook> looks(midi.count());
    TempoMap::Changes tempoChanges;
    bool zeroTempo = false;
    bool fileLyrics = false;
    for (size_t t = 0; t < looks.size(); ++t) {
        TrackLook& look = looks[t];
        const std::unique_ptr<TrackEvents> events = midi.track(t);
        const MidiEvent* event = nullptr;
        std::string_view text;
        while (events->next(event, text)) {
            const MidiEvent& e = *event;
            look.end = e.tick;
            if (e.status == kMetaStatus && e.data1 == kMetaLyric) {
                if (!look.lyric) look.lyric = holdsWord(text);
                ++look.lyrics;
                for (char c : text) {
                    look.spaced = look.spaced || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '/' ||
                                  c == '\\';
                }
            } else if (e.status == kMetaStatus && e.data1 == kMetaTempo && e.length == 3) {
                if (e.payload != 0) tempoChanges.push_back({e.tick, e.payload});
                else zeroTempo = true;
            } else if ((e.status & 0xF0) == 0x90 && e.data2 > 0) {
                if (look.noteChannel < 0) look.noteChannel = e.status & 15;
                if ((e.status & 15) == look.noteChannel) {
                    ++look.notes;
                    look.firstOn = std::min(look.firstOn, e.tick);
                    look.lastOn = std::max(look.lastOn, e.tick);
                }
            }
        }
        fileLyrics = fileLyrics || look.lyric;
    }
    if (!fileLyrics && lyrics.empty()) return true;
    const int32_t selector = bank.controllers[3];
    if (selector == kNoController) {
        error = midiName + ": the song has lyrics, but the bank maps no MIDI controller to the synthesizer's "
                           "controller 4, which selects the singer's texts";
        return false;
    }
    // The sung track: the first with lyric events and notes, else (bank
    // lyrics only) the track of MIDI channel 16, else the first with notes.
    int32_t sungTrack = -1, sungChannel = -1;
    for (size_t t = 0; t < looks.size() && sungTrack < 0; ++t) {
        const int32_t c = looks[t].noteChannel;
        if (looks[t].lyric && c >= 0) sungTrack = static_cast<int32_t>(t), sungChannel = c;
    }
    for (int pass = 0; pass < 2 && sungTrack < 0; ++pass) {
        for (size_t t = 0; t < looks.size() && sungTrack < 0; ++t) {
            const int32_t c = looks[t].noteChannel;
            if (c >= 0 && (pass == 1 || c == kSingerMidiChannel)) sungTrack = static_cast<int32_t>(t), sungChannel = c;
        }
    }
    if (sungTrack < 0) {
        error = midiName + ": the song has lyrics but no notes to sing them on";
        return false;
    }
    report.sungChannel = sungChannel;
    const std::unique_ptr<TrackEvents> track = midi.track(static_cast<size_t>(sungTrack));
    const TrackLook& sung = looks[static_cast<size_t>(sungTrack)];
    const TempoMap tempo(midi.division, std::move(tempoChanges), zeroTempo);

    // The sung channel's notes, in order of their starts; and, in the same
    // reading, what the rewrite keeps of the track and the track's own text
    // switches, which it leaves out (told with the lyrics' other warnings).
    std::vector<SungNote> notes;
    std::optional<MidiEvent> lastKept;  // the last event the rewrite keeps
    ToldAFew switches;
    std::vector<uint32_t> switchesTold;  // ticks of the first few
    {
        const MidiEvent* event = nullptr;
        std::string_view text;
        const size_t count = sung.notes;
        const uint32_t end = sung.end, firstOn = sung.firstOn, lastOn = sung.lastOn;
        // A song sung for longer than a player plays is told before its
        // notes and syllables are kept, which a long file holds by the
        // million. Every sung note keeps its start or moves it earlier by its
        // opening consonants only, so the last one still starts this late;
        // the margin is far more than those consonants and the player's
        // rounding take.
        if (count != 0 && bank.ticksPerBeat == 0 && (midi.division & 0x8000u) == 0 && midi.division != 0 &&
            tempo.timesAsPlayed()) {
            constexpr double kLengthMargin = 600.0;
            const double sung = tempo.seconds(lastOn) - tempo.seconds(firstOn);
            if (sung > kMaxSongSeconds + kLengthMargin) {
                error = midiName + ": " + placeInFile(static_cast<size_t>(sungTrack), lastOn) +
                        ": the sung notes go on to here, " + std::to_string(static_cast<int64_t>(sung / 60)) +
                        " minutes after the first; a song player plays at most " +
                        std::to_string(kMaxSongSeconds / 3600) + " hours, so split the song";
                return false;
            }
        }
        // Made once at its size: a track may hold millions of notes.
        notes.reserve(count);
        // The notes of each key still sounding, first on first off: a list
        // through their `off`, which a note does not use until it ends (its
        // key has the top bit set until then). Many may sound at once.
        constexpr uint32_t kNone = UINT32_MAX;
        constexpr uint8_t kSounding = 0x80;
        std::array<uint32_t, 128> first, last;
        first.fill(kNone);
        last.fill(kNone);
        while (track->next(event, text)) {
            const MidiEvent& e = *event;
            if (keptInSungTrack(e, sungChannel, selector)) {
                lastKept = e;
                continue;
            }
            if ((e.status & 15) != sungChannel || e.status >= 0xF0) continue;
            const uint8_t type = e.status & 0xF0;
            if (type == 0xB0) {  // the track's own text switch
                if (switches.next({e.tick})) switchesTold.push_back(e.tick);
                continue;
            }
            const uint8_t key = e.data1 & 0x7F;
            if (type == 0x90 && e.data2 > 0) {
                const auto n = static_cast<uint32_t>(notes.size());
                notes.push_back({e.tick, kNone, static_cast<uint8_t>(key | kSounding), e.data2});
                (last[key] == kNone ? first[key] : notes[last[key]].off) = n;
                last[key] = n;
            } else if ((type == 0x80 || type == 0x90) && first[key] != kNone) {
                SungNote& n = notes[first[key]];
                first[key] = n.off;
                if (first[key] == kNone) last[key] = kNone;
                n.off = e.tick;
                n.key = key;
            }
        }
        for (uint32_t i : first) {
            while (i != kNone) {
                SungNote& n = notes[i];
                i = n.off;
                n.off = std::max(end, n.on + 1);
                n.key &= 0x7F;
            }
        }
        // A file's track is in order already; one held in memory may not be.
        const auto earlier = [](const SungNote& a, const SungNote& b) { return a.on < b.on; };
        if (!std::is_sorted(notes.begin(), notes.end(), earlier)) std::stable_sort(notes.begin(), notes.end(), earlier);
    }
    // Syllables: the file's lyric events and the bank's lines, each on the
    // first free note from its tick on.
    std::vector<Unit> units;
    // The first note not yet taken from each note on. While syllables come
    // in order of their ticks (the file's do), each takes a later note than
    // the one before, and the next free note is all there is to keep. Once
    // one comes earlier (the bank's lines after the file's), each note keeps
    // the first untaken one from it on: a taken note points past itself,
    // and every search shortens the path it walked, so that a song of many
    // notes places its syllables in about linear time.
    std::vector<uint32_t> untaken;
    size_t nextFree = 0, lastFrom = 0;
    auto firstUntaken = [&](size_t n) {
        if (untaken.empty() && n >= lastFrom) {
            lastFrom = n;
            return std::max(n, nextFree);
        }
        if (untaken.empty()) {
            untaken.resize(notes.size() + 1);
            for (size_t k = 0; k < untaken.size(); ++k) untaken[k] = static_cast<uint32_t>(k);
            for (const Unit& u : units) untaken[u.firstNote] = static_cast<uint32_t>(u.firstNote + 1);
        }
        while (untaken[n] != n) {
            untaken[n] = untaken[untaken[n]];
            n = untaken[n];
        }
        return n;
    };
    auto take = [&](size_t n) {
        if (untaken.empty()) nextFree = n + 1;
        else untaken[n] = static_cast<uint32_t>(n + 1);
    };
    auto wordsOf = [&](const Place& p) {
        return p.bank != nullptr ? *p.bank : placeInFile(static_cast<size_t>(sungTrack), p.tick);
    };
    auto placeOf = [&lyrics](const Unit& u) {
        return u.is(Unit::kFromBank) ? Place{0, &lyrics[u.place].where} : Place{u.place, nullptr};
    };
    auto whereOf = [&](const Unit& u) { return wordsOf(placeOf(u)); };
    auto phraseTooLong = [&](const Unit& at, size_t syllables) {
        error = midiName + ": " + whereOf(at) + ": the phrase sung up to here has " + std::to_string(syllables) +
                " syllables, whose speech text takes at least " +
                std::to_string(kLeastPhraseBlockBytes + kLeastSyllableBytes * syllables) +
                " bytes; the singer's texts hold at most " + std::to_string(kSpeechSizeLimit - 1) +
                ", so nothing would be sung; end the phrase with a rest of a beat or a line end (\"/\"), or "
                "split the song";
        return false;
    };
    ToldAFew unplaced;
    auto place = [&](Unit& u, uint32_t tick) {
        const uint32_t early = tempo.ticksPerBeat() / 4;  // a lyric written just after its note-on
        // Notes are in order of their starts: skip those that start too early.
        const size_t from = static_cast<size_t>(
            std::partition_point(notes.begin(), notes.end(), [&](const SungNote& x) { return uint64_t{x.on} + early < tick; }) -
            notes.begin());
        const size_t n = firstUntaken(from);
        if (n < notes.size()) {
            take(n);
            u.firstNote = static_cast<uint32_t>(n);
            units.push_back(u);
            return;
        }
        if (unplaced.next(placeOf(u))) {
            report.warnings.push_back(whereOf(u) + ": the syllable \"" + clipped(u.writtenText()) +
                                      "\" has no note left to be sung on");
        }
    };
    {
        // Word ends: a space or a line break around a syllable, unless the
        // file writes none anywhere (then each syllable is a word unless it
        // ends in "-").
        struct Lyric {
            uint32_t tick = 0;
            std::string_view text;
        };
        auto nextLyric = [&track](Lyric& l) {
            const MidiEvent* e = nullptr;
            std::string_view text;
            while (track->next(e, text)) {
                if (e->status != kMetaStatus || e->data1 != kMetaLyric) continue;
                l = {e->tick, text};
                return true;
            }
            return false;
        };
        const bool spaced = sung.spaced;
        Lyric lyric;
        // Made once at its size: each syllable takes a note of its own, and
        // each comes from a lyric event or a letter of the bank's lines.
        size_t most = sung.lyrics;
        for (const BankLyrics& l : lyrics) most += l.words.size();
        units.reserve(std::min(most, notes.size()));
        bool breakPending = false;
        size_t phraseSyllables = 0;
        // Each lyric event with the one after it, which may join its word.
        track->restart();
        Lyric after;
        bool more = nextLyric(after);
        while (more) {
            lyric = after;
            more = nextLyric(after);
            const std::string_view s = lyric.text;
            bool lineBreak = breakPending;
            breakPending = false;
            size_t b = 0;
            while (b < s.size() && (s[b] == '/' || s[b] == '\\' || s[b] == '\r' || s[b] == '\n' || s[b] == ' ' ||
                                    s[b] == '\t')) {
                if (s[b] != ' ' && s[b] != '\t') lineBreak = true;
                ++b;
            }
            size_t e = s.size();
            bool spaceAfter = false;
            while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])) != 0) {
                if (s[e - 1] == '\r' || s[e - 1] == '\n') breakPending = true;
                spaceAfter = true;
                --e;
            }
            std::string_view text = s.substr(b, e - b);
            if (text.empty()) {
                breakPending = breakPending || lineBreak;
                continue;
            }
            Unit u;
            u.set(Unit::kLineBreakBefore, lineBreak);
            u.place = lyric.tick;
            bool hyphen = text.back() == '-';
            while (!text.empty() && text.back() == '-') text.remove_suffix(1);
            const std::string_view written = trimmedPunctuation(text);
            if (written.empty()) continue;
            u.text = written.data();
            u.length = static_cast<uint32_t>(written.size());
            bool nextJoined = false;
            if (!spaced) {
                nextJoined = false;
            } else if (!spaceAfter && more) {
                const std::string_view next = after.text;
                nextJoined = !next.empty() && std::isspace(static_cast<unsigned char>(next[0])) == 0 &&
                             next[0] != '/' && next[0] != '\\' && std::ispunct(static_cast<unsigned char>(text.back())) == 0;
            }
            u.set(Unit::kContinuesWord, hyphen || nextJoined);
            const size_t before = units.size();
            place(u, lyric.tick);
            // Told as soon as a phrase is longer than the singer's texts
            // hold, before millions of syllables are kept: while only the
            // file's syllables are placed, each takes a later note than the
            // one before, so the phrases are already those sung.
            if (lyrics.empty() && units.size() > before) {
                const Unit& placed = units.back();
                const bool rest = before > 0 && notes[placed.firstNote].on >=
                                                    notes[placed.firstNote - 1].off + tempo.ticksPerBeat();
                phraseSyllables = before == 0 || rest || placed.is(Unit::kLineBreakBefore) ? 1 : phraseSyllables + 1;
                if (phraseSyllables >= kSyllablesPastTheBlock) return phraseTooLong(placed, phraseSyllables);
            }
        }
        for (size_t line = 0; line < lyrics.size(); ++line) {
            const BankLyrics& l = lyrics[line];
            bool lineBreak = true;
            uint32_t from = l.tick;
            for (const std::string_view token : spaceSeparated(l.words)) {
                if (token == "/") {
                    lineBreak = true;
                    continue;
                }
                const std::string_view word = trimmedPunctuation(token);
                std::vector<std::string_view> parts;
                size_t partStart = 0;
                for (size_t i = 0; i <= word.size(); ++i) {
                    if (i < word.size() && word[i] != '-') continue;
                    if (i > partStart) parts.push_back(word.substr(partStart, i - partStart));
                    partStart = i + 1;
                }
                for (size_t p = 0; p < parts.size(); ++p) {
                    Unit u;
                    u.text = parts[p].data();
                    u.length = static_cast<uint32_t>(parts[p].size());
                    u.set(Unit::kContinuesWord, p + 1 < parts.size());
                    u.set(Unit::kLineBreakBefore, lineBreak);
                    u.set(Unit::kFromBank, true);
                    u.place = static_cast<uint32_t>(line);
                    lineBreak = false;
                    const size_t before = units.size();
                    place(u, from);
                    if (units.size() > before) from = notes[units.back().firstNote].on;
                }
            }
        }
        unplaced.finish(report.warnings, "syllables up to here have no note left to be sung on; give each "
                                         "syllable a note of its own", wordsOf);
        // The file's syllables alone are in order already.
        const auto earlier = [](const Unit& a, const Unit& b) { return a.firstNote < b.firstNote; };
        if (!std::is_sorted(units.begin(), units.end(), earlier)) std::stable_sort(units.begin(), units.end(), earlier);
    }
    std::vector<uint32_t>().swap(untaken);
    if (units.empty()) return true;
    // Notes without a syllable after a sung one hold its vowel (a melisma):
    // a syllable's notes go up to the next one's first.
    const auto lastNoteOf = [&](size_t u) {
        return static_cast<size_t>(u + 1 < units.size() ? units[u + 1].firstNote : notes.size()) - 1;
    };

    // Phrases: a rest of a beat or more, or a line the author ended, starts a
    // new one. Each is told as soon as it is longer than the singer's texts
    // hold.
    {
        size_t syllables = 0;
        for (size_t u = 0; u < units.size(); ++u) {
            const size_t first = units[u].firstNote;
            const bool rest = u > 0 && notes[first].on >= notes[first - 1].off + tempo.ticksPerBeat();
            const bool starts = u == 0 || rest || units[u].is(Unit::kLineBreakBefore);
            units[u].set(Unit::kStartsPhrase, starts);
            syllables = starts ? 1 : syllables + 1;
            if (syllables >= kSyllablesPastTheBlock) return phraseTooLong(units[u], kSyllablesPastTheBlock);
        }
    }
    // The syllable after the last of the phrase that starts at `begin`.
    const auto phraseEnd = [&](size_t begin) {
        size_t end = begin + 1;
        while (end < units.size() && !units[end].is(Unit::kStartsPhrase)) ++end;
        return end;
    };

    // Pronunciation, phrase by phrase (a phrase is a line of words). A line
    // sung again is pronounced as before, without asking the library again;
    // up to 65536 lines are remembered, as a file may hold
    // a million, and one that sings thousands of different lines in turn
    // would otherwise ask the library for most of them again.
    SoundList soundList;
    struct Pronounced {
        std::vector<std::vector<uint32_t>> sounds;  // of each word's syllables
        std::vector<std::pair<size_t, std::string>> bad;
    };
    constexpr size_t kLinesRemembered = 65536;
    // The singer's texts hold a few thousand lines at most (each syllable
    // takes at least kLeastSyllableBytes of them): a file of more different
    // lines than this is refused before the speech library is asked for
    // them all, at some 15 us a line.
    constexpr size_t kMostDifferentLines = 16384;
    static_assert(kMostDifferentLines <= kLinesRemembered, "every different line is remembered, and so counted");
    std::map<std::string, Pronounced> pronounced;
    uint32_t neutral = 0;  // the open vowel unsayable words are sung on, once one is
    for (size_t begin = 0, end = 0; begin < units.size(); begin = end) {
        end = phraseEnd(begin);
        std::vector<WrittenWord> words;
        std::vector<std::vector<size_t>> wordUnits;
        bool open = false;
        for (size_t u = begin; u < end; ++u) {
            if (!open) {
                words.push_back({});
                wordUnits.push_back({});
            }
            words.back().syllables.push_back(units[u].writtenText());
            wordUnits.back().push_back(u);
            open = units[u].is(Unit::kContinuesWord) && u + 1 < end;
        }
        std::string line;  // each syllable after its length, each word in braces: a syllable may hold any byte
        for (const WrittenWord& w : words) {
            line += '{';
            for (const std::string& syllable : w.syllables) line += std::to_string(syllable.size()) + ':' + syllable;
            line += '}';
        }
        auto known = pronounced.find(line);
        Pronounced fresh;
        if (known == pronounced.end() && pronounced.size() == kMostDifferentLines) {
            error = midiName + ": " + whereOf(units[begin]) + ": the song sings more than " +
                    std::to_string(kMostDifferentLines) + " different lines up to here; the singer's texts hold " +
                    std::to_string(kSpeechSizeLimit - 1) + " bytes, a few thousand lines at most, so most would not "
                    "be sung; repeat lines or split the song";
            return false;
        }
        if (known == pronounced.end()) {
            std::vector<std::vector<SungSyllable>> sounds;
            std::string why;
            if (!pronounceWords(words, sounds, fresh.bad, why)) {
                error = midiName + ": " + why;
                return false;
            }
            for (const std::vector<SungSyllable>& word : sounds) {
                fresh.sounds.emplace_back();
                for (const SungSyllable& syllable : word) fresh.sounds.back().push_back(soundList.add(syllable));
            }
            if (pronounced.size() < kLinesRemembered) known = pronounced.emplace(line, std::move(fresh)).first;
        }
        const Pronounced& said = known != pronounced.end() ? known->second : fresh;
        const std::vector<std::vector<uint32_t>>& sounds = said.sounds;
        for (const auto& [w, problem] : said.bad) {
            std::string word;
            for (const std::string& s : words[w].syllables) word += (word.empty() ? "" : "-") + s;
            LyricSlip slip{whereOf(units[wordUnits[w].front()]), word, problem};
            if (report.slips.size() <= LyricsReport::kSlipsKept) {
                report.slips.push_back(std::move(slip));
            } else {
                report.slips.back() = std::move(slip);
            }
            ++report.slipCount;
            // Sung on an open vowel, each syllable on its own note, so that
            // the words after it keep theirs: a file someone else wrote
            // still sings what it can, and the caller tells the slip.
            if (neutral == 0) neutral = soundList.add({{}, {"ah"}, {}});
            for (const size_t u : wordUnits[w]) units[u].value = neutral;
        }
        for (size_t w = 0; w < words.size(); ++w) {
            if (sounds[w].size() != wordUnits[w].size()) continue;
            for (size_t k = 0; k < wordUnits[w].size(); ++k) units[wordUnits[w][k]].value = sounds[w][k];
        }
    }

    // Timing. Steps of the reader in seconds at the chosen speed.
    const int32_t blocksPerStep = std::clamp(timing.blocksPerStep, 1, 64);
    const double step = blocksPerStep * kBlockSeconds;
    auto ticksFor = [&](uint32_t at, int32_t steps) {
        const double s = tempo.seconds(at);
        return static_cast<int64_t>(tempo.tick(s + steps * step)) - static_cast<int64_t>(at);
    };
    // Each syllable's text, by number: a song sings few different ones, and
    // a file may hold a million syllables.
    std::map<std::string, uint32_t> textNumbers;
    std::vector<const std::string*> timedTexts;
    const auto numberOf = [&](std::string text) {
        const auto [at, added] = textNumbers.emplace(std::move(text), static_cast<uint32_t>(timedTexts.size()));
        if (added) timedTexts.push_back(&at->first);
        return at->second;
    };
    // Opening consonants before the beat, but never before the previous note
    // began: the first notes move from the last syllable back, so that each
    // sees where the note before its own was written.
    for (size_t u = units.size(); u-- > 0;) {
        const size_t n = units[u].firstNote;
        const double lead = stepsOf(soundList[units[u].value].onset) * step;
        const uint32_t wanted = tempo.tick(std::max(0.0, tempo.seconds(notes[n].on) - lead));
        const uint32_t floor = n > 0 ? notes[n - 1].on + 1 : 0;
        notes[n].on = std::max(wanted, std::min(floor, notes[n].on));
    }
    // Each syllable's last note ends early enough for its closing consonants
    // before the next syllable's note; a note too short for its vowel gets a
    // shorter vowel, then no held continuation, then no wait for its end.
    ToldAFew tooFast;
    // A syllable sung again on as many notes is timed as before.
    std::map<std::tuple<uint32_t, size_t, int32_t>, TimedSyllable> timedBefore;
    constexpr size_t kTimingsRemembered = 65536;
    const auto timingOf = [&](uint32_t sound, size_t holds, int32_t attempt, auto make) {
        // Beyond the texts' size, more waits change nothing (timeSyllable).
        const auto key = std::make_tuple(sound, std::min<size_t>(holds, kSpeechSizeLimit), attempt);
        const auto known = timedBefore.find(key);
        if (known != timedBefore.end()) return known->second;
        TimedSyllable t = make();
        if (timedBefore.size() < kTimingsRemembered) timedBefore.emplace(key, t);
        return t;
    };
    for (size_t u = 0; u < units.size(); ++u) {
        const size_t first = units[u].firstNote, last = lastNoteOf(u);
        const bool phraseEnds = u + 1 == units.size() || units[u + 1].is(Unit::kStartsPhrase);
        const uint32_t nextOn = u + 1 < units.size() ? notes[units[u + 1].firstNote].on : UINT32_MAX;
        const uint32_t on = notes[first].on;
        const uint32_t sound = units[u].value;
        const size_t holds = 1 + last - first;
        bool fits = false;
        for (int32_t attempt = 0; attempt < 4 && !fits; ++attempt) {
            const int32_t multiplier = attempt == 0 ? std::clamp(timing.vowelMultiplier, 1, kMaxMultiplier) : 1;
            const bool withHold = attempt <= 1;
            const bool waits = attempt <= 2;
            TimedSyllable t = timingOf(sound, holds, attempt, [&] {
                return timeSyllable(soundList[sound], holds, timing, multiplier, withHold, waits);
            });
            const int64_t reach = on + ticksFor(on, t.beforeHold + kMarginSteps) + 1;
            int64_t end = notes[last].off;
            if (nextOn != UINT32_MAX) {
                // The reader must be back on "!" before the next syllable's note.
                const double nextS = tempo.seconds(nextOn) - (t.afterHold + kMarginSteps) * step - kBlockSeconds;
                const int64_t latest = tempo.tick(std::max(0.0, nextS));
                if (!phraseEnds || latest >= reach) end = std::min<int64_t>(end, latest);
            }
            if (!waits) {
                const int64_t total = on + ticksFor(on, t.beforeHold + t.afterHold + kMarginSteps);
                fits = nextOn == UINT32_MAX || phraseEnds || total < nextOn || attempt == 3;
                if (fits) {
                    units[u].value = numberOf(std::move(t.text));
                    if (total >= nextOn && !phraseEnds && tooFast.next(placeOf(units[u]))) {
                        report.warnings.push_back(whereOf(units[u]) + ": the syllable \"" +
                                                  clipped(units[u].writtenText()) +
                                                  "\" is sung faster than the singer can say it; the words "
                                                  "after it may slip until the phrase ends");
                    }
                }
                continue;
            }
            if (end >= reach) {
                fits = true;
                units[u].value = numberOf(std::move(t.text));
                const uint32_t lastOn = last == first ? on : notes[last].on;
                notes[last].off = static_cast<uint32_t>(std::max<int64_t>(end, lastOn + 1));
            }
        }
    }
    tooFast.finish(report.warnings, "syllables up to here are sung faster than the singer can say them; give "
                                    "them longer notes or fewer sounds", wordsOf);
    report.syllables = static_cast<int32_t>(units.size());

    // Texts: one per phrase, the same phrase sung again reuses its text. The
    // first note of each phrase sung selects its text; the notes of a phrase
    // left out are left out too (a velocity of 0: every sung note starts
    // with more).
    const bool parked = bank.speech.empty();
    if (parked) bank.speech.push_back("!");  // text 0 waits for the first sung note
    std::map<std::string, int32_t> textIndex;
    ToldAFew runOn;
    // The speech block as the image will hold it: a player leaves a block of
    // kSpeechSizeLimit bytes or more unused, and the song would sing nothing.
    size_t blockBytes = 4;
    for (const std::string& t : bank.speech) blockBytes += 4 + t.size() + 1;
    bool full = false;
    size_t unsungPhrases = 0, firstUnsung = 0;
    for (size_t begin = 0, end = 0; begin < units.size(); begin = end) {
        end = phraseEnd(begin);
        std::string text;
        for (size_t u = begin; u < end; ++u) {
            // Every syllable but the first waits for its note; the first comes
            // with the text switch, which its own note releases.
            if (u != begin) text += '!';
            text += *timedTexts[units[u].value];
        }
        text += '!';  // parks the reader until the next phrase
        auto found = textIndex.find(text);
        if (found == textIndex.end()) {
            // Once the texts are full, only phrases sung before are sung
            // again; the others are left out, notes and all, so that the
            // rest of the song still plays and its words are not garbled.
            const bool runsOn = static_cast<int32_t>(bank.speech.size()) >= kSelectableSpeechTexts;
            const size_t grown = blockBytes + (runsOn ? text.size() - 1 : 4 + text.size() + 1);
            if (full || grown >= kSpeechSizeLimit) {
                if (!full) firstUnsung = begin;
                full = true;
                ++unsungPhrases;
                for (size_t n = units[begin].firstNote; n <= lastNoteOf(end - 1); ++n) notes[n].velocity = 0;
                continue;
            }
            blockBytes = grown;
        }
        int32_t selected = -1;  // -1: runs on from the text before
        if (found == textIndex.end() && static_cast<int32_t>(bank.speech.size()) >= kSelectableSpeechTexts) {
            // Out of texts: the phrase runs on from the previous one's.
            if (runOn.next(placeOf(units[begin]))) {
                report.warnings.push_back(whereOf(units[begin]) + ": more than " +
                                          std::to_string(kSelectableSpeechTexts) +
                                          " different sung phrases; this one continues the text before it");
            }
            bank.speech.back().pop_back();
            bank.speech.back() += text;
        } else {
            if (found == textIndex.end()) {
                found = textIndex.emplace(text, static_cast<int32_t>(bank.speech.size())).first;
                bank.speech.push_back(text);
            }
            selected = found->second;
            notes[units[begin].firstNote].text = static_cast<uint8_t>(selected);
        }
        if (!listPhrases) continue;
        SungPhrase phrase;
        phrase.start = tempo.seconds(notes[units[begin].firstNote].on);
        phrase.end = tempo.seconds(notes[lastNoteOf(end - 1)].off);
        for (size_t u = begin; u < end; ++u) {
            phrase.words += units[u].written();
            if (u + 1 < end) phrase.words += units[u].is(Unit::kContinuesWord) ? "-" : " ";
        }
        phrase.text = selected >= 0 ? selected : (report.phrases.empty() ? 0 : report.phrases.back().text);
        report.phrases.push_back(phrase);
    }
    if (unsungPhrases != 0) {
        report.warnings.push_back(whereOf(units[firstUnsung]) + ": the singer's texts are full here (they hold at "
                                  "most " + std::to_string(kSpeechSizeLimit - 1) + " bytes): " +
                                  std::to_string(unsungPhrases) + (unsungPhrases == 1 ? " phrase" : " phrases") +
                                  " from here on that were not sung before left out, notes and all; repeat "
                                  "phrases, shorten them or split the song");
    }
    runOn.finish(report.warnings, "sung phrases up to here continue the text before them, as more than " +
                                      std::to_string(kSelectableSpeechTexts) +
                                      " different phrases are sung; repeat phrases or split the song",
                  wordsOf);
    std::vector<Unit>().swap(units);

    // The sung track again: its notes where the phonemes need them, each
    // phrase's text selected at its first note, the speed set with it. Made
    // as its events are read (RewrittenTrack), as a file may hold millions.
    for (const uint32_t tick : switchesTold) {
        report.warnings.push_back(wordsOf({tick}) + ": the sung track's own text switches are left out; the lyrics "
                                                    "choose the singer's texts");
    }
    switches.finish(report.warnings, "of the sung track's own text switches up to here are left out", wordsOf);
    plan.track = sungTrack;
    plan.channel = sungChannel;
    plan.selector = static_cast<uint8_t>(selector);
    plan.speed = static_cast<uint8_t>(kSpeedBase + blocksPerStep);
    uint32_t last = 0;
    // The track's own end goes after everything; a track without one gets
    // one. The text switches come with note-ons, before their ends.
    plan.endOfTrack.status = kMetaStatus;
    plan.endOfTrack.data1 = kMetaEndOfTrack;
    if (lastKept && lastKept->status == kMetaStatus && lastKept->data1 == kMetaEndOfTrack) {
        plan.endOfTrack = *lastKept;
        plan.replacesLastKept = true;
        last = lastKept->tick;
    }
    bool endsInOrder = true;
    uint32_t lastOff = 0;
    for (SungNote& n : notes) {
        if (n.velocity == 0) continue;
        n.off = std::max(n.off, n.on + 1);
        last = std::max(last, n.off);
        endsInOrder = endsInOrder && n.off >= lastOff;
        lastOff = n.off;
    }
    plan.endOfTrack.tick = last;
    if (!endsInOrder) {
        for (size_t n = 0; n < notes.size(); ++n) {
            if (notes[n].velocity != 0) plan.offOrder.push_back(static_cast<uint32_t>(n));
        }
        std::stable_sort(plan.offOrder.begin(), plan.offOrder.end(),
                         [&notes](uint32_t a, uint32_t b) { return notes[a].off < notes[b].off; });
    }
    plan.notes = std::move(notes);

    // The sung channel becomes channel 16, the singer's, and trades places
    // with what played there.
    if (sungChannel != kSingerMidiChannel) {
        std::swap(bank.channels[static_cast<size_t>(sungChannel)], bank.channels[kSingerMidiChannel]);
    }
    bank.speechChannel = SpeechChannel::Sing;
    bank.lyrics.clear();  // sung now: the texts hold them
    return true;
}

uint8_t SungTrackPlan::status(uint8_t status) const {
    if (track < 0 || channel == kSingerMidiChannel || status >= 0xF0) return status;
    const int32_t c = status & 15;
    if (c == channel) return static_cast<uint8_t>((status & 0xF0) | kSingerMidiChannel);
    if (c == kSingerMidiChannel) return static_cast<uint8_t>((status & 0xF0) | channel);
    return status;
}

RewrittenTrack::RewrittenTrack(const SungTrackPlan& plan, std::unique_ptr<TrackEvents> original)
    : plan_(plan), original_(std::move(original)) {
    restart();
}

void RewrittenTrack::restart() {
    original_->restart();
    nextOff_ = nextSwitch_ = nextOn_ = 0;
    speedNext_ = false;
    ended_ = false;
    haveKept_ = fetchKept(kept_);
}

bool RewrittenTrack::fetchKept(MidiEvent& into) {
    const MidiEvent* e = nullptr;
    std::string_view text;
    while (original_->next(e, text)) {
        if (!keptInSungTrack(*e, plan_.channel, plan_.selector)) continue;
        into = *e;
        return true;
    }
    return false;
}

bool RewrittenTrack::next(MidiEvent& event) {
    const std::vector<SungNote>& notes = plan_.notes;
    while (nextOn_ < notes.size() && notes[nextOn_].velocity == 0) ++nextOn_;
    while (nextSwitch_ < notes.size() && notes[nextSwitch_].text == kNoTextSwitch) ++nextSwitch_;
    // The notes' ends in their own order, when they keep it.
    const bool endsInOrder = plan_.offOrder.empty();
    while (endsInOrder && nextOff_ < notes.size() && notes[nextOff_].velocity == 0) ++nextOff_;
    const size_t ends = endsInOrder ? notes.size() : plan_.offOrder.size();
    const auto ending = [&]() -> const SungNote& {
        return notes[endsInOrder ? nextOff_ : plan_.offOrder[nextOff_]];
    };
    // The heads of the four lists and their order at one tick: note-offs
    // first, so that a note ending where the next begins does not cut it,
    // then the track's own events, the text switches and the note-ons.
    constexpr uint64_t kDone = UINT64_MAX;
    const auto key = [](uint32_t tick, uint64_t rank) { return (uint64_t{tick} << 2) | rank; };
    const uint64_t off = nextOff_ < ends ? key(ending().off, 0) : kDone;
    const uint64_t kept = haveKept_ ? key(kept_.tick, 1) : kDone;
    const uint64_t change = nextSwitch_ < notes.size() ? key(notes[nextSwitch_].on, 2) : kDone;
    const uint64_t on = nextOn_ < notes.size() ? key(notes[nextOn_].on, 3) : kDone;
    const uint64_t first = std::min({off, kept, change, on});
    const uint8_t channel = static_cast<uint8_t>(plan_.channel);
    event = MidiEvent{};
    if (first == kDone) {
        if (ended_) return false;
        ended_ = true;
        event = plan_.endOfTrack;
        return true;
    }
    if (first == off) {
        const SungNote& n = ending();
        ++nextOff_;
        event.tick = n.off;
        event.status = static_cast<uint8_t>(0x80 | channel);
        event.data1 = n.key;
    } else if (first == kept) {
        event = kept_;
        haveKept_ = fetchKept(kept_);
        // The track's end, when it is the last it keeps, moves after everything.
        if (!haveKept_ && plan_.replacesLastKept) return next(event);
    } else if (first == change) {
        // The phrase's text, then the speed it is read at.
        const SungNote& n = notes[nextSwitch_];
        event.tick = n.on;
        event.status = static_cast<uint8_t>(0xB0 | channel);
        event.data1 = plan_.selector;
        event.data2 = speedNext_ ? plan_.speed : n.text;
        speedNext_ = !speedNext_;
        if (!speedNext_) ++nextSwitch_;
    } else {
        const SungNote& n = notes[nextOn_++];
        event.tick = n.on;
        event.status = static_cast<uint8_t>(0x90 | channel);
        event.data1 = n.key;
        event.data2 = n.velocity;
    }
    return true;
}

namespace {

class HeldTrack final : public TrackEvents {
public:
    explicit HeldTrack(const MidiTrack& track) : track_(track) {}
    void restart() override { next_ = 0; }
    bool next(const MidiEvent*& event, std::string_view& text) override {
        if (next_ >= track_.events.size()) return false;
        event = &track_.events[next_++];
        text = event->text.str();
        return true;
    }

private:
    const MidiTrack& track_;
    size_t next_ = 0;
};

class HeldTracks final : public SongTracks {
public:
    explicit HeldTracks(const MidiFile& midi) : midi_(midi) { division = midi.division; }
    size_t count() const override { return midi_.tracks.size(); }
    std::unique_ptr<TrackEvents> track(size_t t) const override { return std::make_unique<HeldTrack>(midi_.tracks[t]); }

private:
    const MidiFile& midi_;
};

}  // namespace

bool applyLyrics(MidiFile& midi, Bank& bank, const std::vector<BankLyrics>& lyrics, const std::string& midiName,
                 const LyricTiming& timing, LyricsReport& report, std::string& error) {
    const HeldTracks tracks(midi);
    SungTrackPlan plan;
    if (!planLyrics(tracks, bank, lyrics, midiName, timing, report, plan, error)) return false;
    if (plan.track < 0) return true;
    std::vector<MidiEvent> events;
    {
        RewrittenTrack rewritten(plan, tracks.track(static_cast<size_t>(plan.track)));
        MidiEvent e{};
        while (rewritten.next(e)) events.push_back(e);
    }
    midi.tracks[static_cast<size_t>(plan.track)].events = std::move(events);
    for (MidiTrack& t : midi.tracks) {
        for (MidiEvent& e : t.events) e.status = plan.status(e.status);
    }
    return true;
}

}  // namespace ml::authoring
