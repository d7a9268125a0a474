#pragma once
// The program's one player and one sound output, as the window's commands use
// them.

#include <memory>

#include "app/window_view.h"
#include "audio/audio_stream.h"
#include "audio/sound_device.h"
#include "playback/stream_render_lock.h"
#include "player/song_player.h"

namespace ml {

struct SongSession final : SongControl {
    SongPlayer& player;
    AudioStream& stream;
    StreamRenderLock renderLock{stream};

    SongSession(SongPlayer& p, AudioStream& s) : player(p), stream(s) {}

    // Opens the song (its result is not looked at: a song that cannot open
    // stays silent and refuses play and export), then starts the stream on
    // `device` with the player's render callback. A sample rate of 0 means
    // 44100. Returns the stream's start result.
    bool startSong(const uint8_t* image, size_t size, int32_t sampleRate, std::shared_ptr<SoundDevice> device);

    void play() override { player.play(0); }
    void stop() override { player.stop(0); }
    bool isPlaying() override { return player.isPlaying(); }
    void setVolume(float volume) override { stream.setVolume(volume); }
    bool renderToWave(const char* fileName, void (*progress)(void*, float), void* context,
                      std::string& error) override {
        return player.renderToWave(fileName, progress, context, &error);
    }
    void cancelExport() override { player.exportCancelled.store(true); }
};

}  // namespace ml
