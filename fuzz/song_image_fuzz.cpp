// Fuzz target: a song image opened the way the command-line tools open one,
// then a short stretch of it rendered from the start and another from the
// middle, reached by skipping ahead as a seek does. Anything the reader
// accepts must render without a crash, a hang or a sample that is not a
// finite number. Two short stretches reach the events of a long song as
// well as two seconds from its start would, in a fraction of the time.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tools/song_source.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr uint32_t kFramesRendered = 8192;  // from each place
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
    const auto middle = static_cast<uint32_t>(player->songFrames / 2 * ml::kTimeBase / kRate);
    for (const uint32_t from : {0u, middle}) {
        player->play(from);
        for (uint32_t done = 0; done < kFramesRendered && player->state() != ml::PlayState::Stopped;
             done += kBlockFrames) {
            player->render(block, kBlockFrames, false);
            for (const ml::StereoFrame& frame : block) {
                if (!std::isfinite(frame.left) || !std::isfinite(frame.right)) {
                    std::fprintf(stderr, "a sample that is not a finite number, %u ms and %u frames in\n", from, done);
                    std::abort();
                }
            }
        }
    }
    return 0;
}
