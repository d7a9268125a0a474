#pragma once
// The sound device as the stream sees it: a looping ring of 16-bit stereo
// samples at 44100 Hz that the device plays endlessly, a play cursor, and a way
// to lock a stretch of the ring for writing.

#include <cstdint>

namespace ml {

constexpr int32_t kOutputRate = 44100;    // frames per second, fixed
constexpr uint32_t kOutputChannels = 2;   // left, right
constexpr uint32_t kFrameBytes = 4;       // two 16-bit samples
constexpr uint32_t kRingBytes = 65536;    // 16384 frames, about 371.5 ms
constexpr uint32_t kRingFrames = kRingBytes / kFrameBytes;
static_assert((kRingBytes & (kRingBytes - 1)) == 0, "the ring size must be a power of two");

enum class DeviceStatus {
    Ok,
    Failed,  // the call did not work; the caller goes on without it
    Lost,    // the device went away; restore() before trying again
};

// A locked stretch of the ring: one part, or two when it wraps past the end.
struct RingParts {
    int16_t* first = nullptr;
    uint32_t firstBytes = 0;
    int16_t* second = nullptr;
    uint32_t secondBytes = 0;
};

// Splits `bytes` from `offset` (both < kRingBytes, bytes ≤ kRingBytes) of a
// ring starting at `ring` into the part up to the ring's end and the rest.
inline RingParts splitRing(int16_t* ring, uint32_t offset, uint32_t bytes) noexcept {
    RingParts parts;
    const uint32_t toEnd = kRingBytes - offset;
    parts.first = ring + offset / 2;
    parts.firstBytes = bytes < toEnd ? bytes : toEnd;
    if (bytes > parts.firstBytes) {
        parts.second = ring;
        parts.secondBytes = bytes - parts.firstBytes;
    }
    return parts;
}

// Constructing a device acquires nothing; open() does, close() releases it.
// The stream calls every operation from one thread at a time.
class SoundDevice {
public:
    virtual ~SoundDevice() = default;

    // Acquires the device with a silent ring of kRingBytes, cursor at 0, not
    // yet playing. On failure it keeps nothing and returns false.
    virtual bool open() = 0;
    // Starts playing the ring in a loop.
    virtual bool play() = 0;
    // The byte offset in the ring (0..kRingBytes−1) that the device plays next.
    virtual DeviceStatus playCursor(uint32_t& cursor) = 0;
    // Makes `bytes` from `offset` writable; `parts` gets one or two pieces.
    virtual DeviceStatus lock(uint32_t offset, uint32_t bytes, RingParts& parts) = 0;
    // Hands a locked stretch back to the device for playing.
    virtual void unlock(const RingParts& parts) = 0;
    // Reacquires a lost device and goes on playing the same ring; false while
    // no device can be had.
    virtual bool restore() = 0;
    // Releases whatever open() and restore() acquired; harmless when closed.
    virtual void close() = 0;
    // Times the device found a stretch of the ring that had not been refilled
    // since it last played it, since open().
    virtual uint64_t underruns() const = 0;
};

}  // namespace ml
