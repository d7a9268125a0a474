#pragma once
// The headless twin of the sound device: the ring lives in memory and the
// play cursor moves only when a test moves it. Faults can be injected at each
// step, and every lock is recorded, so a test can follow the fill cycle
// without a sound card and without timing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/sound_device.h"

namespace ml {

class MemorySoundDevice : public SoundDevice {
public:
    enum class Step { None, Open, Lock, Play };

    // One call of lock(), as the stream made it.
    struct LockRecord {
        uint32_t offset;
        uint32_t bytes;
        uint32_t firstOffset;  // byte offset of the first part in the ring
        uint32_t firstBytes;
        uint32_t secondOffset;
        uint32_t secondBytes;
    };

    MemorySoundDevice();

    bool open() override;
    bool play() override;
    DeviceStatus playCursor(uint32_t& cursor) override;
    DeviceStatus lock(uint32_t offset, uint32_t bytes, RingParts& parts) override;
    void unlock(const RingParts& parts) override;
    bool restore() override;
    void close() override;
    uint64_t underruns() const override { return 0; }

    // Test controls; safe to call while a stream thread uses the device.
    void setPlayCursor(uint32_t cursor) { cursor_.store(cursor & (kRingBytes - 1)); }
    void advance(uint32_t bytes) { cursor_.store((cursor_.load() + bytes) & (kRingBytes - 1)); }
    void failAt(Step step) { failAt_ = step; }
    // The next `count` cursor queries report a lost device; restore() fails
    // `failedRestores` times before it works.
    void loseBuffer(int count, int failedRestores = 0);

    bool isOpen() const { return open_.load(); }
    bool isPlaying() const { return playing_.load(); }
    int openCount() const { return opens_.load(); }
    int closeCount() const { return closes_.load(); }
    int restoreCount() const { return restores_.load(); }
    int unlockCount() const { return unlocks_.load(); }
    // The locks since open() or clearLocks(), the first kLockRecords of them.
    std::vector<LockRecord> locks() const;
    // Only while no stream thread uses the device.
    void clearLocks() { lockCount_.store(0); }
    // The ring's samples (kRingBytes / 2), left and right interleaved.
    const int16_t* ring() const { return ring_.get(); }
    int16_t* ring() { return ring_.get(); }

private:
    std::unique_ptr<int16_t[]> ring_;
    std::atomic<uint32_t> cursor_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> playing_{false};
    std::atomic<int> opens_{0}, closes_{0}, restores_{0}, unlocks_{0};
    std::atomic<int> lostQueries_{0}, failedRestores_{0};
    std::atomic<Step> failAt_{Step::None};
    // Written by the stream's thread, published through lockCount_; never
    // overwritten, so reading needs no lock (and recording allocates nothing).
    static constexpr uint32_t kLockRecords = 1024;
    std::unique_ptr<LockRecord[]> lockRecords_;
    std::atomic<uint32_t> lockCount_{0};
};

}  // namespace ml
