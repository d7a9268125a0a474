#pragma once
// The sound device on SDL2's audio: SDL's audio callback pulls from our ring
// and moves the play cursor on. SDL reaches whichever sound server or driver
// the machine runs and converts to its rate, so the ring's frames are exactly
// 44100 Hz whatever the hardware does. A device that goes away is reported as
// lost and reopened by restore().

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/sound_device.h"

namespace ml {

class SdlSoundDevice : public SoundDevice {
public:
    SdlSoundDevice();
    ~SdlSoundDevice() override;

    bool open() override;
    bool play() override;
    DeviceStatus playCursor(uint32_t& cursor) override;
    DeviceStatus lock(uint32_t offset, uint32_t bytes, RingParts& parts) override;
    void unlock(const RingParts& parts) override;
    bool restore() override;
    // Fades out what is playing over 10 ms and lets the server play that out
    // before releasing the device, so that closing mid-song does not click;
    // after a while of silence it closes without.
    void close() override;
    uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

    // Times restore() reopened the device since open().
    uint64_t reopens() const { return reopens_.load(std::memory_order_relaxed); }
    // Why the last open() or restore() failed, in SDL's words.
    const std::string& lastError() const { return lastError_; }

private:
    // Bookkeeping for underruns, in stretches of 8 frames (the stream's step).
    static constexpr uint32_t kBlockBytes = 32;
    static constexpr uint32_t kBlocks = kRingBytes / kBlockBytes;

    static constexpr uint32_t kFadeFrames = 441;  // 10 ms

    static void audioCallback(void* self, uint8_t* out, int length);
    void fadeOut() noexcept;
    void fade(uint8_t* bytes, uint32_t length) noexcept;
    void pull(uint8_t* out, uint32_t length) noexcept;
    bool openDevice();

    std::unique_ptr<int16_t[]> ring_;
    // A block is fresh from the stream's unlock until the device has played
    // it to its end; playing a stale block is an underrun.
    std::unique_ptr<std::atomic<uint8_t>[]> fresh_;
    std::atomic<uint32_t> cursor_{0};  // written by SDL's thread only
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> reopens_{0};
    // Closing: frames of the fade still to play, or 0 when it is done. While
    // `fading_` is set, whatever follows the fade is silence.
    std::atomic<bool> fading_{false};
    std::atomic<uint32_t> fadeLeft_{0};
    // Device buffers in a row that held only silence, up to kQuietPulls;
    // kQuietPulls from open() until something is heard.
    std::atomic<uint32_t> quietPulls_{0};
    uint32_t deviceId_ = 0;
    bool subsystemUp_ = false;
    bool playing_ = false;
    std::string lastError_;
};

}  // namespace ml
