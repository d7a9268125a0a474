// Fuzz target: a song image opened the way the command-line tools open one,
// then up to two seconds of it rendered. Anything the reader accepts must
// render without a crash, a hang or a sample that is not a finite number.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tools/song_source.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr uint32_t kFramesRendered = 2 * kRate;
constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kSeed = 1;  // the random LFO waves repeat, so a crash does too

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ml::SongSource song;
    ml::useSongBytes(data, size, "the input", song);
    std::string error;
    std::unique_ptr<ml::SongPlayer> player = ml::openSong(song, kRate, &kSeed, error);
    if (!player) return 0;

    static ml::StereoFrame block[kBlockFrames];
    player->play(0);
    for (uint32_t done = 0; done < kFramesRendered && player->state() != ml::PlayState::Stopped;
         done += kBlockFrames) {
        player->render(block, kBlockFrames, false);
        for (const ml::StereoFrame& frame : block) {
            if (!std::isfinite(frame.left) || !std::isfinite(frame.right)) {
                std::fprintf(stderr, "a sample that is not a finite number, %u frames in\n", done);
                std::abort();
            }
        }
    }
    return 0;
}
