/*
 * Builds inputs for player tests and captures the messages the player sends. A test can turn a
 * SongData into image bytes, open a player on them and attach a recorder before playing. Refusals
 * are reported through non-fatal expectations, so the helpers still return.
 */
#include "support/test_songs.h"

#include <gtest/gtest.h>

#include <string>

namespace ml::test {

SongData emptySong() {
    SongData song;
    song.ticksPerBeat = 96;
    song.endTick = 100000;
    song.globals = {52, 127, 34, 64, 82, 87, 79, 80, 12, 0, 64, 12, 98, 1, 1, 1, 2, 101, 13, 24, 64, 40, 0};
    // One patch, without routes, that every program selects: 128 table
    // entries pointing just past the table.
    song.patches.clear();
    // Little-endian offset: 2 * 256 = 512 = 128 entries * 4 bytes, the first byte after the table.
    for (int program = 0; program < 128; ++program) song.patches.insert(song.patches.end(), {0, 2, 0, 0});
    // Bytes 0 to 87 are parameters, 88 the polyphony and 89 the route count, left at 0.
    std::vector<uint8_t> patch(90, 0);
    patch[0] = 64;   // centre
    patch[1] = 64;   // no transpose
    patch[59] = 100; // channel volume
    patch[88] = 8;   // polyphony
    song.patches.insert(song.patches.end(), patch.begin(), patch.end());
    return song;
}

std::vector<uint8_t> imageOf(const SongData& song) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(writeSongImage(song, image, error)) << error;
    return image;
}

void MessageRecorder::attach(SongPlayer& player) {
    player.messageObserver = &MessageRecorder::observe;
    // The player holds this raw address, so the recorder must not move or die while messages can
    // still arrive.
    player.messageObserverContext = this;
}

void MessageRecorder::observe(void* context, const uint8_t* messages, uint32_t length, uint64_t framePosition) {
    static_cast<MessageRecorder*>(context)->steps.push_back({std::vector<uint8_t>(messages, messages + length),
                                                             framePosition});
}

std::unique_ptr<SongPlayer> openPlayer(const std::vector<uint8_t>& image, int32_t rate) {
    auto player = std::make_unique<SongPlayer>();
    SongImageError error;
    EXPECT_TRUE(player->open(image.data(), image.size(), rate, &error)) << error.message << " at " << error.offset;
    return player;
}

}  // namespace ml::test
