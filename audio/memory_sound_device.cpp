/*
 * Imitates a sound device in plain memory, with atomics carrying the cursor, the injected faults
 * and the counters between a test and the stream's thread. open() resets the cursor and the lock
 * record, so a test positions the cursor after the stream has started.
 */
#include "audio/memory_sound_device.h"

#include <cstring>

namespace ml {

MemorySoundDevice::MemorySoundDevice()
    : ring_(new int16_t[kRingBytes / 2]()), lockRecords_(new LockRecord[kLockRecords]()) {}

bool MemorySoundDevice::open() {
    if (failAt_ == Step::Open) return false;
    std::memset(ring_.get(), 0, kRingBytes);
    cursor_.store(0);
    lockCount_.store(0);
    open_.store(true);
    ++opens_;
    return true;
}

bool MemorySoundDevice::play() {
    if (failAt_ == Step::Play) return false;
    playing_.store(true);
    return true;
}

DeviceStatus MemorySoundDevice::playCursor(uint32_t& cursor) {
    if (!open_.load()) return DeviceStatus::Failed;
    int lost = lostQueries_.load();
    if (lost > 0) {
        // Each lost query uses up one fault. After loseBuffer(2, 1) the first fill cycle ends at
        // the failed restore; the second sees one more loss, restores and carries on.
        lostQueries_.store(lost - 1);
        return DeviceStatus::Lost;
    }
    cursor = cursor_.load();
    return DeviceStatus::Ok;
}

DeviceStatus MemorySoundDevice::lock(uint32_t offset, uint32_t bytes, RingParts& parts) {
    if (!open_.load() || failAt_ == Step::Lock || offset >= kRingBytes || bytes > kRingBytes)
        return DeviceStatus::Failed;
    parts = splitRing(ring_.get(), offset, bytes);
    // Pointer differences count 16-bit samples, so they are doubled to give bytes; an absent part
    // is recorded as offset 0.
    const auto byteOffset = [&](const int16_t* p) {
        return p ? static_cast<uint32_t>(p - ring_.get()) * 2 : 0u;
    };
    const uint32_t n = lockCount_.load(std::memory_order_relaxed);
    if (n < kLockRecords)
        lockRecords_[n] = {offset, bytes, byteOffset(parts.first), parts.firstBytes, byteOffset(parts.second),
                           parts.secondBytes};
    // The release store comes after the record is written, so a reader that sees the new count
    // also sees the record. The count runs on past kLockRecords, and locks() caps it.
    lockCount_.store(n + 1, std::memory_order_release);
    return DeviceStatus::Ok;
}

void MemorySoundDevice::unlock(const RingParts&) { ++unlocks_; }

bool MemorySoundDevice::restore() {
    ++restores_;
    int failing = failedRestores_.load();
    if (failing > 0) {
        failedRestores_.store(failing - 1);
        return false;
    }
    return true;
}

void MemorySoundDevice::close() {
    // Only a close that ends an open device is counted.
    if (!open_.load()) return;
    open_.store(false);
    playing_.store(false);
    ++closes_;
}

void MemorySoundDevice::loseBuffer(int count, int failedRestores) {
    lostQueries_.store(count);
    failedRestores_.store(failedRestores);
}

std::vector<MemorySoundDevice::LockRecord> MemorySoundDevice::locks() const {
    uint32_t n = lockCount_.load(std::memory_order_acquire);
    if (n > kLockRecords) n = kLockRecords;
    return std::vector<LockRecord>(lockRecords_.get(), lockRecords_.get() + n);
}

}  // namespace ml
