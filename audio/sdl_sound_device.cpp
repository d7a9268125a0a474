#include "audio/sdl_sound_device.h"

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace ml {

namespace {
// Frames SDL asks for at a time (about 46 ms), which is also about all the
// sound server holds ahead: much less, and a server or SDL thread that is
// late by a few milliseconds plays a gap of silence; still an eighth of the
// ring, so the stream's cycles see the cursor move in small steps.
constexpr uint16_t kDeviceBufferFrames = 2048;
// After the fade, silence for this long (about two device buffers) before the
// device is released, so the server has played the fade itself out of its
// own buffers instead of cutting it off.
constexpr auto kFadeDrain = std::chrono::milliseconds(100);
// Device buffers of silence in a row after which nothing the server still
// holds can click when cut off: twice what the closing drain allows for.
constexpr uint32_t kQuietPulls = 4;
// The fade starts with the device's next buffer; a device that asks for none
// in this time is not playing anyway.
constexpr auto kFadeWaitLimit = std::chrono::milliseconds(200);
}  // namespace

SdlSoundDevice::SdlSoundDevice() = default;

SdlSoundDevice::~SdlSoundDevice() { close(); }

bool SdlSoundDevice::open() {
    close();
    if (!ring_) {
        ring_.reset(new int16_t[kRingBytes / 2]);
        fresh_.reset(new std::atomic<uint8_t>[kBlocks]);
    }
    std::memset(ring_.get(), 0, kRingBytes);
    // The initial silence is meant to be heard: it counts as fresh.
    for (uint32_t b = 0; b < kBlocks; ++b) fresh_[b].store(1, std::memory_order_relaxed);
    cursor_.store(0, std::memory_order_relaxed);
    fading_.store(false);
    fadeLeft_.store(0);
    // Nothing heard yet counts as quiet: a close before the device has played
    // anything but the ring's initial silence has nothing to fade.
    quietPulls_.store(kQuietPulls, std::memory_order_relaxed);
    underruns_.store(0, std::memory_order_relaxed);
    reopens_.store(0, std::memory_order_relaxed);

    // The program decides what SIGINT and SIGTERM do; SDL's own handlers
    // would turn them into an event that nobody here reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        lastError_ = SDL_GetError();
        return false;
    }
    subsystemUp_ = true;
    if (!openDevice()) {
        close();
        return false;
    }
    return true;
}

bool SdlSoundDevice::openDevice() {
    SDL_AudioSpec want{};
    want.freq = kOutputRate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<uint8_t>(kOutputChannels);
    want.samples = kDeviceBufferFrames;
    want.callback = &SdlSoundDevice::audioCallback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device runs at.
    deviceId_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (deviceId_ == 0) {
        lastError_ = SDL_GetError();
        return false;
    }
    return true;
}

bool SdlSoundDevice::play() {
    if (deviceId_ == 0) return false;
    SDL_PauseAudioDevice(deviceId_, 0);
    playing_ = true;
    return true;
}

DeviceStatus SdlSoundDevice::playCursor(uint32_t& cursor) {
    if (!subsystemUp_) return DeviceStatus::Failed;
    // SDL stops a device it has lost; a paused one reports Paused instead.
    if (deviceId_ == 0 || SDL_GetAudioDeviceStatus(deviceId_) == SDL_AUDIO_STOPPED) return DeviceStatus::Lost;
    cursor = cursor_.load(std::memory_order_acquire);
    return DeviceStatus::Ok;
}

DeviceStatus SdlSoundDevice::lock(uint32_t offset, uint32_t bytes, RingParts& parts) {
    if (!subsystemUp_ || offset >= kRingBytes || bytes > kRingBytes) return DeviceStatus::Failed;
    parts = splitRing(ring_.get(), offset, bytes);
    return DeviceStatus::Ok;
}

void SdlSoundDevice::unlock(const RingParts& parts) {
    const auto markFresh = [&](const int16_t* start, uint32_t bytes) {
        if (start == nullptr || bytes == 0) return;
        const uint32_t begin = static_cast<uint32_t>(start - ring_.get()) * 2;
        for (uint32_t b = begin / kBlockBytes; b * kBlockBytes < begin + bytes; ++b)
            fresh_[b].store(1, std::memory_order_release);
    };
    markFresh(parts.first, parts.firstBytes);
    markFresh(parts.second, parts.secondBytes);
}

bool SdlSoundDevice::restore() {
    if (!subsystemUp_) return false;
    if (deviceId_ != 0) {
        SDL_CloseAudioDevice(deviceId_);
        deviceId_ = 0;
    }
    // The ring and its cursor stay: playback goes on where it stopped.
    if (!openDevice()) return false;
    reopens_.fetch_add(1, std::memory_order_relaxed);
    if (playing_) SDL_PauseAudioDevice(deviceId_, 0);
    return true;
}

void SdlSoundDevice::fadeOut() noexcept {
    if (deviceId_ == 0 || !playing_ || SDL_GetAudioDeviceStatus(deviceId_) != SDL_AUDIO_PLAYING) return;
    // The device has been handing out silence for a while (a player that was
    // stopped, or one that has not started): all the server still holds is
    // silence, cutting it off cannot click, and closing is quick. What the
    // ring holds beyond is never played.
    if (quietPulls_.load(std::memory_order_acquire) >= kQuietPulls) return;
    fadeLeft_.store(kFadeFrames);
    fading_.store(true);
    const auto limit = std::chrono::steady_clock::now() + kFadeWaitLimit;
    while (fadeLeft_.load() != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(kFadeDrain);
}

void SdlSoundDevice::close() {
    fadeOut();
    if (deviceId_ != 0) {
        SDL_CloseAudioDevice(deviceId_);
        deviceId_ = 0;
    }
    if (subsystemUp_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
    }
    playing_ = false;
}

void SdlSoundDevice::audioCallback(void* self, uint8_t* out, int length) {
    static_cast<SdlSoundDevice*>(self)->pull(out, length > 0 ? static_cast<uint32_t>(length) : 0u);
}

// On SDL's audio thread. Copies from the cursor on, then publishes the new
// cursor, so the stream only ever writes stretches that have been copied.
void SdlSoundDevice::pull(uint8_t* out, uint32_t length) noexcept {
    const uint32_t total = length;
    uint32_t cursor = cursor_.load(std::memory_order_relaxed);
    bool stale = false;
    int16_t heard = 0;  // any bit of any sample copied
    while (length > 0) {
        const uint32_t toEnd = kRingBytes - cursor;
        const uint32_t bytes = length < toEnd ? length : toEnd;
        const uint32_t end = cursor + bytes;
        for (uint32_t b = cursor / kBlockBytes; b * kBlockBytes < end; ++b)
            if (fresh_[b].load(std::memory_order_acquire) == 0) stale = true;
        std::memcpy(out, reinterpret_cast<const uint8_t*>(ring_.get()) + cursor, bytes);
        for (uint32_t i = cursor / 2; i < end / 2; ++i) heard |= ring_[i];
        // Blocks played to their end wait for the stream's next lap.
        for (uint32_t b = cursor / kBlockBytes; (b + 1) * kBlockBytes <= end; ++b)
            fresh_[b].store(0, std::memory_order_relaxed);
        out += bytes;
        length -= bytes;
        cursor = end & (kRingBytes - 1);
    }
    cursor_.store(cursor, std::memory_order_release);
    if (stale) underruns_.fetch_add(1, std::memory_order_relaxed);
    if (heard != 0)
        quietPulls_.store(0, std::memory_order_release);
    else if (quietPulls_.load(std::memory_order_relaxed) < kQuietPulls)
        quietPulls_.fetch_add(1, std::memory_order_release);
    if (fading_.load(std::memory_order_acquire)) fade(out - total, total);
}

// The closing fade: a linear ramp from full to silence over kFadeFrames,
// then silence, applied to what the device is about to play.
void SdlSoundDevice::fade(uint8_t* bytes, uint32_t length) noexcept {
    auto* samples = reinterpret_cast<int16_t*>(bytes);
    const uint32_t frames = length / kFrameBytes;
    uint32_t left = fadeLeft_.load(std::memory_order_relaxed);
    for (uint32_t f = 0; f < frames; ++f) {
        const float gain = static_cast<float>(left) * (1.0f / kFadeFrames);
        for (uint32_t c = 0; c < kOutputChannels; ++c) {
            int16_t& s = samples[f * kOutputChannels + c];
            s = static_cast<int16_t>(std::lrint(static_cast<float>(s) * gain));
        }
        if (left > 0) --left;
    }
    fadeLeft_.store(left, std::memory_order_release);
}

}  // namespace ml
