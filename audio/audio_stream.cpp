#include "audio/audio_stream.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "audio/ring_writer.h"

namespace ml {

namespace {

constexpr auto kCycleTimeout = std::chrono::milliseconds(21);
constexpr auto kCloseTimeout = std::chrono::milliseconds(1000);
// Long enough for the device's closing fade and drain (about 300 ms) many
// times over; a close that takes longer waits on a server that is not there.
constexpr auto kDeviceCloseTimeout = std::chrono::milliseconds(2000);

#ifdef _WIN32
// The mixing thread runs above the program's other threads.
void raiseCurrentThreadPriority() noexcept { (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }
#else
constexpr int kRealTimePriority = 10;  // of 1..99: above ordinary work, below the kernel's own threads
constexpr int kRaisedNice = -10;

// The calling thread gets a real-time scheduling class where the system grants
// it, else a raised nice value, else stays as it is; a refusal is no error.
void raiseCurrentThreadPriority() noexcept {
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        sched_param param{};
        const int lowest = sched_get_priority_min(policy);
        const int highest = sched_get_priority_max(policy);
        param.sched_priority = kRealTimePriority < lowest ? lowest : (kRealTimePriority > highest ? highest : kRealTimePriority);
        if (pthread_setschedparam(pthread_self(), policy, &param) == 0) return;
    }
    // Linux applies a nice value given for a thread id to that thread alone.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, kRaisedNice);
}
#endif

}  // namespace

// Everything the mixing thread touches. The thread shares ownership, so a
// thread that outlives close() never finds its device or buffers freed.
struct AudioStream::Core {
    std::shared_ptr<SoundDevice> device;
    bool deviceOpen = false;
    RingWriter writer;
    std::timed_mutex streamLock;  // held for each whole fill cycle

    // The wake event (auto-reset) and the thread's end, under eventMutex.
    std::mutex eventMutex;
    std::condition_variable eventChanged;
    bool wakeSignalled = false;
    bool threadEnded = false;
    std::atomic<bool> quit{false};

    ~Core() {
        if (deviceOpen) device->close();
    }
};

bool AudioStream::start(std::shared_ptr<SoundDevice> device, RenderCallback callback, void* context) {
    close();
    if (!device || callback == nullptr) return false;

    auto core = std::make_shared<Core>();
    core->device = std::move(device);
    core->writer.reset(core->device.get(), callback, context);
    core_ = core;

    const bool ready = [&] {
        if (!core->device->open()) return false;
        core->deviceOpen = true;
        return core->writer.clearRing() && core->device->play();
    }();
    if (!ready) {
        close();
        return false;
    }
    core->writer.setVolumeFactor(kFullScale);
    try {
        thread_ = std::thread(mixingThread, core);
    } catch (const std::system_error&) {
        close();
        return false;
    }
    return true;
}

void AudioStream::mixingThread(std::shared_ptr<Core> core) {
    raiseCurrentThreadPriority();
    while (!core->quit.load()) {
        {
            std::unique_lock<std::mutex> event(core->eventMutex);
            core->eventChanged.wait_for(event, kCycleTimeout, [&] { return core->wakeSignalled; });
            core->wakeSignalled = false;
        }
        // Close wakes the thread to end it; no cycle is started after that.
        if (core->quit.load()) break;
        std::lock_guard<std::timed_mutex> cycle(core->streamLock);
        core->writer.fill();
    }
    {
        std::lock_guard<std::mutex> event(core->eventMutex);
        core->threadEnded = true;
    }
    core->eventChanged.notify_all();
}

bool AudioStream::close() {
    if (!core_) return true;
    std::shared_ptr<Core> core = std::move(core_);
    core->quit.store(true);
    if (thread_.joinable()) {
        bool ended;
        {
            std::unique_lock<std::mutex> event(core->eventMutex);
            core->wakeSignalled = true;
            core->eventChanged.notify_all();
            ended = core->eventChanged.wait_for(event, kCloseTimeout, [&] { return core->threadEnded; });
        }
        if (!ended) {
            thread_.detach();  // it holds the core, and releases the device when it ends
            return false;
        }
        thread_.join();
    }
    // With the thread gone this is the last reference: the device closes when
    // it goes, on a thread of its own so that a close that never returns (a
    // paused sound server) holds up nothing but that thread.
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    try {
        std::thread([core = std::move(core), closed = std::move(closed)]() mutable {
            core.reset();
            closed.set_value();
        }).detach();
    } catch (const std::system_error&) {
        core.reset();  // no thread to be had: close here, however long it takes
        return true;
    }
    return done.wait_for(kDeviceCloseTimeout) == std::future_status::ready;
}

void AudioStream::setVolume(float v) {
    if (core_) core_->writer.setVolumeFactor(v * kFullScale);
}

void AudioStream::lock() noexcept {
    std::shared_ptr<Core> core = core_;
    if (!core) return;
    core->streamLock.lock();
    lockedCore_ = std::move(core);
}

void AudioStream::unlock() noexcept {
    std::shared_ptr<Core> core = std::move(lockedCore_);
    if (core) core->streamLock.unlock();
}

void AudioStream::wake() {
    if (!core_) return;
    {
        std::lock_guard<std::mutex> event(core_->eventMutex);
        core_->wakeSignalled = true;
    }
    core_->eventChanged.notify_all();
}

int32_t AudioStream::position() {
    if (!core_) return 0;
    std::lock_guard<std::timed_mutex> guard(core_->streamLock);
    return core_->writer.position();
}

bool AudioStream::positionWithin(std::chrono::milliseconds wait, int32_t& bytes) {
    if (!core_) {
        bytes = 0;
        return true;
    }
    std::unique_lock<std::timed_mutex> guard(core_->streamLock, wait);
    if (!guard.owns_lock()) return false;
    bytes = core_->writer.position();
    return true;
}

}  // namespace ml
