#pragma once
// Small songs for the player's tests, built with the project's own writer,
// and a recorder of the message buffers the player hands to the engine.

#include <cstdint>
#include <memory>
#include <vector>

#include "player/song_image_writer.h"
#include "player/song_player.h"

namespace ml::test {

// A song with no events, a 23-byte globals block, a patch map with one patch
// for program 0 and no speech block. ticksPerBeat 96, end tick 100000.
SongData emptySong();

// The image of `song`; fails the calling test when the writer refuses it.
std::vector<uint8_t> imageOf(const SongData& song);

// One message buffer as the engine received it.
struct ReceivedStep {
    std::vector<uint8_t> bytes;  // with the end mark
    uint64_t frame;              // frames rendered by the engine before it
};

// Records every message buffer of a player.
struct MessageRecorder {
    std::vector<ReceivedStep> steps;

    void attach(SongPlayer& player);
    static void observe(void* context, const uint8_t* messages, uint32_t length, uint64_t framePosition);
};

// A player on the heap (it holds the whole engine), opened on `image` at
// 44100 Hz; fails the calling test when the image is refused.
std::unique_ptr<SongPlayer> openPlayer(const std::vector<uint8_t>& image, int32_t rate = 44100);

}  // namespace ml::test
