#pragma once
// A patch bank: the sound programs of a song with every parameter named, the
// master section, the speech texts, which MIDI controllers drive the
// synthesizer's controllers 1..7 and which program each MIDI channel starts
// on. Read from and written to TOML; turned into the song image's patch,
// globals and speech blocks, and rebuilt from them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/parameter_table.h"
#include "synth/engine/engine_types.h"
#include "synth/engine/patch.h"
#include "synth/speech/speech_synth.h"

namespace ml::authoring {

constexpr int32_t kMidiChannels = 16;
constexpr int32_t kSynthControllers = kChannelControllers;
constexpr int32_t kPatchValueBytes = kRouteCountByte;  // parameter bytes 0..87 and the polyphony
constexpr int32_t kMaxSpeechTexts = kSpeechTextCount;  // the speech block's limit
constexpr int32_t kSelectableSpeechTexts = kSelectableTexts;  // controller 4 selects texts 0..62
constexpr int32_t kNoController = -1;
// Synthesizer controllers that follow the pitch bend rather than a MIDI
// controller ([controllers] 2 = "pitch-bend"): the coarse one in half
// semitones around 64, the fine one the rest in 1/64 semitone (0..31).
constexpr int32_t kPitchBendCoarse = 128;
constexpr int32_t kPitchBendFine = 129;

struct BankRoute {
    uint8_t source;
    uint8_t amount;       // stored byte: the bank's amount + 64
    uint8_t destination;
};

struct BankProgram {
    int32_t number = 0;              // program number in the song image, 0..127
    std::vector<int32_t> also;       // further program numbers that play the same patch
    std::vector<int32_t> midi;       // MIDI program changes that select it
    bool midiGiven = false;          // false: `number` and `also` select it
    std::string name;
    std::array<uint8_t, kPatchValueBytes> bytes{};
    std::vector<BankRoute> routes;
};

struct ChannelSetup {
    int32_t program = 0;             // bank program number the channel starts on
    bool programChanges = true;      // false: the channel ignores program changes (a drum channel)
};

// Words for the sung track's notes, one syllable per note from the first note
// at or after `tick` on (hyphens split words into syllables, "/" ends a
// line): a [[lyrics]] table of the bank. See authoring/lyrics.h.
struct BankLyrics {
    uint32_t tick = 0;    // MIDI file ticks
    std::string words;
    std::string where;    // "bank.toml:12:5", for messages; not written
};

// A group of drum keys with a sound of its own: the compiler plays its keys
// on a channel the file leaves free, with `program`, each key as the key of
// the same place in `play` (or as itself when `play` is empty).
struct DrumGroup {
    int32_t program = 0;
    std::vector<int32_t> keys;
    std::vector<int32_t> play;
};

// How MIDI files play with the bank ([midi-files]); every default keeps a
// file's events as they are.
struct MidiFilePlay {
    bool generalMidiVolume = false;  // volume × expression on General MIDI's curve (40·log10 of value/127)
    // The song ends at its last end-of-track and rings out until silent, for
    // at most this long; -1: it ends at its last event.
    int32_t ringOutSeconds = -1;
    bool exactTiming = false;        // timing held to the sample at 44100 Hz (ticks of two samples)
};

// Whether MIDI channel 16 goes to the singer.
enum class SpeechChannel { Auto, Sing, Move };

struct Bank {
    std::string name;
    std::vector<BankProgram> programs;         // in the order the patch block stores them
    std::array<uint8_t, kGlobalsBlockSize> globals{};
    std::vector<std::string> speech;
    std::vector<BankLyrics> lyrics;            // sung as the compiler times them, after the texts above
    std::array<int32_t, kSynthControllers> controllers{};  // MIDI controller of synthesizer controller k + 1
    std::array<ChannelSetup, kMidiChannels> channels{};    // MIDI channels 1..16
    SpeechChannel speechChannel = SpeechChannel::Auto;     // Auto: sings when there are texts
    int32_t drumChannel = 0;                               // MIDI channel of the drum groups (1..16), 0: none
    std::vector<DrumGroup> drumGroups;                     // in the order they get free channels
    MidiFilePlay midiFiles;
    // Ticks per beat of the song, in place of the MIDI file's division: for
    // a decompiled image that counts more than a MIDI header holds. 0: the
    // MIDI file's own.
    uint32_t ticksPerBeat = 0;

    bool sings() const {
        return speechChannel == SpeechChannel::Sing ||
               (speechChannel == SpeechChannel::Auto && (!speech.empty() || !lyrics.empty()));
    }
    // The program a MIDI program change selects, or nullptr.
    const BankProgram* programForMidi(int32_t midiProgram) const;
    // The song image's program number for a MIDI program change, or -1: the
    // MIDI number itself where it is one of the program's own numbers.
    int32_t imageProgramForMidi(int32_t midiProgram) const;
    const BankProgram* programNumbered(int32_t number) const;
};

// MIDI controllers that drive synthesizer controllers 1..7 when a bank names none.
inline constexpr std::array<int32_t, kSynthControllers> kDefaultControllers = {1, 2, 4, 16, 17, 18, 7};

// A program with every parameter at its default.
BankProgram neutralProgram(int32_t number);
// A bank without programs: master defaults, default controllers, channels on program 0.
Bank emptyBank();

// Reads a bank. Errors read "NAME:LINE:COLUMN: what is wrong". `warnings`,
// when given, gets what reads but is likely a slip (a speech text letter that
// starts no phoneme name, say).
bool readBank(std::string_view text, const std::string& fileName, Bank& bank, std::string& error,
              std::vector<std::string>* warnings = nullptr);

// Characters of a speech text that start no phoneme name and so play as a
// short silence: "'o' (character 7)", one entry each.
std::vector<std::string> speechTextSlips(const std::string& text);

// The bank as TOML that readBank reads back to the same bank; values at
// their defaults are left out.
std::string writeBank(const Bank& bank);

// The song image's blocks.
std::vector<uint8_t> buildPatchMap(const Bank& bank);
std::vector<uint8_t> buildGlobals(const Bank& bank);
std::vector<uint8_t> buildSpeech(const Bank& bank);

// Rebuilds programs, master section and texts from an image's blocks. Fails
// when a value lies outside what a bank can say; `warnings` tells where a
// block is laid out in a way the compiler would not write it again.
bool bankFromBlocks(const std::vector<uint8_t>& patches, const std::vector<uint8_t>& globals,
                    const std::vector<uint8_t>& speech, Bank& bank, std::vector<std::string>& warnings,
                    std::string& error);

// The built-in bank that plays any MIDI file: General MIDI program families
// and a drum kit on channel 10.
const Bank& defaultBank();
std::string_view defaultBankText();

// The parameter table as plain text or as the README's Markdown reference.
std::string parameterListing(bool markdown);

}  // namespace ml::authoring
