/*
 * Guards the phoneme table in its three forms: the readable rows, the compact stored bytes and the
 * decoded table that speechTable() returns. One test re-encodes the readable rows and compares
 * them with the stored bytes, another decodes those bytes and compares the result with the rows,
 * so neither direction can drift on its own. Separate literal rows and entries catch a change made
 * to all forms at once, and the last test checks ranges and the shape of the entries.
 */
#include "synth/speech/phoneme_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ml {
namespace {

// The rows and entries the channel's behaviour is pinned to, written out here
// independently of the readable source.
struct FixedRow { int32_t frame; float values[kSpeechColumnCount]; };
constexpr FixedRow kFixedRows[] = {
    {0, {490, 60, 1480, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 64, 47, 40, -16, -1, 4, 2}},
    {18, {490, 60, 1480, 90, 2500, 150, 270, 0, 0, 0, -19, -16, -16, -16, -16, -16, -1, 5, 31}},
    {36, {480, 40, 1000, 170, 2200, 120, 360, 62, 0, 0, -19, 40, 44, 47, -16, 56, -1, 8, 11}},
    {47, {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, -16, -16, -16, -16, -16, -1, 8, 23}},
    {48, {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, 38, 63, 57, 52, -16, -1, 1, 29}},
    {49, {190, 60, 760, 90, 2500, 150, 270, 0, 60, 60, -19, 38, 52, 47, 42, -16, -1, 2, 23}},
    {50, {490, 60, 1480, 90, 2500, 150, 270, 0, 0, 0, -19, -16, -16, -16, -16, -16, -1, 6, 29}},
    {51, {280, 60, 1420, 90, 2560, 150, 270, 62, 0, 0, -19, 43, 54, 50, 47, 40, -1, 0, 30}},
    {54, {400, 200, 1720, 90, 2620, 220, 270, 0, 32, 60, -19, -16, 42, 42, 54, 50, 45, 12, 18}},
    {60, {700, 60, 1360, 90, 2500, 150, 270, 62, 0, 0, -19, 64, 57, 45, 38, -16, -1, 6, 2}},
};

// The frames are up to four row numbers, with -1 for an unused slot: dh uses rows 12, 51 and 13,
// while j fills all four.
struct FixedEntry { int32_t index; const char* name; int8_t frames[4]; };
constexpr FixedEntry kFixedEntries[] = {
    {0, "sil", {50, -1, -1, -1}}, {4, "dh", {12, 51, 13, -1}}, {10, "ah", {60, -1, -1, -1}},
    {13, "ax", {0, -1, -1, -1}},  {19, "ey", {2, 25, -1, -1}}, {33, "p", {47, 48, 49, -1}},
    {39, "m", {36, -1, -1, -1}},  {42, "s", {54, -1, -1, -1}}, {48, "q", {51, -1, -1, -1}},
    {50, "j", {29, 30, 51, 30}},  {51, " ", {18, -1, -1, -1}},
};

// Position matters, as name e is compared with stored entry e.
constexpr const char* kNames[kPhonemeEntryCount] = {
    "sil", "ng", "th", "sh", "dh", "zh", "ch", "ih", "eh", "ae", "ah", "oh", "uh", "ax", "iy", "er", "aa", "ao",
    "uw",  "ey", "ay", "oy", "aw", "ow", "ia", "ea", "ua", "ll", "wh", "ix", "el", "rx", "h",  "p",  "t",  "k",
    "b",   "d",  "g",  "m",  "n",  "f",  "s",  "v",  "z",  "l",  "r",  "w",  "q",  "y",  "j",  " ",
};

TEST(PhonemeTableStoredForm, HasItsLayout) {
    const uint8_t* stored = storedSpeechTable();
    constexpr uint8_t kScales[kScaleBytes] = {10, 10, 20, 10, 20, 10, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(stored, kScales, kScaleBytes));
    EXPECT_EQ(stored[kAlignmentOffset], 0);
    for (int32_t e = 0; e < kPhonemeEntryCount; ++e) {
        SCOPED_TRACE(e);
        PhonemeEntry entry;
        // Copied out because the stored form is a plain byte array. An entry takes 8 bytes, four
        // for the name and four for the frames, and strnlen stops at 4 so that the frames are not
        // read as part of the name.
        std::memcpy(&entry, stored + kEntryOffset + 8 * e, 8);
        EXPECT_EQ(std::string(entry.name, strnlen(entry.name, 4)), kNames[e]);
    }
}

// Re-encodes the readable table with one running sum through all cells and
// checks every step fits a signed byte and is the byte the program carries.
TEST(PhonemeTableStoredForm, IsTheDeltaFormOfTheReadableTable) {
    const uint8_t* stored = storedSpeechTable();
    // The sum is not reset between columns: the first step of a column starts from the last cell
    // of the column before. The loops must therefore go column by column, in the order of the
    // stored bytes.
    int32_t sum = 0;
    for (int32_t c = 0; c < kSpeechColumnCount; ++c) {
        for (int32_t f = 0; f < kSpeechFrameCount; ++f) {
            SCOPED_TRACE(testing::Message() << "frame " << f << " column " << c);
            const int32_t value = kReadableFrames[f].values[c];
            // A value that is no multiple of its scale would lose its remainder in the division
            // below and could not be decoded exactly.
            ASSERT_EQ(value % kColumnScales[c], 0);
            // For frame 0, column 0, the value 490 with scale 10 becomes 49, and the step from the
            // initial sum of 0 is 49.
            const int32_t delta = value / kColumnScales[c] - sum;
            ASSERT_GE(delta, -128);
            ASSERT_LE(delta, 127);
            EXPECT_EQ(static_cast<int8_t>(stored[kDeltaOffset + c * kSpeechFrameCount + f]), delta);
            sum += delta;
        }
    }
    EXPECT_EQ(0, std::memcmp(stored + kEntryOffset, kReadableEntries, sizeof(kReadableEntries)));
}

TEST(PhonemeTableDecode, GivesBackTheReadableTableExactly) {
    SpeechTable decoded;
    // Bytes of 0xFF read as NaN in a float, so a cell the decoder leaves out cannot compare equal
    // by chance.
    std::memset(&decoded, 0xFF, sizeof(decoded));
    decodeSpeechTable(storedSpeechTable(), decoded);
    for (int32_t f = 0; f < kSpeechFrameCount; ++f) {
        for (int32_t c = 0; c < kSpeechColumnCount; ++c) {
            SCOPED_TRACE(testing::Message() << kReadableFrames[f].label << " (" << f << ") column " << c);
            EXPECT_EQ(decoded.frames[f][c], static_cast<float>(kReadableFrames[f].values[c]));
        }
    }
    EXPECT_EQ(0, std::memcmp(decoded.entries, kReadableEntries, sizeof(decoded.entries)));
    // speechTable() must hold the same bytes as a fresh decode.
    EXPECT_EQ(0, std::memcmp(&decoded, &speechTable(), sizeof(decoded)));
}

TEST(PhonemeTableDecode, KeepsTheFixedRowsAndEntries) {
    // Reads speechTable() and not kReadableFrames, so an edit to the readable source that carries
    // through to the stored bytes still fails here.
    const SpeechTable& table = speechTable();
    for (const FixedRow& row : kFixedRows) {
        SCOPED_TRACE(row.frame);
        for (int32_t c = 0; c < kSpeechColumnCount; ++c) EXPECT_EQ(table.frames[row.frame][c], row.values[c]) << c;
    }
    for (const FixedEntry& e : kFixedEntries) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(table.entries[e.index].name, e.name);
        EXPECT_EQ(0, std::memcmp(table.entries[e.index].frames, e.frames, 4));
    }
}

// The rows we wrote ourselves stay inside the ranges the generator and the
// reader are built for, and every entry is well formed.
TEST(PhonemeTableDecode, StaysInsideTheValueRanges) {
    struct Range { int32_t column; float low; float high; };
    // Both limits are themselves allowed values.
    constexpr Range kRanges[] = {
        {Freq1, 190, 790}, {Bw1, 40, 300},  {Freq2, 760, 2500}, {Bw2, 40, 300},      {Freq3, 1600, 3200},
        {Bw3, 40, 300},    {Duration, 0, 16}, {Blend, 2, 31},
    };
    const SpeechTable& table = speechTable();
    for (int32_t f = 0; f < kSpeechFrameCount; ++f) {
        SCOPED_TRACE(kReadableFrames[f].label);
        for (const Range& r : kRanges) {
            EXPECT_GE(table.frames[f][r.column], r.low) << r.column;
            EXPECT_LE(table.frames[f][r.column], r.high) << r.column;
        }
        // Relies on the columns from AmpVoice to Amp56 being neighbours, since it steps through
        // them by number.
        for (int32_t c = AmpVoice; c <= Amp56; ++c) {
            EXPECT_GE(table.frames[f][c], -19.0f) << c;
            EXPECT_LE(table.frames[f][c], 64.0f) << c;
        }
    }
    for (int32_t e = 0; e < kPhonemeEntryCount; ++e) {
        SCOPED_TRACE(kNames[e]);
        const int8_t* frames = table.entries[e].frames;
        EXPECT_NE(frames[0], -1);
        // Once one slot is -1 the rest must be too: 47, 48, 49, -1 passes, but 47, -1, 49, -1
        // fails at k = 2. With the check on slot 0, each entry has at least one frame.
        for (int32_t k = 1; k < kPhonemeSlotCount; ++k) {
            if (frames[k - 1] == -1) {
                EXPECT_EQ(frames[k], -1) << "filled slots come first";
            }
        }
    }
}

}  // namespace
}  // namespace ml
