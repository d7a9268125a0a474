#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Phoneme data of the speech channel: the speech-frame table (69 rows of 19
// values) and the phoneme name table (52 entries). The readable source of both
// lives in phoneme_table.cpp; the program keeps them in a compact delta form
// that is decoded once, and the decoded table is shared by every instance (it
// never changes after decoding).

#include <cstdint>
#include <type_traits>

namespace ml {

constexpr int32_t kSpeechFrameCount = 69;
constexpr int32_t kSpeechColumnCount = 19;
constexpr int32_t kPhonemeEntryCount = 52;
constexpr int32_t kPhonemeSearchCount = 51;  // entries the name search tries; the last is the fallback
constexpr int32_t kFallbackPhoneme = 51;     // " ": end of text and characters that start no name
constexpr int32_t kSilenceFrame = 18;        // used by reset and by the fallback entry
constexpr int32_t kPhonemeSlotCount = 4;     // frames per phoneme entry, -1 marks an empty slot

// Columns of a speech frame. Frequencies and bandwidths in Hz; levels and
// gains (AmpVoice..Amp56) in steps of which 6 double the amplitude and 70 is
// 1.0; Duration in reader steps; Blend decides whether and how fast the
// generator glides into the frame.
enum SpeechColumn : int32_t {
    Freq1, Bw1, Freq2, Bw2, Freq3, Bw3, FreqNasal,
    AmpVoice, AmpAspiration, AmpFrication, AmpBypass,
    Amp1, Amp2, Amp3, Amp4, AmpNasal, Amp56,
    Duration, Blend,
};

struct SpeechFrame {
    float values[kSpeechColumnCount];
    float operator[](int32_t column) const noexcept { return values[column]; }
};
static_assert(std::is_trivial_v<SpeechFrame>);

// Name of up to three ASCII letters, zero-padded, then the frames in playing
// order; the filled slots come first.
struct PhonemeEntry {
    char name[4];
    int8_t frames[kPhonemeSlotCount];
};
static_assert(sizeof(PhonemeEntry) == 8);
static_assert(std::is_trivial_v<PhonemeEntry>);

struct SpeechTable {
    SpeechFrame frames[kSpeechFrameCount];
    PhonemeEntry entries[kPhonemeEntryCount];
};
static_assert(std::is_trivial_v<SpeechTable>);

// Stored form: 24 column-scale bytes (19 used, then 5 zeros), 1311 signed
// deltas column by column (69 per column) under one running sum, one zero
// alignment byte, then the 52 phoneme entries.
constexpr int32_t kScaleBytes = 24;
constexpr int32_t kDeltaCount = kSpeechFrameCount * kSpeechColumnCount;  // 1311
constexpr int32_t kDeltaOffset = kScaleBytes;
constexpr int32_t kAlignmentOffset = kDeltaOffset + kDeltaCount;  // 1335
constexpr int32_t kEntryOffset = kAlignmentOffset + 1;            // 1336
constexpr int32_t kStoredTableSize = kEntryOffset + kPhonemeEntryCount * 8;  // 1752
static_assert(kDeltaCount == 1311 && kStoredTableSize == 1752);

// The stored bytes as the program carries them.
const uint8_t* storedSpeechTable() noexcept;

// Decodes a stored table: every cell is the running sum of the deltas so far
// times its column's scale.
void decodeSpeechTable(const uint8_t* stored, SpeechTable& out) noexcept;

// The decoded table, built on first use (thread-safe) and constant afterwards.
// SpeechSynth::init calls it first, so the render path never builds it.
const SpeechTable& speechTable() noexcept;

// The readable source, one row per frame and one entry per phoneme, with the
// values in table units (Hz, level steps, reader steps). Tests compare the
// decoded table against it.
struct ReadableFrame {
    const char* label;  // phoneme (and part) the row belongs to
    int16_t values[kSpeechColumnCount];
};
extern const ReadableFrame kReadableFrames[kSpeechFrameCount];
extern const PhonemeEntry kReadableEntries[kPhonemeEntryCount];
extern const uint8_t kColumnScales[kSpeechColumnCount];

}  // namespace ml
