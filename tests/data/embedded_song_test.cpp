#include "data/embedded_song.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "player/song_image_writer.h"
#include "player/song_player.h"

namespace ml {
namespace {

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(EmbeddedSong, ReadsToItsLastByteAndOpens) {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    ASSERT_TRUE(readSongImage(song.data, song.size, image, error)) << error.message << " at " << error.offset;
    EXPECT_EQ(image.size, song.size);
    EXPECT_EQ(image.speechOffset + image.speechSize, song.size);

    auto player = std::make_unique<SongPlayer>();
    ASSERT_TRUE(player->open(song.data, song.size, 44100, &error)) << error.message;
    // A piece of three and a half to four minutes, with tempo changes, on
    // every channel.
    EXPECT_GE(player->songFrames, 210u * 44100);
    EXPECT_LE(player->songFrames, 240u * 44100);
    EXPECT_GE(image.globalEventCount, 2u);
    int channels = 0;
    for (const ChannelLists& ch : image.channels) channels += ch.notes.count != 0 ? 1 : 0;
    EXPECT_EQ(channels, kChannelCount);
}

// The patch map holds a patch for every program the song selects, each of
// 90 + 3 × routes bytes, back to back after the offset table.
TEST(EmbeddedSong, PatchMapCoversEveryProgram) {
    const EmbeddedSong song = embeddedSongImage();
    SongImage image;
    SongImageError error;
    ASSERT_TRUE(readSongImage(song.data, song.size, image, error));
    const uint8_t* map = image.patches;
    const uint32_t count = loadU32(map) / 4;  // the first patch follows the table
    ASSERT_GE(count, 1u);
    uint32_t expected = 4 * count;
    for (uint32_t p = 0; p < count; ++p) {
        SCOPED_TRACE(p);
        const uint32_t offset = loadU32(map + 4 * p);
        ASSERT_EQ(offset, expected);
        ASSERT_LE(offset + 90u, image.patchSize);
        EXPECT_GE(map[offset + 88], 1);  // polyphony
        expected = offset + 90 + 3u * map[offset + 89];
        for (uint32_t i = 0; i < 88; ++i) EXPECT_LE(map[offset + i], 127) << "byte " << i;
    }
    EXPECT_EQ(expected, image.patchSize);
    const ProgramUsage usage = collectProgramUsage(image);
    for (int32_t c = 0; c < kChannelCount; ++c) {
        for (uint32_t p = count; p < 128; ++p) EXPECT_FALSE(usage.uses(c, p)) << c << " " << p;
    }
    EXPECT_GE(image.globalsSize, static_cast<uint32_t>(kGlobalParamCount));
}

}  // namespace
}  // namespace ml
