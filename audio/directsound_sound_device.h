#pragma once
// The sound device on DirectSound: the ring is a looping secondary buffer of
// kRingBytes, 44100 Hz 16-bit stereo, whose play cursor the device itself
// moves on; the stream locks the stretch the cursor has passed and writes it
// one lap ahead of what is heard. A buffer the system takes away (another
// program claims the device) is lost and restored.

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>

#include "audio/sound_device.h"

struct IDirectSound;
struct IDirectSoundBuffer;
struct HWND__;

namespace ml {

class DirectSoundDevice : public SoundDevice {
public:
    // `window` is the window DirectSound ties the device's priority to; none
    // (a console program) takes the desktop's.
    explicit DirectSoundDevice(HWND__* window = nullptr);
    ~DirectSoundDevice() override;

    bool open() override;
    bool play() override;
    DeviceStatus playCursor(uint32_t& cursor) override;
    DeviceStatus lock(uint32_t offset, uint32_t bytes, RingParts& parts) override;
    void unlock(const RingParts& parts) override;
    bool restore() override;
    void close() override;
    uint64_t underruns() const override { return underruns_; }
    // How often a lost buffer was restored (the mixing thread counts them).
    uint64_t reopens() const { return reopens_.load(std::memory_order_relaxed); }

    // Why the last open() failed, with DirectSound's error code.
    const std::string& lastError() const { return lastError_; }

private:
    // Underruns are told in stretches of 8 frames (the stream's step): one
    // that the cursor passes without a write since its last lap is stale.
    static constexpr uint32_t kBlockBytes = 32;
    static constexpr uint32_t kBlocks = kRingBytes / kBlockBytes;

    bool fail(const char* what, long result);
    void notePlayed(uint32_t cursor) noexcept;

    HWND__* window_;
    IDirectSound* sound_ = nullptr;
    IDirectSoundBuffer* primary_ = nullptr;
    IDirectSoundBuffer* ring_ = nullptr;
    std::unique_ptr<uint8_t[]> fresh_;
    uint32_t playedBlock_ = 0;  // the block the cursor was in at the last query
    uint64_t underruns_ = 0;
    std::atomic<uint64_t> reopens_{0};
    std::string lastError_;
};

}  // namespace ml
