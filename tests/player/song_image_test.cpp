/*
 * Checks how a song image is read: where each list and block lies, how ticks and values are coded,
 * and which images are refused with what message and offset. An image holds a 12-byte header, the
 * global events, 16 channels and then the globals, patch and speech blocks. Positions are not
 * stored but follow from the counts and sizes before them, so one changed count moves everything
 * behind it. The tests build an image from a SongData, sometimes overwrite bytes at known offsets,
 * and compare what readSongImage() reports. The last test also runs changed images through
 * SongPlayer::open().
 */
#include "player/song_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "player/song_image_writer.h"
#include "support/test_songs.h"

namespace ml {
namespace {

using test::emptySong;
using test::imageOf;

// Words in an image need not be aligned, for example the program count at offset 35 in
// oneChannelSong(), so they are copied out instead of read through a cast pointer.
uint32_t loadU32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

void storeU32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

SongImage read(const std::vector<uint8_t>& bytes) {
    SongImage image;
    SongImageError error;
    // An ASSERT macro returns without a value and would not compile in a function that returns an
    // image. A failure is recorded here and the caller still gets the image.
    EXPECT_TRUE(readSongImage(bytes.data(), bytes.size(), image, error)) << error.message << " at " << error.offset;
    return image;
}

// Channel 1 has notes and a few other events; every other channel is empty.
SongData oneChannelSong() {
    SongData song = emptySong();
    ChannelEvents& ch = song.channels[1];
    ch.notes = {{0, 60, 100}, {48, 64, 90}, {96, 62, 0}};
    ch.programs = {{0, 0}};
    ch.controllers[6] = {{10, 127}, {20, 100}};
    return song;
}

TEST(SongImageLayout, EmptyChannelsAndListsTakeOnlyTheirCount) {
    const std::vector<uint8_t> bytes = imageOf(oneChannelSong());
    const SongImage image = read(bytes);

    // A list's offset names its count word, not its first event. Without global events, channel 0
    // starts right behind the 12-byte header.
    EXPECT_EQ(image.channels[0].notes.offset, 12u);
    EXPECT_EQ(image.channels[0].notes.count, 0u);
    const ChannelLists& ch = image.channels[1];
    EXPECT_EQ(ch.notes.offset, 16u);  // right after channel 0's count
    EXPECT_EQ(ch.notes.count, 3u);
    // A note takes 5 bytes, three for the tick and one each for key and velocity, so the program
    // list starts at 16 + 4 + 15 = 35. A program or controller event takes 4.
    EXPECT_EQ(ch.programs.offset, 16u + 4 + 5 * 3);
    EXPECT_EQ(ch.pitchBends.offset, ch.programs.offset + 4 + 4 * 1);
    EXPECT_EQ(ch.pitchBends.count, 0u);
    EXPECT_EQ(ch.controllers[0].offset, ch.pitchBends.offset + 4);  // empty list: its count alone
    for (int k = 1; k < kControllerCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ch.controllers[k].offset, ch.controllers[k - 1].offset + 4 + 4 * ch.controllers[k - 1].count);
    }
    const uint32_t channel2 = ch.controllers[6].offset + 4 + 4 * 2;
    EXPECT_EQ(image.channels[2].notes.offset, channel2);
    // A note count of 0 stands for the whole channel: no program, pitch bend or controller lists
    // follow it, so channels 2 to 15 take 4 bytes each.
    for (int c = 3; c < kChannelCount; ++c) EXPECT_EQ(image.channels[c].notes.offset, channel2 + 4 * (c - 2));
    // The globals offset names the first byte after the block's size word: channel 2 starts at 83,
    // 14 empty channels end at 139, and the block begins at 143. The patch offset works the same
    // way, 143 + 23 + 4 = 170.
    EXPECT_EQ(image.globalsOffset, channel2 + 4 * 14 + 4);
    EXPECT_EQ(image.globalsSize, 23u);
    EXPECT_EQ(image.patchOffset, image.globalsOffset + 23 + 4);
    EXPECT_EQ(image.size, bytes.size());
    EXPECT_EQ(image.tickDivisor, 960000u);
}

TEST(SongImageLayout, PlanesHoldDeltaTicksAndDeltaCodedData) {
    const std::vector<uint8_t> bytes = imageOf(oneChannelSong());
    // Skips the header (12), channel 0's count (4) and channel 1's note count (4).
    const uint8_t* notes = bytes.data() + 20;
    // Delta planes: ticks 0, 48, 96 are deltas 0, 48, 48.
    EXPECT_EQ(std::vector<uint8_t>(notes, notes + 9), (std::vector<uint8_t>{0, 48, 48, 0, 0, 0, 0, 0, 0}));
    // Keys 60, 64, 62 and velocities 100, 90, 0, each as the change from the previous value.
    EXPECT_EQ(std::vector<uint8_t>(notes + 9, notes + 15), (std::vector<uint8_t>{60, 4, 254, 100, 246, 166}));
}

TEST(SongImageLayout, GlobalEventsHoldPlainTempoAndTimeSignature) {
    SongData song = emptySong();
    song.globalEvents = {{0, 500000, 3, 4, 24}, {0x12345, 300000, 6, 8, 12}};
    const std::vector<uint8_t> bytes = imageOf(song);
    const SongImage image = read(bytes);
    ASSERT_EQ(image.globalEventCount, 2u);
    // Bytes of equal rank lie together for all events: offsets 12 and 13 hold the low tick bytes,
    // 14 and 15 the middle ones, 16 and 17 the high ones. Adding 1, 3 and 5 therefore picks the
    // second event's tick.
    EXPECT_EQ(bytes[12 + 1], 0x45);
    EXPECT_EQ(bytes[12 + 3], 0x23);
    EXPECT_EQ(bytes[12 + 5], 0x01);
    EXPECT_EQ(loadU32(bytes, 12 + 6), 500000u);
    EXPECT_EQ(loadU32(bytes, 12 + 10), 300000u);  // not a difference
    EXPECT_EQ(bytes[12 + 14 + 1], 6);
    EXPECT_EQ(bytes[12 + 16 + 1], 8);
    EXPECT_EQ(bytes[12 + 18 + 1], 12);
    EXPECT_EQ(image.globalDelta(1), 0x12345u);
    EXPECT_EQ(image.globalTempo(1), 300000u);
    EXPECT_EQ(image.globalTimeSignature(0, 2), 24);
    // A global event takes 10 bytes, 3 for the tick, 4 for the tempo and 3 for the time signature,
    // so two of them end at 32.
    EXPECT_EQ(image.channels[0].notes.offset, 12u + 20);
}

TEST(SongImageSpeech, BlockSizeDecidesWhetherTextsAreUsed) {
    struct Case {
        uint32_t size;  // bytes of the speech block
        bool used;
    };
    // A block of 8192 bytes or more does not make the image invalid; its texts are just left
    // unused. 8191 is the largest size that still counts.
    constexpr Case kCases[] = {{0, false}, {8192, false}, {9000, false}, {8191, true}, {40, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        SongData song = emptySong();
        if (c.size != 0) {
            song.speech = buildSpeechBlock({"hello", "wor ld"});
            // The resize pads with zeros behind the last text, and the reader must accept such
            // padding.
            song.speech.resize(c.size, 0);
        }
        const std::vector<uint8_t> bytes = imageOf(song);
        const SongImage image = read(bytes);
        EXPECT_EQ(image.speechUsed, c.used);
        if (c.used) {
            EXPECT_STREQ(image.speechTexts.texts[0], "hello");
            EXPECT_STREQ(image.speechTexts.texts[1], "wor ld");
            for (int i = 2; i < kSpeechTextCount; ++i) ASSERT_EQ(image.speechTexts.texts[i], nullptr) << i;
        } else {
            // This compares addresses, not characters: without a usable block every slot points to
            // the one default string, whereas a used block leaves the slots after its last text
            // null.
            for (int i = 0; i < kSpeechTextCount; ++i) ASSERT_EQ(image.speechTexts.texts[i], kDefaultSpeechText) << i;
            EXPECT_STREQ(kDefaultSpeechText, " ");
        }
    }
}

TEST(SongImageLimits, BlockSizesAtAndBeyondTheirLimits) {
    struct Case {
        uint32_t globals;
        uint32_t patches;
        bool accepted;
    };
    // Both ends of each range are accepted: 22 to 16384 bytes of globals and 0 to 1048576 bytes of
    // patches.
    constexpr Case kCases[] = {
        {16384, 1048576, true},
        {16385, 100, false},
        {23, 1048577, false},
        {22, 0, true},
        {21, 100, false},  // shorter than the 22 bytes the engine reads
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.globals) + " " + std::to_string(c.patches));
        SongData song = emptySong();
        song.globals.resize(c.globals, 0);
        song.patches.resize(c.patches, 0);
        const std::vector<uint8_t> bytes = imageOf(song);
        SongImage image;
        SongImageError error;
        EXPECT_EQ(readSongImage(bytes.data(), bytes.size(), image, error), c.accepted) << error.message;
        if (!c.accepted) {
            EXPECT_FALSE(error.message.empty());
            // The offset names the size word of the block at fault.
            const uint32_t globalsAt = 12 + 16 * 4;
            // With 16 empty channels the globals size word is at 76. The patch size word follows
            // the globals, so for 23 bytes of them it is at 76 + 4 + 23 = 103.
            EXPECT_TRUE(error.offset == globalsAt || error.offset == globalsAt + 4 + c.globals) << error.offset;
        }
    }
}

TEST(SongImageLimits, ImagesLargerThanTheLimitAreRefusedUnread) {
    // Zeros read as a valid header would: only the size refuses it.
    const std::vector<uint8_t> bytes(kMaxSongImageSize + 1, 0);
    SongImage image;
    SongImageError error;
    EXPECT_FALSE(readSongImage(bytes.data(), bytes.size(), image, error));
    // A ticks-per-beat word of 0 is refused at offset 0 as well, so only this text shows that the
    // size was checked first.
    EXPECT_NE(error.message.find("16777216 bytes"), std::string::npos) << error.message;
    EXPECT_EQ(error.offset, 0u);
}

TEST(SongImageRejects, EveryTruncationWithAMessage) {
    SongData song = oneChannelSong();
    song.globalEvents = {{0, 500000, 4, 4, 8}};
    song.speech = buildSpeechBlock({"la la"});
    const std::vector<uint8_t> bytes = imageOf(song);
    // The lengths include 0, where data() may be null, and cuts that fall exactly between two
    // blocks, so no block may simply be absent.
    for (size_t length = 0; length < bytes.size(); ++length) {
        SongImage image;
        SongImageError error;
        // A copy of exactly `length` bytes, so ASan sees any read past the end.
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);
        ASSERT_FALSE(readSongImage(cut.data(), cut.size(), image, error)) << length;
        EXPECT_FALSE(error.message.empty()) << length;
        // The offset may equal the length, as a missing word would begin just where the bytes end.
        EXPECT_LE(error.offset, length) << length << ": " << error.message;
    }
}

TEST(SongImageRejects, MalformedContentSaysWhatAndWhere) {
    const SongData base = [] {
        SongData s = oneChannelSong();
        s.speech = buildSpeechBlock({"ab"});
        return s;
    }();
    const std::vector<uint8_t> good = imageOf(base);
    const SongImage located = read(good);
    const uint32_t speechAt = located.speechOffset;

    struct Case {
        const char* name;
        // The speech position comes in as a parameter because only a lambda without captures
        // converts to a function pointer.
        void (*corrupt)(std::vector<uint8_t>&, uint32_t speechAt);
        const char* words;  // must appear in the message
        int64_t offset;     // expected offset, or -1 to skip
    };
    // Fixed offsets follow from oneChannelSong(): the note count is at 16, the notes start at 20
    // and the program count is at 35. Values are stored as changes, so setting the second key's
    // change at 30 from 4 to 100 gives key 60 + 100 = 160. With 0xFFFFFFFF notes of 5 bytes, the
    // list's size no longer fits 32 bits, and the reader must still refuse it.
    const Case kCases[] = {
        {"ticks per beat 0", [](std::vector<uint8_t>& b, uint32_t) { storeU32(b, 0, 0); }, "ticks per beat", 0},
        {"global count beyond the file", [](std::vector<uint8_t>& b, uint32_t) { storeU32(b, 8, 0x10000000); },
         "global events", 8},
        {"note count beyond the file", [](std::vector<uint8_t>& b, uint32_t) { storeU32(b, 16, 0xFFFFFFFF); },
         "channel 1 note list", 16},
        {"program count beyond the file", [](std::vector<uint8_t>& b, uint32_t) { storeU32(b, 35, 50000); },
         "channel 1 program list", 35},
        {"key above 127", [](std::vector<uint8_t>& b, uint32_t) { b[20 + 9 + 1] = 100; }, "key 160", 30},
        {"velocity above 127", [](std::vector<uint8_t>& b, uint32_t) { b[20 + 12] = 200; }, "velocity 200", 32},
        {"bytes after the speech block", [](std::vector<uint8_t>& b, uint32_t) { b.push_back(0); }, "follow", -1},
        {"more than 256 texts", [](std::vector<uint8_t>& b, uint32_t at) { storeU32(b, at, 257); }, "257 texts", -1},
        {"text offsets beyond the block", [](std::vector<uint8_t>& b, uint32_t at) { storeU32(b, at, 3); },
         "offsets", -1},
        {"text outside the block", [](std::vector<uint8_t>& b, uint32_t at) { storeU32(b, at + 4, 99); },
         "speech text 0", -1},
        {"text without its zero byte", [](std::vector<uint8_t>& b, uint32_t) { b.back() = 'c'; }, "zero byte", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.corrupt(bytes, speechAt);
        SongImage image;
        SongImageError error;
        ASSERT_FALSE(readSongImage(bytes.data(), bytes.size(), image, error));
        EXPECT_FALSE(error.message.empty());
        if (c.words != nullptr) {
            EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
        }
        if (c.offset >= 0) {
            EXPECT_EQ(error.offset, c.offset) << error.message;
        }
        // Stricter than for truncated images: here the offset must name a byte that exists.
        EXPECT_LT(error.offset, bytes.size());
    }
}

TEST(SongImageRejects, TickBeyondTheLastPossibleTick) {
    SongData song = emptySong();
    // 258 notes, each 0xFFFFFF ticks after the previous: the last lies past 2^32 − 2.
    for (uint32_t i = 0; i < 258; ++i) song.channels[0].notes.push_back({0, 60, 0});
    std::vector<uint8_t> bytes = imageOf(song);
    const uint32_t n = 258;
    // Sets all three tick bytes of each note but the first, which stays at tick 0. The bytes are
    // patched because the last tick does not fit 32 bits.
    for (uint32_t i = 1; i < n; ++i) {
        bytes[16 + i] = 0xFF;
        bytes[16 + n + i] = 0xFF;
        bytes[16 + 2 * n + i] = 0xFF;
    }
    SongImage image;
    SongImageError error;
    ASSERT_FALSE(readSongImage(bytes.data(), bytes.size(), image, error));
    EXPECT_NE(error.message.find("beyond the last possible tick"), std::string::npos) << error.message;
    // 256 × 0xFFFFFF = 4294967040 is still allowed, but 257 × 0xFFFFFF = 4311744255 is not, so the
    // note at index 257 is the first one refused.
    EXPECT_EQ(error.offset, 16u + 257);
}

// Bytes changed at random positions: the reader accepts or refuses, never
// crashes; an accepted image also opens or is refused by the dry run, which
// must end. A fixed generator keeps the run repeatable.
TEST(SongImageRejects, RandomCorruptionNeverCrashes) {
    SongData song = oneChannelSong();
    song.globalEvents = {{0, 500000, 4, 4, 8}, {40, 250000, 4, 4, 8}};
    song.channels[3].notes = {{5, 40, 1}, {5, 41, 2}, {9, 40, 0}};
    song.channels[3].pitchBends = {{5, 0, 64}, {6, 1, 64}};
    song.speech = buildSpeechBlock({"ab", "cd"});
    const std::vector<uint8_t> good = imageOf(song);
    uint32_t seed = 12345;
    auto next = [&seed] {
        // The product wraps modulo 2^32. In such a generator the low bits repeat after short
        // cycles, so the shift drops the lowest eight.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // One player serves all rounds while each image is destroyed at the end of its round, so
    // open() must work after an earlier success or refusal without reading the previous image.
    auto player = std::make_unique<SongPlayer>();
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> bytes = good;
        const int changes = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < changes; ++i) bytes[next() % bytes.size()] = static_cast<uint8_t>(next());
        SongImageError error;
        if (player->open(bytes.data(), bytes.size(), 44100, &error)) {
            ++accepted;
        } else {
            ASSERT_FALSE(error.message.empty());
            ASSERT_LE(error.offset, bytes.size());
        }
    }
    // Without this the test would also pass if every image were refused and the accepting path
    // never ran.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ml
