#pragma once
// The player's exclusion from a running render, on the stream's own lock:
// play, stop and the export's set-up and finishing steps wait for the mixing
// thread's fill cycle to end.

#include "audio/audio_stream.h"
#include "player/song_player.h"

namespace ml {

class StreamRenderLock final : public RenderLock {
public:
    explicit StreamRenderLock(AudioStream& stream) : stream_(stream) {}
    void lock() noexcept override { stream_.lock(); }
    void unlock() noexcept override { stream_.unlock(); }

private:
    AudioStream& stream_;
};

}  // namespace ml
