#include "authoring/lyrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "authoring/song_compiler.h"
#include "compile_midi.h"
#include "midi_builder.h"
#include "support/test_songs.h"

namespace ml::authoring {
namespace {

using test::midiFile;
using test::Track;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// "onset|nucleus|coda" of each syllable, words separated by " / ".
std::string shapeOf(const std::vector<std::vector<SungSyllable>>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += " / ";
        for (size_t s = 0; s < w.size(); ++s) {
            if (s > 0) out += " + ";
            out += joined(w[s].onset) + "|" + joined(w[s].nucleus) + "|" + joined(w[s].coda);
        }
    }
    return out;
}

TEST(LyricsPhonemeMap, MapsTheLibraryPhonemesToTheSingers) {
    struct Case { const char* library; const char* singer; };
    constexpr Case kCases[] = {
        {"aI", "ay"}, {"A@", "aa r"}, {"aI3", "ay r"}, {"i:", "iy"}, {"@", "ax"}, {"3", "er"},
        {"D", "dh"}, {"T", "th"}, {"N", "ng"}, {"tS", "ch"}, {"dZ", "j"}, {"j", "y"}, {"oU", "ow"},
        {"nothing", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(joined(singerPhonemes(c.library)), c.singer);
    }
}

TEST(LyricsPronunciation, SplitsWordsAtTheirHyphensOneVowelEach) {
    struct Case { const char* line; const char* shape; };
    const Case kCases[] = {
        // a diphthong stays one vowel; two-syllable words split where written
        {"mea-dow lights", "m|eh| + d|ow| / l|ay|t s"},
        {"a-cross", "|ax| + k r|aa|s"},        // "kr" opens the second syllable
        {"stars", "s t|aa|r z"},               // the "r" of "A@" closes the syllable
        {"un-til", "|ah|n + t|ih|l"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        std::vector<std::vector<SungSyllable>> words;
        std::string bad, why;
        ASSERT_TRUE(pronounceLine(c.line, words, bad, why)) << bad << ": " << why;
        EXPECT_EQ(shapeOf(words), c.shape);
    }
}

TEST(LyricsPronunciation, RefusesWordsItCannotSingAndSaysWhy) {
    struct Case { const char* line; const char* word; const char* why; };
    constexpr Case kCases[] = {
        {"hello xqzt", "xqzt", "it has no vowel to sing"},
        {"h3llo there", "h3llo", "it holds \"3\", which is not a letter the singer reads"},
        // Other characters whole, as a terminal shows them; bytes that are
        // not UTF-8 text by number.
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "it holds \"\xE6\x97\xA5\", which is not a letter the singer reads"},
        {"na\xEFve", "na\xEFve", "it holds the byte 0xEF, which is not a letter the singer reads"},
        {"na\xC3", "na\xC3", "it holds the byte 0xC3, which is not a letter the singer reads"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        std::vector<std::vector<SungSyllable>> words;
        std::string bad, why;
        EXPECT_FALSE(pronounceLine(c.line, words, bad, why));
        EXPECT_EQ(bad, c.word);
        EXPECT_EQ(why, c.why);
    }
}

// Latin letters with marks, in UTF-8, are the speech library's to read:
// "caf-é" and "na-ïve" sing a vowel in each written syllable.
TEST(LyricsPronunciation, ReadsLatinLettersWithMarks) {
    std::vector<std::vector<SungSyllable>> words;
    std::string bad, why;
    ASSERT_TRUE(pronounceLine("caf-\xC3\xA9 na-\xC3\xAFve", words, bad, why)) << bad << ": " << why;
    ASSERT_EQ(words.size(), 2u);
    for (const std::vector<SungSyllable>& word : words) {
        ASSERT_EQ(word.size(), 2u);
        for (const SungSyllable& syllable : word) {
            ASSERT_FALSE(syllable.nucleus.empty());
            EXPECT_TRUE(isSungVowel(syllable.nucleus.front())) << syllable.nucleus.front();
        }
    }
}

struct Compiled : test::Compiled {
    Bank bank;  // decompiled: the texts as the image holds them
};

Compiled compile(const std::vector<uint8_t>& bytes, const Bank& bank) {
    Compiled c;
    static_cast<test::Compiled&>(c) = test::compileMidi(bytes, bank);
    EXPECT_TRUE(c.read) << c.error;
    if (c.ok) {
        MidiFile back;
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_TRUE(decompileSong(c.song, back, c.bank, warnings, error)) << error;
    }
    return c;
}

Track& lyric(Track& t, uint32_t delta, const std::string& text) {
    std::initializer_list<uint8_t> head = {0xFF, 0x05, static_cast<uint8_t>(text.size())};
    t.at(delta, head);
    t.bytes.insert(t.bytes.end(), text.begin(), text.end());
    return t;
}

// The built-in bank with the file's own ticks kept, so that the timing tests
// can speak in the file's ticks (its exact-timing rewrite has tests of its own).
Bank bankInFileTicks() {
    Bank bank = defaultBank();
    bank.midiFiles.exactTiming = false;
    return bank;
}

// 120 beats per minute, 96 ticks per beat: a tick is 1/192 s.
std::vector<uint8_t> oneSungNote(const char* word, bool withLyric) {
    Track conductor;
    conductor.tempo(0, 500000).end(0);
    Track sung;
    if (withLyric) lyric(sung, 96, word);
    sung.at(withLyric ? 0 : 96, {0x90, 60, 100}).at(192, {0x80, 60, 0}).end(0);
    return midiFile(1, 96, {conductor, sung});
}

TEST(LyricsTiming, AVowelOnTheBeatAndABreathToTheNotesEnd) {
    // "go": the note starts early by its "g" (closure, burst and voicing: 9
    // steps of two control blocks, 52 ms, 10 ticks), the vowel sings at twice
    // its length, then the breath waits for the note-off, which stays where
    // the file has it. Text 0 parks the reader; the text switch and the speed
    // (two blocks per step: 65) come with the first note.
    const Compiled c = compile(oneSungNote("go", true), bankInFileTicks());
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.bank.speech.size(), 2u);
    EXPECT_EQ(c.bank.speech[0], "!");
    EXPECT_EQ(c.bank.speech[1], "g2owwh_ !");
    const ChannelEvents& singer = c.song.channels[15];
    ASSERT_EQ(singer.notes.size(), 2u);
    EXPECT_EQ(singer.notes[0].tick, 86u);
    EXPECT_EQ(singer.notes[0].key, 60);
    EXPECT_EQ(singer.notes[1].tick, 288u);
    EXPECT_EQ(singer.notes[1].velocity, 0);
    const std::vector<ControllerEvent>& switches = singer.controllers[3];
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].tick, 86u);
    EXPECT_EQ(switches[0].value, 1);
    EXPECT_EQ(switches[1].value, 65);
    EXPECT_EQ(c.report.sungChannel, 0);
    EXPECT_TRUE(c.song.channels[0].notes.empty()) << "the sung track left MIDI channel 1 for the singer";
}

TEST(LyricsTiming, ClosingConsonantsEndBeforeTheNextSyllableBegins) {
    // "lights" then "shine" on two quarter notes: "lights" must end its "t s"
    // and the space before the "sh" of "shine" starts.
    Track conductor;
    conductor.tempo(0, 500000).end(0);
    Track sung;
    lyric(sung, 96, "lights ");
    sung.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0});
    lyric(sung, 0, "shine");
    sung.at(0, {0x90, 62, 100}).at(96, {0x80, 62, 0}).end(0);
    const Compiled c = compile(midiFile(1, 96, {conductor, sung}), bankInFileTicks());
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.bank.speech.size(), 2u);
    EXPECT_EQ(c.bank.speech[1], "l2aywh_ts !sh2aywh_n !");
    const std::vector<NoteEvent>& n = c.song.channels[15].notes;
    ASSERT_EQ(n.size(), 4u);
    // "l" is 5 steps (29 ms, 6 ticks) before the beat at 96 and "sh" 12 steps
    // (70 ms, 13 ticks) before the one at 192; "t s" and the space take
    // 11 + 12 + 5 steps, with 2 steps and a block of slack: 30 steps and a
    // block (177 ms, 34 ticks) before that.
    EXPECT_EQ(n[0].tick, 90u);
    EXPECT_EQ(n[2].tick, 179u);
    EXPECT_EQ(n[1].velocity, 0);
    EXPECT_EQ(n[1].tick, 145u);
}

TEST(LyricsSources, TheBanksLyricsAndTheFilesLyricEventsCompileAlike) {
    Track conductor;
    conductor.tempo(0, 500000).end(0);
    auto song = [&](bool events) {
        Track sung;
        const char* syllables[] = {"mea-", "dow ", "lights"};
        for (int i = 0; i < 3; ++i) {
            if (events) lyric(sung, i == 0 ? 96 : 0, syllables[i]);
            sung.at(!events && i == 0 ? 96 : 0, {0x90, static_cast<uint8_t>(55 + i), 100})
                .at(96, {0x80, static_cast<uint8_t>(55 + i), 0});
        }
        sung.end(0);
        return midiFile(1, 96, {conductor, sung});
    };
    const Compiled fromEvents = compile(song(true), defaultBank());
    Bank bank = defaultBank();
    bank.lyrics.push_back({0, "mea-dow lights", "bank.toml:3:1"});
    const Compiled fromBank = compile(song(false), bank);
    ASSERT_TRUE(fromEvents.ok) << fromEvents.error;
    ASSERT_TRUE(fromBank.ok) << fromBank.error;
    EXPECT_EQ(fromEvents.bank.speech, fromBank.bank.speech);
    EXPECT_EQ(fromEvents.song.speech, fromBank.song.speech);
    ASSERT_EQ(fromEvents.song.channels[15].notes.size(), fromBank.song.channels[15].notes.size());
    for (size_t i = 0; i < fromBank.song.channels[15].notes.size(); ++i) {
        EXPECT_EQ(fromEvents.song.channels[15].notes[i].tick, fromBank.song.channels[15].notes[i].tick) << i;
    }
}

TEST(LyricsSources, EveryWordTheSingerCannotSayIsListedWithItsPlace) {
    Track conductor;
    conductor.tempo(0, 500000).end(0);
    // Four syllables, a beat each after a beat's rest.
    const auto sung = [&](std::initializer_list<const char*> syllables) {
        Track t;
        bool first = true;
        for (const char* s : syllables) {
            lyric(t, first ? 96 : 0, s);
            t.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0});
            first = false;
        }
        return compile(midiFile(1, 96, {conductor, t.end(0)}), defaultBank());
    };
    const Compiled c = sung({"hello ", "xqzt ", "and ", "brrr"});
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.report.unpronounced.size(), 2u);
    EXPECT_EQ(c.report.unpronounced[0].word, "xqzt");
    EXPECT_EQ(c.report.unpronounced[0].where, "track 2, tick 192");
    EXPECT_EQ(c.report.unpronounced[0].why, "it has no vowel to sing");
    EXPECT_EQ(c.report.unpronounced[1].word, "brrr");
    EXPECT_EQ(c.report.unpronounced[1].where, "track 2, tick 384");
    // They are sung on an open vowel, each on its note, so the words around
    // them keep their notes: whatever the unsayable words, the same song.
    std::string texts;
    for (const std::string& t : c.bank.speech) texts += t + "\n";
    EXPECT_NE(texts.find("ah"), std::string::npos) << texts;
    const Compiled same = sung({"hello ", "zzz ", "and ", "qrst"});
    ASSERT_TRUE(same.ok) << same.error;
    EXPECT_EQ(same.bank.speech, c.bank.speech);
    EXPECT_EQ(test::imageOf(same.song), test::imageOf(c.song));
}

TEST(LyricsSources, TheBankReadsAndWritesItsLyrics) {
    const char* text = R"(
[[lyrics]]
tick = 3168
words = "Mea-dow lights, shine on me / mea-dow lights, set me free"

[[program]]
number = 0
)";
    Bank bank;
    std::string error;
    ASSERT_TRUE(readBank(text, "bank.toml", bank, error)) << error;
    ASSERT_EQ(bank.lyrics.size(), 1u);
    EXPECT_EQ(bank.lyrics[0].tick, 3168u);
    EXPECT_EQ(bank.lyrics[0].where, "bank.toml:2:1");
    EXPECT_TRUE(bank.sings());
    Bank again;
    ASSERT_TRUE(readBank(writeBank(bank), "again.toml", again, error)) << error;
    ASSERT_EQ(again.lyrics.size(), 1u);
    EXPECT_EQ(again.lyrics[0].words, bank.lyrics[0].words);
    EXPECT_EQ(again.lyrics[0].tick, 3168u);

    Bank wrong;
    EXPECT_FALSE(readBank("[[lyrics]]\ntick = 5\n", "bad.toml", wrong, error));
    EXPECT_EQ(error, "bad.toml:1:1: lyrics: the table gives no words");
}

// A sung file is compiled straight from its bytes, the sung track rewritten
// as it is read, and from its events held in memory (as a program holding a
// MIDI file does): both give the same image and the same warnings. The file
// has what the rewrite must keep and move: the sung channel is 1, so it
// trades places with 16, which another track plays; the sung track has its
// own text switch, a controller and a bend, a note before the first syllable,
// a melisma, a rest, a line end and a note ended by a note-on of velocity 0;
// a later track has lyrics and notes of its own, which are not sung.
TEST(LyricsSources, ASungFileCompilesAlikeFromItsBytesAndFromItsEvents) {
    Track conductor;
    conductor.tempo(0, 500000).tempo(960, 600000).end(0);
    Track sixteen;
    sixteen.at(0, {0xBF, 7, 90}).at(48, {0x9F, 40, 80}).at(400, {40, 0}).at(200, {0x9F, 43, 70}).at(300, {0x8F, 43, 0});
    sixteen.end(0);
    Track sung;
    sung.at(0, {0x90, 48, 60}).at(48, {0x80, 48, 0}).at(0, {0xB0, 16, 5}).at(0, {0xB0, 7, 100});
    const struct {
        const char* text;
        uint32_t delta;  // after the note before it ends
        uint8_t key;
        uint32_t length;
    } kSyllables[] = {{"mea-", 48, 60, 96}, {"dow ", 0, 62, 96}, {"lights/", 0, 64, 48},
                      {"", 0, 65, 48},      {"shine ", 192, 67, 96}, {"on ", 0, 69, 96}, {"me", 0, 67, 192}};
    for (const auto& s : kSyllables) {
        if (*s.text != 0) lyric(sung, s.delta, s.text);
        sung.at(*s.text != 0 ? 0 : s.delta, {0x90, s.key, 100});
        if (s.key == 69) sung.at(0, {0xE0, 0, 70});
        sung.at(s.length, {0x90, s.key, 0});
    }
    sung.end(96);
    Track later;
    lyric(later, 0, "la ");
    later.at(0, {0x92, 50, 90}).at(96, {0x82, 50, 0}).end(0);
    const std::vector<uint8_t> bytes = midiFile(1, 96, {conductor, sixteen, sung, later});

    for (const bool bankLines : {false, true}) {
        SCOPED_TRACE(bankLines ? "with the bank's lines too" : "the file's lyrics");
        Bank bank = defaultBank();
        if (bankLines) bank.lyrics.push_back({300, "star fire song", "bank.toml:2:1"});
        const test::Compiled held = test::compileMidi(bytes, bank);
        ASSERT_TRUE(held.ok) << held.error;
        std::vector<uint8_t> fromEvents;
        std::string error;
        ASSERT_TRUE(writeSongImage(held.song, fromEvents, error)) << error;
        std::vector<uint8_t> fromBytes;
        CompileReport report;
        ASSERT_TRUE(compileSongImage(bytes.data(), bytes.size(), bank, "song.mid", fromBytes, report, error)) << error;
        EXPECT_EQ(fromBytes, fromEvents);
        EXPECT_EQ(report.warnings, held.report.warnings);
        EXPECT_EQ(report.sungChannel, 0);
        EXPECT_EQ(held.report.sungChannel, 0);
        EXPECT_EQ(held.song.channels[15].notes.size(), 2 * std::size(kSyllables) + 2);
        const std::string switchLeftOut = "track 3, tick 48: the sung track's own text switches are left out; the "
                                          "lyrics choose the singer's texts";
        EXPECT_NE(std::find(report.warnings.begin(), report.warnings.end(), switchLeftOut), report.warnings.end());
    }
}

}  // namespace
}  // namespace ml::authoring
