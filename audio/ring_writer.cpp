#include "audio/ring_writer.h"

#include <cstring>

namespace ml {

void convertToPcm(const float* in, int16_t* out, uint32_t count, float volume) noexcept {
    for (uint32_t i = 0; i < count; ++i) out[i] = pcmSample(in[i], volume);
}

RingWriter::RingWriter() : mix_(new StereoFrame[kRingFrames]()) {}

void RingWriter::reset(SoundDevice* device, RenderCallback callback, void* context) noexcept {
    device_ = device;
    callback_ = callback;
    context_ = context;
    lastWrite_ = 0;
    writtenTotal_ = static_cast<uint32_t>(kRingStartTotal);
    lastPosition_ = kRingStartTotal;
}

bool RingWriter::clearRing() noexcept {
    RingParts parts;
    if (device_->lock(0, kRingBytes, parts) != DeviceStatus::Ok) return false;
    if (parts.first) std::memset(parts.first, 0, parts.firstBytes);
    if (parts.second) std::memset(parts.second, 0, parts.secondBytes);
    device_->unlock(parts);
    return true;
}

uint32_t RingWriter::fill() noexcept {
    int restores = 0;
    for (;;) {
        // Where the device plays now.
        uint32_t cursor = 0;
        DeviceStatus status = device_->playCursor(cursor);
        if (status == DeviceStatus::Lost) {
            if (restores++ < kRestoresPerCycle && device_->restore()) continue;
            return 0;
        }
        if (status != DeviceStatus::Ok) return 0;

        // The stretch passed since the last cycle, in whole steps of 8 frames.
        const uint32_t current = (cursor & (kRingBytes - 1)) & ~(kCursorGrain - 1);
        const uint32_t amount = (current - lastWrite_) & (kRingBytes - 1);
        if (amount == 0) return 0;

        // Lock it. The total grows only once the lock has held, so a retry
        // after a lost device does not count the same bytes twice.
        RingParts parts;
        status = device_->lock(lastWrite_, amount, parts);
        if (status == DeviceStatus::Lost) {
            if (restores++ < kRestoresPerCycle && device_->restore()) continue;
            return 0;
        }
        const bool locked = status == DeviceStatus::Ok;
        if (!locked) parts = RingParts{};
        // A failed lock still counts the stretch, so the total stays in step with the device.
        writtenTotal_ += amount;
        lastWrite_ = current;

        // Exactly the frames the device has played.
        const uint32_t frames = amount / kFrameBytes;
        callback_(context_, mix_.get(), frames);

        // First part, then second, from the start of the mix buffer on.
        const float volume = volume_.load(std::memory_order_relaxed);
        const float* in = &mix_[0].left;
        uint32_t samples = amount / 2;
        const uint32_t firstSamples = parts.firstBytes / 2 < samples ? parts.firstBytes / 2 : samples;
        if (parts.first) convertToPcm(in, parts.first, firstSamples, volume);
        samples -= firstSamples;
        const uint32_t secondSamples = parts.secondBytes / 2 < samples ? parts.secondBytes / 2 : samples;
        if (parts.second) convertToPcm(in + firstSamples, parts.second, secondSamples, volume);

        if (locked) device_->unlock(parts);
        return frames;
    }
}

int32_t RingWriter::position() noexcept {
    uint32_t cursor = 0;
    if (device_ == nullptr || device_->playCursor(cursor) != DeviceStatus::Ok) return lastPosition_;
    const uint32_t distance = (cursor - lastWrite_) & (kRingBytes - 1);
    // A quarter ring or more means no cycle has followed the cursor for about
    // 93 ms (the stream is stalled or lapped); the last answer stands.
    if (distance >= kRingBytes / 4) return lastPosition_;
    lastPosition_ = static_cast<int32_t>(writtenTotal_ + distance);
    return lastPosition_;
}

}  // namespace ml
