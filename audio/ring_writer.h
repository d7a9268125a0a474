#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The fill cycle of the audio stream, free of threads and timing: find how far
// the device has played since the last cycle, ask the render callback for
// exactly those frames and write them, as 16-bit samples, into the stretch of
// the ring the play cursor has just passed. Each frame is thus heard one full
// ring (16384 frames) after it was rendered.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "audio/sound_device.h"
#include "synth/core/core_types.h"

namespace ml {

constexpr float kFullScale = 32768.0f;  // float sample 1.0 at volume 1.0
constexpr float kPcmLimit = 32600.0f;   // output clamp, deliberately short of 32767
constexpr uint32_t kCursorGrain = 32;   // bytes; the stream moves in steps of 8 frames
constexpr int32_t kRingStartTotal = -static_cast<int32_t>(kRingBytes);  // the initial silent lap

// x · volume rounded to nearest (ties to even) and clamped to ±32600. The clamp
// comes first, which gives the same value for every finite product (the limits
// are integers) and keeps the rounding in range for infinities; NaN is silence.
inline int16_t pcmSample(float x, float volume) noexcept {
    float v = x * volume;
    v = (v == v) ? v : 0.0f;
    v = v < -kPcmLimit ? -kPcmLimit : v;
    v = v > kPcmLimit ? kPcmLimit : v;
    return static_cast<int16_t>(std::lrint(v));
}

void convertToPcm(const float* in, int16_t* out, uint32_t count, float volume) noexcept;

class RingWriter {
public:
    RingWriter();

    // Forgets the previous stream: last write position 0, written total and
    // last position −65536. The device and callback must outlive their use.
    void reset(SoundDevice* device, RenderCallback callback, void* context) noexcept;
    // Fills the whole ring with silence; false if it could not be locked.
    bool clearRing() noexcept;
    // One fill cycle; the caller holds the stream's lock. Returns the frames
    // asked of the callback (a multiple of 8, at most 16376), 0 when the
    // cursor has not moved by 8 frames or the device stays lost.
    uint32_t fill() noexcept;
    // Bytes of rendered output played so far; negative while the initial
    // silence plays. The caller holds the stream's lock.
    int32_t position() noexcept;

    // The factor from float sample to 16-bit value; any thread, any time.
    void setVolumeFactor(float factor) noexcept { volume_.store(factor, std::memory_order_relaxed); }
    float volumeFactor() const noexcept { return volume_.load(std::memory_order_relaxed); }

    uint32_t lastWritePosition() const noexcept { return lastWrite_; }
    int32_t writtenTotal() const noexcept { return static_cast<int32_t>(writtenTotal_); }

private:
    // A lost device is restored this many times within one cycle; after that
    // the cycle ends and the next one tries again, so a device that cannot
    // come back does not keep the stream's lock forever.
    static constexpr int kRestoresPerCycle = 3;

    SoundDevice* device_ = nullptr;
    RenderCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::unique_ptr<StereoFrame[]> mix_;  // kRingFrames frames the callback renders into
    std::atomic<float> volume_{0.0f};
    uint32_t lastWrite_ = 0;  // byte offset in the ring, a multiple of kCursorGrain
    // Bytes handed to the ring, starting at −65536; kept unsigned so that the
    // wrap after 2^31 bytes (about 3.4 hours) is defined, read as signed.
    uint32_t writtenTotal_ = 0;
    int32_t lastPosition_ = 0;
};

}  // namespace ml
