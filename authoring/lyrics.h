#pragma once
// Lyrics: words written one syllable per note, turned into the singer's
// phoneme texts and timed so that a listener understands them.
//
// A sung track carries MIDI lyric events (one syllable each, at the tick of
// its note; a syllable ending in "-" continues its word, as in "mea-" "dow"),
// or a bank gives a part's words as one line ("mea-dow lights, shine on me")
// from a tick on. Either way the words go through the same steps:
//
// - pronunciation: each line's words become phonemes through the speech
//   library's text-to-phoneme conversion, and one table maps its English
//   phonemes to the singer's (a diphthong stays one vowel, "r"-coloured vowels
//   become a vowel and "r");
// - syllables: a word's phonemes are split at its hyphens, one vowel each;
//   of the consonants between two vowels the last opens the second syllable,
//   the last two where they can open one together ("a-cross");
// - timing, measured with a speech recognizer on the singer: a vowel held
//   longer than about a quarter of a second loses the word, so each vowel
//   sings at twice its speech length on the beat and then turns into a
//   breath that carries the rest of a long note (the figures are beside
//   kHoldBreath in lyrics.cpp); the opening consonants start before the beat
//   so the vowel lands on it, and the note ends early enough for the closing
//   consonants to be over before the next syllable's opening ones begin.
//
// The result is one speech text per sung phrase (a run of notes without a
// rest of a beat or more, or a line the author ended with "/"), each selected
// by controller 4 at its first note; the notes are moved to where their
// phonemes need them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/patch_bank.h"

namespace ml::authoring {

// A word the pronunciation could not turn into sung syllables, with where it
// was written ("track 3, tick 1920" in the MIDI file, or "bank.toml:12:5").
struct LyricSlip {
    std::string where;
    std::string word;
    std::string why;
};

// One syllable in the singer's notation, split where the timing needs it.
struct SungSyllable {
    std::vector<std::string> onset;    // consonants before the vowel
    std::vector<std::string> nucleus;  // the vowel (two for a vowel + "r" or schwa glide)
    std::vector<std::string> coda;     // consonants after it
};

// The speech library's pronunciation of a line of words, "mea-dow lights":
// one entry per syllable. False with `why` when a word cannot be sung
// (`badWord` names it); a build without the speech library always fails.
bool pronounceLine(const std::string& line, std::vector<std::vector<SungSyllable>>& words, std::string& badWord,
                   std::string& why);

// Maps one phoneme name of the speech library's English voice to the
// singer's names, "aI" -> {"ay"}, "A@" -> {"aa", "r"}; empty when the table has
// no entry for it.
std::vector<std::string> singerPhonemes(const std::string& libraryPhoneme);

// Whether a singer phoneme name is a vowel (it can carry a syllable).
bool isSungVowel(const std::string& phoneme);

// How the compiler times the phonemes on the notes; the defaults are the
// measured choice. The other values exist for the measurements that chose them
// (scripts/lyrics-lab.sh).
struct LyricTiming {
    int32_t vowelMultiplier = 2;  // the vowel's speech length on the beat, times this
    // What carries a long note after that vowel: a breath ("breath"), the
    // vowel itself ("vowel"), nothing ("clipped": silence until the closing
    // consonants), a voiced closing consonant where the syllable has one and
    // otherwise the vowel ("consonant"), a neutral vowel ("schwa"), or any
    // phoneme name.
    std::string hold = "breath";
    int32_t blocksPerStep = 2;    // the speaking speed the lyrics set (controller 4 = 63 + this)
};

// A sung phrase as the compiler placed it, in song seconds.
struct SungPhrase {
    double start = 0.0;   // the first note-on
    double end = 0.0;     // the last note-off
    std::string words;    // as written, hyphens kept
    int32_t text = 0;     // the speech text that sings it
};

struct LyricsReport {
    std::vector<SungPhrase> phrases;
    std::vector<std::string> warnings;
    // Words that could not be pronounced: the first kSlipsKept, then the
    // latest in the last place (a file may hold millions); slipCount of all.
    static constexpr size_t kSlipsKept = 8;
    std::vector<LyricSlip> slips;
    size_t slipCount = 0;
    int32_t sungChannel = -1;      // MIDI channel (0..15) whose notes were sung, before the move to 16
    int32_t syllables = 0;
};

// True when `midi` or `lyrics` has words to sing.
bool hasLyrics(const MidiFile& midi, const std::vector<BankLyrics>& lyrics);

// One track's events in file order, each lyric event with its text (at most
// kMaxLyricBytes): held in memory, or read straight from a file's bytes, as
// often as the lyrics need.
class TrackEvents {
public:
    virtual ~TrackEvents() = default;
    virtual void restart() = 0;
    // The next event and, for a lyric event, its text. The event stays
    // valid until the next call, the text as long as the tracks do: the
    // syllables are kept as views of it. False after the last.
    virtual bool next(const MidiEvent*& event, std::string_view& text) = 0;
};

// A MIDI file's tracks as the lyrics read them.
class SongTracks {
public:
    virtual ~SongTracks() = default;
    virtual size_t count() const = 0;
    virtual std::unique_ptr<TrackEvents> track(size_t t) const = 0;
    uint16_t division = 96;
};

// A note of the sung channel, where its phonemes need it.
constexpr uint8_t kNoTextSwitch = 0xFF;
struct SungNote {
    uint32_t on = 0, off = 0;
    uint8_t key = 0, velocity = 0;  // velocity 0: left out, as its phrase is not sung
    // The first note of a phrase selects the phrase's text, and the speed,
    // as it starts; kNoTextSwitch for every other note.
    uint8_t text = kNoTextSwitch;
};

// How the lyrics rewrite the sung track. The other tracks only trade
// channels (the sung one with 16, the singer's) as they are read.
struct SungTrackPlan {
    int32_t track = -1;    // from 0; -1: the file plays as it is written
    int32_t channel = -1;  // the sung MIDI channel
    uint8_t selector = 0;  // the MIDI controller that selects the singer's texts
    uint8_t speed = 0;     // the selector's value that sets the speaking speed, after each text switch
    std::vector<SungNote> notes;  // in order of their starts
    // The notes sung, in order of their ends; empty when the notes' own
    // order is that already (a sung line's notes end as they start).
    std::vector<uint32_t> offOrder;
    MidiEvent endOfTrack{};         // after everything else
    bool replacesLastKept = false;  // the track's own end is the last event it keeps, and moves there

    // A channel message's status byte once the sung channel and 16 have
    // traded places; other events keep theirs.
    uint8_t status(uint8_t status) const;
};

// The sung track as the plan rewrites it, event by event in order (the
// channels not yet traded): at each tick the moved note-offs, the track's
// own events, the text switches, then the moved note-ons; its end last.
class RewrittenTrack {
public:
    RewrittenTrack(const SungTrackPlan& plan, std::unique_ptr<TrackEvents> original);
    void restart();
    bool next(MidiEvent& event);

private:
    bool fetchKept(MidiEvent& into);
    const SungTrackPlan& plan_;
    std::unique_ptr<TrackEvents> original_;
    size_t nextOff_ = 0, nextSwitch_ = 0, nextOn_ = 0;
    bool speedNext_ = false;  // the switch at nextSwitch_ has given its text, its speed comes next
    MidiEvent kept_{};
    bool haveKept_ = false;
    bool ended_ = false;
};

// The lyric events of `midi` and the bank's `lyrics` as speech texts
// appended to `bank.speech`, and the plan that rewrites the sung track for
// them (none when nothing is sung); the bank's channel setups trade places
// as the channels will. Fails as applyLyrics does. Without `listPhrases`,
// `report.phrases` stays empty (a compile needs only the song).
bool planLyrics(const SongTracks& midi, Bank& bank, const std::vector<BankLyrics>& lyrics,
                const std::string& midiName, const LyricTiming& timing, LyricsReport& report, SungTrackPlan& plan,
                std::string& error, bool listPhrases = true);

// Turns the lyric events of `midi` and the bank's `lyrics` into speech texts
// appended to `bank.speech` and rewrites the sung track: its notes move to
// where the phonemes need them, controller-4 events select each phrase's
// text, and its MIDI channel trades places with channel 16, which then sings.
// A word that cannot be pronounced is sung on an open vowel, one per
// syllable, and listed in `report.slips`. Fails when the bank cannot select
// texts or the speech library cannot be had.
// Warnings name the place as slips do, without the MIDI file's name.
bool applyLyrics(MidiFile& midi, Bank& bank, const std::vector<BankLyrics>& lyrics, const std::string& midiName,
                 const LyricTiming& timing, LyricsReport& report, std::string& error);

}  // namespace ml::authoring
