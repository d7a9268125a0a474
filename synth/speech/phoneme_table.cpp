/*
 * Packs the speech frames and phoneme entries from the editable tables below into one byte array
 * during compilation, then unpacks that array into floats at run time. Data runs one way: the
 * readable tables go through encodeSpeechTable into kStoredSpeechTable, and decodeSpeechTable
 * turns those bytes into the SpeechTable that speechTable hands out by reference. Encoder and
 * decoder share no layout description beyond the offset constants in the header, so the walk
 * order, the running sum and the entry layout must be changed in both together. The decoded table
 * is the one object built at run time, and it is filled before the first reference to it is
 * returned.
 */
#include "synth/speech/phoneme_table.h"

#include <array>
#include <cstring>

namespace ml {

// Column scales of the stored form: the stored sum times the scale is the
// value, so frequencies and bandwidths are kept in steps of 10 or 20 Hz.
constexpr uint8_t kColumnScales[kSpeechColumnCount] = {
    10, 10, 20, 10, 20, 10, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

// The speech frames. Vowel, glide, liquid and nasal formants follow published
// measurements of American English speakers (adult male averages), rounded to
// the column steps. Levels: 62 for a voiced source, 60 for noise sources, 0
// for a source that is off, -16 for a resonator that is off and -19 for a
// closed bypass; 70 would be unity. Blend weights: vowels 2, liquids and
// glides 10, nasals 11, fricatives 18, voiced fricatives 24, stop parts 20 to
// 29, silence 29 to 31. Stop closures carry the place of articulation in
// their formants (labial F2 low, alveolar about 1800 Hz, velar F2 and F3 close
// together) and the bursts weight the resonators the same way: labial bursts
// low and flat, alveolar bursts high, velar bursts compact around F2/F3.
constexpr ReadableFrame kReadableFrames[kSpeechFrameCount] = {
    //                       freq1 bw1 freq2 bw2 freq3 bw3 fNas  AV   AH   AF   AB   A1   A2   A3   A4   AN  A56  dur blend
    /*  0 */ {"ax",          {490,  60, 1480,  90, 2500, 150, 270,  62,   0,   0, -19,  64,  64,  47,  40, -16,  -1,   4,   2}},
    /*  1 */ {"ng",          {480,  60, 2000, 200, 2480, 200, 360,  62,   0,   0, -19,  38,  44,  46, -16,  56,  -1,   8,  11}},
    /*  2 */ {"ey start",    {480,  60, 2080,  90, 2640, 150, 270,  62,   0,   0, -19,  64,  58,  48,  40, -16,  -1,   5,   2}},
    /*  3 */ {"sh",          {400, 200, 1840, 100, 2500, 200, 270,   0,  32,  60, -19, -16,  50,  60,  56,  50,  46,  12,  18}},
    /*  4 */ {"th",          {340, 200, 1400, 120, 2680, 150, 270,   0,  32,  60,  44, -16, -16,  34,  40, -16,  40,  10,  18}},
    /*  5 */ {"zh onset",    {280,  60, 1840, 100, 2500, 200, 270,  54,   0,  50, -19,  50,  40,  52,  48, -16,  38,   2,  24}},
    /*  6 */ {"zh",          {280,  60, 1840, 100, 2500, 200, 270,  58,   0,  56, -19,  54,  44,  56,  52, -16,  42,   8,  24}},
    /*  7 */ {"ih",          {390,  60, 1980,  90, 2560, 150, 270,  62,   0,   0, -19,  64,  58,  48,  40, -16,  -1,   5,   2}},
    /*  8 */ {"eh",          {530,  60, 1840,  90, 2480, 150, 270,  62,   0,   0, -19,  64,  59,  47,  40, -16,  -1,   5,   2}},
    /*  9 */ {"ae",          {660,  70, 1720, 100, 2400, 150, 270,  62,   0,   0, -19,  64,  60,  46,  40, -16,  -1,   7,   2}},
    /* 10 */ {"oh",          {500,  60,  920,  90, 2400, 150, 270,  62,   0,   0, -19,  64,  62,  44,  36, -16,  -1,   6,   2}},
    /* 11 */ {"uh",          {440,  60, 1020,  90, 2240, 150, 270,  62,   0,   0, -19,  64,  61,  44,  36, -16,  -1,   5,   2}},
    /* 12 */ {"dh onset",    {280,  60, 1600,  90, 2560, 150, 270,  54,   0,  48,  40,  50, -16, -16,  34, -16,  38,   2,  24}},
    /* 13 */ {"dh",          {280,  60, 1600,  90, 2560, 150, 270,  58,   0,  54,  44,  54, -16, -16,  38, -16,  42,   4,  24}},
    /* 14 */ {"iy",          {270,  60, 2280, 100, 3000, 200, 270,  62,   0,   0, -19,  64,  56,  50,  42, -16,  -1,   7,   2}},
    /* 15 */ {"er",          {490,  60, 1360,  90, 1700, 120, 270,  62,   0,   0, -19,  64,  60,  54,  38, -16,  -1,   7,   2}},
    /* 16 */ {"aa",          {740,  70, 1100,  90, 2440, 150, 270,  62,   0,   0, -19,  64,  63,  45,  36, -16,  -1,   7,   2}},
    /* 17 */ {"ao",          {580,  70,  880,  90, 2400, 150, 270,  62,   0,   0, -19,  64,  63,  44,  36, -16,  -1,   7,   2}},
    /* 18 */ {"silence",     {490,  60, 1480,  90, 2500, 150, 270,   0,   0,   0, -19, -16, -16, -16, -16, -16,  -1,   5,  31}},
    /* 19 */ {"uw",          {300,  60,  880,  90, 2240, 150, 270,  62,   0,   0, -19,  64,  60,  40,  34, -16,  -1,   7,   2}},
    /* 20 */ {"ay start",    {740,  70, 1240,  90, 2500, 150, 270,  62,   0,   0, -19,  64,  62,  46,  38, -16,  -1,   6,   2}},
    /* 21 */ {"oy start",    {560,  70,  860,  90, 2400, 150, 270,  62,   0,   0, -19,  64,  63,  44,  36, -16,  -1,   6,   2}},
    /* 22 */ {"aw start",    {720,  70, 1320,  90, 2540, 150, 270,  62,   0,   0, -19,  64,  61,  46,  38, -16,  -1,   6,   2}},
    /* 23 */ {"ow start",    {520,  60,  960,  90, 2400, 150, 270,  62,   0,   0, -19,  64,  62,  44,  36, -16,  -1,   6,   2}},
    /* 24 */ {"aw/ow end",   {400,  60,  940,  90, 2300, 150, 270,  62,   0,   0, -19,  64,  60,  42,  34, -16,  -1,   5,   2}},
    /* 25 */ {"ey/ay/oy end",{330,  60, 2160,  90, 2780, 150, 270,  62,   0,   0, -19,  64,  57,  49,  41, -16,  -1,   5,   2}},
    /* 26 */ {"ll",          {380,  60,  880, 100, 2780, 150, 270,  62,   0,   0, -19,  60,  50,  42,  36, -16,  -1,   6,  10}},
    /* 27 */ {"wh",          {290,  60,  760,  80, 2160, 150, 270,   0,  60,   0, -19,  50,  52,  40,  30, -16,  -1,   6,  10}},
    /* 28 */ {"ix",          {400,  60, 1660,  90, 2500, 150, 270,  62,   0,   0, -19,  64,  60,  47,  40, -16,  -1,   4,   2}},
    /* 29 */ {"j closure",   {190,  60, 1780,  90, 2680, 150, 270,  54,   0,   0, -19,  44, -16, -16, -16, -16,  -1,   5,  22}},
    /* 30 */ {"j frication", {280,  60, 1840, 100, 2500, 200, 270,  56,   0,  56, -19,  50,  44,  54,  50, -16,  40,   3,  24}},
    /* 31 */ {"ch closure",  {190,  60, 1780,  90, 2680, 150, 270,   0,  60,  60, -19, -16, -16, -16, -16, -16,  -1,   6,  23}},
    /* 32 */ {"ch frication",{400, 200, 1840, 100, 2500, 200, 270,   0,  32,  60, -19, -16,  50,  60,  56,  50,  46,   8,  18}},
    /* 33 */ {"el",          {450,  60,  960, 100, 2760, 150, 270,  62,   0,   0, -19,  62,  52,  42,  36, -16,  -1,   8,  10}},
    /* 34 */ {"rx",          {460,  80, 1220, 100, 1660, 120, 270,  62,   0,   0, -19,  62,  56,  52,  36, -16,  -1,   6,  10}},
    /* 35 */ {"h",           {490, 150, 1480, 150, 2500, 200, 270,   0,  60,   0, -19,  52,  50,  46,  40, -16,  -1,   6,  18}},
    /* 36 */ {"m",           {480,  40, 1000, 170, 2200, 120, 360,  62,   0,   0, -19,  40,  44,  47, -16,  56,  -1,   8,  11}},
    /* 37 */ {"n",           {480,  40, 1340, 200, 2480, 200, 360,  62,   0,   0, -19,  40,  42,  48, -16,  56,  -1,   7,  11}},
    /* 38 */ {"f",           {340, 200, 1100, 120, 2080, 150, 270,   0,  32,  60,  50, -16, -16, -16, -16, -16,  36,  10,  18}},
    /* 39 */ {"v onset",     {280,  60, 1100, 120, 2080, 150, 270,  54,   0,  50,  44,  50, -16, -16, -16, -16,  30,   2,  24}},
    /* 40 */ {"v",           {280,  60, 1100, 120, 2080, 150, 270,  58,   0,  56,  48,  54, -16, -16, -16, -16,  34,   6,  24}},
    /* 41 */ {"z onset",     {280,  60, 1720,  90, 2620, 220, 270,  54,   0,  52, -19,  50,  36,  36,  48, -16,  40,   2,  24}},
    /* 42 */ {"z",           {280,  60, 1720,  90, 2620, 220, 270,  58,   0,  58, -19,  54,  40,  40,  52, -16,  44,   8,  24}},
    /* 43 */ {"l",           {320,  60, 1060, 100, 2880, 200, 270,  62,   0,   0, -19,  60,  52,  44,  38, -16,  -1,   5,  10}},
    /* 44 */ {"r",           {310,  70, 1060, 100, 1600, 120, 270,  62,   0,   0, -19,  60,  56,  50,  34, -16,  -1,   5,  10}},
    /* 45 */ {"w",           {290,  60,  760,  80, 2160, 150, 270,  62,   0,   0, -19,  62,  54,  40,  30, -16,  -1,   5,  10}},
    /* 46 */ {"y",           {260,  60, 2080, 150, 3000, 250, 270,  62,   0,   0, -19,  60,  56,  52,  44, -16,  -1,   5,  10}},
    /* 47 */ {"p closure",   {190,  60,  760,  90, 2500, 150, 270,   0,  60,  60, -19, -16, -16, -16, -16, -16,  -1,   8,  23}},
    /* 48 */ {"p burst",     {190,  60,  760,  90, 2500, 150, 270,   0,  60,  60, -19,  38,  63,  57,  52, -16,  -1,   1,  29}},
    /* 49 */ {"p aspiration",{190,  60,  760,  90, 2500, 150, 270,   0,  60,  60, -19,  38,  52,  47,  42, -16,  -1,   2,  23}},
    /* 50 */ {"sil",         {490,  60, 1480,  90, 2500, 150, 270,   0,   0,   0, -19, -16, -16, -16, -16, -16,  -1,   6,  29}},
    /* 51 */ {"q/voicing",   {280,  60, 1420,  90, 2560, 150, 270,  62,   0,   0, -19,  43,  54,  50,  47,  40,  -1,   0,  30}},
    /* 52 */ {"t closure",   {190,  60, 1780,  90, 2680, 150, 270,   0,  60,  60, -19, -16, -16, -16, -16, -16,  -1,   7,  23}},
    /* 53 */ {"t burst",     {190,  60, 1780,  90, 2680, 150, 270,   0,  60,  60, -19,  36,  44,  56,  58, -16,  52,   1,  29}},
    /* 54 */ {"s",           {400, 200, 1720,  90, 2620, 220, 270,   0,  32,  60, -19, -16,  42,  42,  54,  50,  45,  12,  18}},
    /* 55 */ {"t aspiration",{190,  60, 1780,  90, 2680, 150, 270,   0,  60,  60, -19,  38,  46,  50,  50, -16,  40,   3,  23}},
    /* 56 */ {"k closure",   {190,  60, 1880,  90, 2320, 150, 270,   0,  60,  60, -19, -16, -16, -16, -16, -16,  -1,   7,  23}},
    /* 57 */ {"k burst",     {190,  60, 1880,  90, 2320, 150, 270,   0,  60,  60, -19,  38,  62,  58,  46, -16,  36,   2,  29}},
    /* 58 */ {"k aspiration",{190,  60, 1880,  90, 2320, 150, 270,   0,  60,  60, -19,  38,  54,  50,  42, -16,  -1,   3,  23}},
    /* 59 */ {"b closure",   {190,  60,  760,  90, 2500, 150, 270,  56,   0,   0, -19,  44, -16, -16, -16, -16,  -1,   6,  22}},
    /* 60 */ {"ah",          {700,  60, 1360,  90, 2500, 150, 270,  62,   0,   0, -19,  64,  57,  45,  38, -16,  -1,   6,   2}},
    /* 61 */ {"b burst",     {190,  60,  760,  90, 2500, 150, 270,  54,   0,  50, -19,  46,  56,  50,  44, -16,  -1,   1,  29}},
    /* 62 */ {"b onset",     {190,  60,  760,  90, 2500, 150, 270,  60,   0,   0, -19,  56,  56,  46,  40, -16,  -1,   1,  20}},
    /* 63 */ {"d closure",   {190,  60, 1780,  90, 2680, 150, 270,  56,   0,   0, -19,  44, -16, -16, -16, -16,  -1,   6,  22}},
    /* 64 */ {"d burst",     {190,  60, 1780,  90, 2680, 150, 270,  54,   0,  50, -19,  46,  40,  50,  54, -16,  48,   1,  29}},
    /* 65 */ {"d onset",     {190,  60, 1780,  90, 2680, 150, 270,  60,   0,   0, -19,  56,  52,  48,  44, -16,  -1,   1,  20}},
    /* 66 */ {"g closure",   {190,  60, 1880,  90, 2320, 150, 270,  56,   0,   0, -19,  44, -16, -16, -16, -16,  -1,   6,  22}},
    /* 67 */ {"g burst",     {190,  60, 1880,  90, 2320, 150, 270,  54,   0,  50, -19,  46,  56,  54,  44, -16,  32,   2,  29}},
    /* 68 */ {"g onset",     {190,  60, 1880,  90, 2320, 150, 270,  60,   0,   0, -19,  56,  54,  48,  40, -16,  -1,   1,  20}},
};

// Phoneme names in search order: names that share a first letter with a
// shorter name come first ("th" before "t", "ll" before "l"), so the longer
// name always wins. Voiced fricatives put the voicing frame 51 between their
// onset and their body; the diphthongs "ia", "ea" and "ua" end in the neutral
// vowel of "ax".
constexpr PhonemeEntry kReadableEntries[kPhonemeEntryCount] = {
    {"sil", {50, -1, -1, -1}}, {"ng", {1, -1, -1, -1}},   {"th", {4, -1, -1, -1}},   {"sh", {3, -1, -1, -1}},
    {"dh", {12, 51, 13, -1}},  {"zh", {5, 51, 6, -1}},    {"ch", {31, 32, -1, -1}},  {"ih", {7, -1, -1, -1}},
    {"eh", {8, -1, -1, -1}},   {"ae", {9, -1, -1, -1}},   {"ah", {60, -1, -1, -1}},  {"oh", {10, -1, -1, -1}},
    {"uh", {11, -1, -1, -1}},  {"ax", {0, -1, -1, -1}},   {"iy", {14, -1, -1, -1}},  {"er", {15, -1, -1, -1}},
    {"aa", {16, -1, -1, -1}},  {"ao", {17, -1, -1, -1}},  {"uw", {19, -1, -1, -1}},  {"ey", {2, 25, -1, -1}},
    {"ay", {20, 25, -1, -1}},  {"oy", {21, 25, -1, -1}},  {"aw", {22, 24, -1, -1}},  {"ow", {23, 24, -1, -1}},
    {"ia", {7, 0, -1, -1}},    {"ea", {8, 0, -1, -1}},    {"ua", {11, 0, -1, -1}},   {"ll", {26, -1, -1, -1}},
    {"wh", {27, -1, -1, -1}},  {"ix", {28, -1, -1, -1}},  {"el", {33, -1, -1, -1}},  {"rx", {34, -1, -1, -1}},
    {"h", {35, -1, -1, -1}},   {"p", {47, 48, 49, -1}},   {"t", {52, 53, 55, -1}},   {"k", {56, 57, 58, -1}},
    {"b", {59, 61, 62, -1}},   {"d", {63, 64, 65, -1}},   {"g", {66, 67, 68, -1}},   {"m", {36, -1, -1, -1}},
    {"n", {37, -1, -1, -1}},   {"f", {38, -1, -1, -1}},   {"s", {54, -1, -1, -1}},   {"v", {39, 51, 40, -1}},
    {"z", {41, 51, 42, -1}},   {"l", {43, -1, -1, -1}},   {"r", {44, -1, -1, -1}},   {"w", {45, -1, -1, -1}},
    {"q", {51, -1, -1, -1}},   {"y", {46, -1, -1, -1}},   {"j", {29, 30, 51, 30}},   {" ", {18, -1, -1, -1}},
};

namespace {

// Builds the stored form from the readable table at compile time. A cell that
// is not a multiple of its column's scale, or a step between neighbouring
// stored values that does not fit a signed byte, makes the build fail.
consteval std::array<uint8_t, kStoredTableSize> encodeSpeechTable() {
    // Value-initialising the array is what zeroes bytes 19 to 23, the gap between the last column
    // scale and kDeltaOffset; no later statement writes them.
    std::array<uint8_t, kStoredTableSize> out{};
    for (int32_t c = 0; c < kSpeechColumnCount; ++c) out[c] = kColumnScales[c];
    // Holds the previous cell in stored units, that is, already divided by its column's scale. It
    // is not reset between columns, so the first delta of a column is taken from the last frame of
    // the column before, even though the two may have different scales.
    int32_t sum = 0;
    int32_t pos = kDeltaOffset;
    // Columns are the outer loop, so most deltas lie between the same quantity in neighbouring
    // frames and stay small. The decoder must walk in this same order, because the bytes carry no
    // position of their own.
    for (int32_t c = 0; c < kSpeechColumnCount; ++c) {
        for (int32_t f = 0; f < kSpeechFrameCount; ++f) {
            const int32_t value = kReadableFrames[f].values[c];
            // The division below truncates, so a remainder would be lost without notice: 1490 in a
            // column of scale 20 would come back as 1480. A throw reached during constant
            // evaluation is a compile error, so no exception can arise from it at run time.
            if (value % kColumnScales[c] != 0) throw "cell is not a multiple of its column scale";
            // For Freq1, frame 0 stores 490 / 10 - 0 = 49 and frame 1 stores 480 / 10 - 49 = -1.
            // At the seam to Bw1 the sum is 19, from 190 in frame 68, so the first Bw1 delta is 60
            // / 10 - 19 = -13.
            const int32_t delta = value / kColumnScales[c] - sum;
            // The seams between columns can come close to the limit. Bw2 ends at 90 / 10 = 9 and
            // Freq3 starts at 2500 / 20 = 125, a delta of 116; with a scale of 10 for Freq3 it
            // would be 241 and the build would stop. Changing the first or last row, or a scale,
            // therefore affects this check as well.
            if (delta < -128 || delta > 127) throw "delta does not fit a signed byte";
            // The conversion wraps modulo 256, so -1 is stored as 255 and -13 as 243. The
            // decoder's cast to int8_t undoes this.
            out[pos++] = static_cast<uint8_t>(delta);
            // After this addition sum equals the cell's value divided by its scale, exactly what
            // the decoder's sum holds at the same position, so no error builds up along the table.
            sum += delta;
        }
    }
    out[kAlignmentOffset] = 0;
    // The delta loops leave pos at 1335, on the alignment byte. Setting it afresh steps over that
    // byte, so the entries start at 1336, a multiple of their size of 8.
    pos = kEntryOffset;
    // Each entry adds its four name bytes and then its four frame bytes, the member order of
    // PhonemeEntry, which lets the decoder copy the whole block at once. "th" becomes the two
    // letters, two zeros, 4, and three bytes of 255. The 52 entries take 416 bytes and end at
    // 1752, the full table size.
    for (const PhonemeEntry& e : kReadableEntries) {
        for (char ch : e.name) out[pos++] = static_cast<uint8_t>(ch);
        for (int8_t frame : e.frames) {
            // An index of 69 or more would read past the frame rows, while -1 is accepted as an
            // empty slot. Only the range is tested: inserting a row in the middle of the frame
            // table shifts the rows after it, so the indices in kReadableEntries and kSilenceFrame
            // must then be renumbered by hand.
            if (frame < -1 || frame >= kSpeechFrameCount) throw "entry names a frame outside the table";
            // An empty slot is stored as 255 and reads as -1 again once the byte is back in an
            // int8_t.
            out[pos++] = static_cast<uint8_t>(frame);
        }
    }
    return out;
}

// This initialiser is where the encoder runs and its checks take effect. Since the bytes are a
// compile-time constant, they are already in place before any dynamic initialisation, whatever
// order the program's files are initialised in.
constexpr std::array<uint8_t, kStoredTableSize> kStoredSpeechTable = encodeSpeechTable();

}  // namespace

// The pointer refers to static storage of kStoredTableSize bytes, so it stays valid for the whole
// program and must not be freed. The length is not returned with it.
const uint8_t* storedSpeechTable() noexcept { return kStoredSpeechTable.data(); }

// Reverses encodeSpeechTable by repeating its walk and adding where the encoder subtracted. No
// length is passed and the bytes are not checked, so stored must point to at least
// kStoredTableSize bytes in this layout. Every cell and every entry of out is overwritten, so its
// former contents do not matter.
void decodeSpeechTable(const uint8_t* stored, SpeechTable& out) noexcept {
    // The sum needs more than a byte, although each delta fits in one: a Freq3 of 3000 is held as
    // 150. Like the encoder's sum, it must run on from column to column.
    int32_t sum = 0;
    // Starts at byte 24, not directly after the 19 scales, to skip the zero padding.
    const uint8_t* delta = stored + kDeltaOffset;
    for (int32_t c = 0; c < kSpeechColumnCount; ++c) {
        const float scale = static_cast<float>(stored[c]);
        for (int32_t f = 0; f < kSpeechFrameCount; ++f) {
            // The signed cast is essential: without it a stored 255 would add 255 instead of
            // taking 1 away, and all later cells would be wrong too, because they build on the
            // same sum.
            sum += static_cast<int8_t>(*delta++);
            // Frame 1 of Freq1 has a sum of 49 - 1 = 48, and 48 * 10 gives 480. The products are
            // small whole numbers, which a float holds exactly, so a decoded cell can be compared
            // with the readable one for equality.
            out.frames[f].values[c] = static_cast<float>(sum) * scale;
        }
    }
    // A plain byte copy is enough because PhonemeEntry is trivial and exactly 8 bytes long, with
    // no padding between name and frames. A new member or a wider index type would need a matching
    // change in the encoder and in the offsets.
    std::memcpy(out.entries, stored + kEntryOffset, sizeof(out.entries));
}

const SpeechTable& speechTable() noexcept {
    // The language guarantees that one thread runs this initialiser while others arriving
    // meanwhile wait for it. Such a wait does not suit the render path, hence the need for an
    // early first call; later calls find the table ready and just return it.
    static const SpeechTable table = [] {
        // The type is trivial, so t starts out uninitialised. That is sound only because
        // decodeSpeechTable fills every frame cell and entry before the table is returned; a
        // member added to SpeechTable must be filled there as well.
        SpeechTable t;
        decodeSpeechTable(kStoredSpeechTable.data(), t);
        return t;
    }();
    return table;
}

}  // namespace ml
