// Playback control and rendering of the SongPlayer.

#include "player/song_player.h"

#include "synth/engine/patch.h"

#include <string>

namespace ml {

namespace {

// A signed 32-bit quotient of a 64-bit product, truncated.
int32_t toSamples(uint32_t units, int32_t rate, uint32_t timeBase) noexcept {
    return static_cast<int32_t>(static_cast<int64_t>(units) * rate / static_cast<int64_t>(timeBase));
}

constexpr uint32_t kLargestEngineCall = 1u << 30;  // frames per engine call, well inside its 32-bit count

}  // namespace

bool SongPlayer::open(const uint8_t* data, size_t size, int32_t rate, SongImageError* error) {
    SongImageError local;
    SongImageError& err = error != nullptr ? *error : local;

    // Render stays silent while the image is replaced.
    {
        RenderLockScope scope(renderLock);
        setState(PlayState::Stopped);
        ready.store(false);
    }
    // Only rates whose control block fits the engine's buffers can be rendered.
    if (!SynthEngine::supportsSampleRate(rate)) {
        err.message = "the sample rate " + std::to_string(rate) + " Hz is not supported";
        err.offset = 0;
        return false;
    }
    sampleRate = rate;
    if (!readSongImage(data, size, image, err)) return false;
    tickDivisor = image.tickDivisor;
    endTick = image.endTick;
    // The engine reads patches as soon as it handles a note, so they are
    // checked before it sees any message.
    if (patchValidator != nullptr) {
        const ProgramUsage usage = collectProgramUsage(image);
        if (!patchValidator(patchValidatorContext, image.patches, image.patchSize, usage, err)) {
            err.offset += image.patchOffset;
            return false;
        }
    }
    // Rewinding starts a freshly initialised engine.
    rewind();
    engine.setMeterMode(1);
    // The dry run visits every step, so it finds every tick the sequencer
    // could not play as written.
    measureLength();
    if (fault != SequencerFault::None) {
        err.message = std::string(describeFault(fault)) + " (at tick " + std::to_string(faultTick) + ")";
        err.offset = faultOffset;
        return false;
    }
    ready.store(true);
    return true;
}

bool checkSongPatches(void*, const uint8_t* patchMap, uint32_t patchSize, const ProgramUsage& usage,
                      SongImageError& error) {
    bool used[kProgramCount] = {};
    for (int32_t channel = 0; channel < kChannelCount; ++channel) {
        for (uint32_t program = 0; program < static_cast<uint32_t>(kProgramCount); ++program) {
            if (usage.uses(channel, program)) used[program] = true;
        }
    }
    std::string message;
    uint32_t offset = 0;
    if (validatePatchMap(patchMap, patchSize, used, &message, &offset)) return true;
    error.message = message;
    error.offset = offset;  // in the block; the caller adds the block's offset
    return false;
}

void SongPlayer::play(uint32_t position) {
    if (!ready.load() || sampleRate == 0) return;
    int32_t target = 0;
    {
        // Rewound and Playing, but not ready: render stays away during the skip.
        RenderLockScope scope(renderLock);
        setState(PlayState::Stopped);
        rewind();
        ready.store(false);
        target = toSamples(position, sampleRate, timeBase);
        setState(PlayState::Playing);
        samplesToNext = 0;
        remainderSum = 0;
    }
    // Skip ahead without rendering; render stays away while not ready. An
    // event exactly at the target is left for playback.
    uint32_t skipped = 0;
    if (target > 0) {
        const uint32_t goal = static_cast<uint32_t>(target);
        do {
            skipped += samplesToNext;
            advance();
        } while (state() == PlayState::Playing && skipped + samplesToNext < goal);
    }
    {
        // Full gain, no fade, and only the samples from the target to the next event left.
        RenderLockScope scope(renderLock);
        gain = 1.0f;
        fadeStep = 0.0f;
        samplesToNext = skipped + samplesToNext - static_cast<uint32_t>(target);
        ready.store(true);
    }
}

void SongPlayer::stop(uint32_t fade) {
    if (!ready.load()) return;
    RenderLockScope scope(renderLock);
    // The engine keeps sounding notes; the next play rewinds it.
    if (fade == 0) {
        setState(PlayState::Stopped);
        return;
    }
    // Render applies the fade and stops the player when the gain reaches 0.
    const uint32_t fadeSamples = static_cast<uint32_t>(toSamples(fade, sampleRate, timeBase));
    if (fadeSamples == 0) {
        setState(PlayState::Stopped);
        return;
    }
    fadeStep = gain / static_cast<float>(fadeSamples);
}

bool SongPlayer::isPlaying() const noexcept { return ready.load() && state() == PlayState::Playing; }

void SongPlayer::renderEngine(float* out, uint32_t frames, bool add) noexcept {
    while (frames != 0) {
        const uint32_t n = frames < kLargestEngineCall ? frames : kLargestEngineCall;
        engine.render(out, static_cast<int32_t>(n), nullptr, add);
        enginePosition += n;
        out += 2 * static_cast<size_t>(n);
        frames -= n;
    }
}

void SongPlayer::render(StereoFrame* buffer, uint32_t frames, bool add) noexcept {
    if (buffer == nullptr) return;
    const bool isReady = ready.load();
    const PlayState current = state();
    if (isReady && current == PlayState::Playing) {
        // Cut the block at event boundaries so every event lands on its sample.
        float* out = &buffer->left;
        uint32_t remaining = frames;
        while (remaining != 0) {
            const uint32_t n = remaining < samplesToNext ? remaining : samplesToNext;
            if (n != 0) {
                renderEngine(out, n, add);
                samplesToNext -= n;
                remaining -= n;
                out += 2 * static_cast<size_t>(n);
            }
            if (samplesToNext == 0) advance();
        }
    } else if (isReady && current != PlayState::Stopped) {
        // Ended: the tails sound on until the player is stopped.
        renderEngine(&buffer->left, frames, add);
    } else if (!add) {
        // Not ready or Stopped: silence, unless the caller mixes into its own buffer.
        for (uint32_t i = 0; i < frames; ++i) buffer[i] = StereoFrame{0.0f, 0.0f};
    }
    // Linear fade, frame by frame, on whatever filled the block.
    if (fadeStep != 0.0f) {
        float g = gain;
        const float fadeDelta = fadeStep;
        for (uint32_t i = 0; i < frames; ++i) {
            buffer[i].left *= g;
            buffer[i].right *= g;
            g = g - fadeDelta;
            if (g < 0.0f) g = 0.0f;
        }
        gain = g;
        if (gain == 0.0f && ready.load()) setState(PlayState::Stopped);
    }
}

SongPlayer& songPlayer() noexcept {
    static SongPlayer player;
    return player;
}

void songPlay(uint32_t position) { songPlayer().play(position); }
void songStop(uint32_t fade) { songPlayer().stop(fade); }
bool songIsPlaying() noexcept { return songPlayer().isPlaying(); }
bool songRenderToWave(const char* fileName, WaveProgress progress, void* progressContext) {
    return songPlayer().renderToWave(fileName, progress, progressContext);
}

void songRenderCallback(void* context, StereoFrame* buffer, uint32_t frames) noexcept {
    static_cast<SongPlayer*>(context)->render(buffer, frames, false);
}

}  // namespace ml
