/*
 * Gives the player its time base, lock and song before it starts the stream, whose callback may
 * use the player from then on.
 */
#include "app/song_session.h"

namespace ml {

bool SongSession::startSong(const uint8_t* image, size_t size, int32_t sampleRate,
                            std::shared_ptr<SoundDevice> device) {
    player.timeBase = kTimeBase;
    player.ready.store(false);
    player.renderLock = &renderLock;
    player.open(image, size, sampleRate == 0 ? 44100 : sampleRate);
    return stream.start(std::move(device), songRenderCallback, &player);
}

}  // namespace ml
