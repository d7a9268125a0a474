#pragma once
// The streaming sound output: a mixing thread that keeps the device's ring
// filled from a RenderCallback, about every 21 ms, one ring (371.5 ms) ahead
// of what is heard. It knows nothing of songs; the caller supplies the
// callback and its context.
//
// Every operation is called from one controlling thread (the front end's):
// they read the stream's state without a lock. Set volume needs no lock of
// its own; a cycle that is running converts with the old or the new value.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/sound_device.h"
#include "synth/core/core_types.h"

namespace ml {

class AudioStream {
public:
    AudioStream() = default;
    ~AudioStream() { close(); }
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Opens the device, clears its ring, starts it playing and starts the
    // mixing thread, which from then on calls `callback(context, ...)`. A
    // running stream is closed first. On failure everything acquired is
    // released again and false is returned.
    bool start(std::shared_ptr<SoundDevice> device, RenderCallback callback, void* context);
    // Stops the thread and releases the device; a second close does nothing.
    // A thread that has not ended within a second is left to finish on its
    // own: it keeps the device until then and releases it as it ends. The
    // device's own close gets a few seconds too (a paused sound server never
    // answers it) and is then left to a thread of its own, so that a program
    // can always end. True when the device was released before close returned.
    bool close();
    // volume := v · 32768.
    void setVolume(float v);
    // The lock the mixing thread holds for each whole fill cycle, callback
    // included: while it is held, the callback does not run. Nothing happens
    // while no stream is running.
    void lock() noexcept;
    void unlock() noexcept;
    // Starts the next fill cycle now instead of at the 21 ms time-out.
    void wake();
    // Bytes (4 per frame) of rendered output played so far; negative while
    // the ring's initial silence plays; 0 while no stream is running.
    int32_t position();
    // The same, waiting at most `wait` for a fill cycle to end; false (and
    // `bytes` unchanged) when the cycle took longer, as one does whose device
    // call hangs.
    bool positionWithin(std::chrono::milliseconds wait, int32_t& bytes);
    bool running() const { return core_ != nullptr; }

private:
    struct Core;
    static void mixingThread(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    std::shared_ptr<Core> lockedCore_;  // the core whose lock lock() holds
    std::thread thread_;
};

}  // namespace ml
