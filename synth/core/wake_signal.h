#pragma once
// Where the export's idle threads sleep until another thread says there may
// be work (or a finished block) for them.
//
// A sleeper announces itself, takes a last look at what it waits for, and
// only then sleeps: signal.sleepWhile(nothing to do), which is
//
//     const uint32_t ticket = signal.prepare();
//     if (nothing to do) signal.wait(ticket); else signal.cancel();
//
// and a waker first makes what the sleeper looks for true (an atomic store
// or read-modify-write, sequentially consistent) and then calls notify. Both
// sides meet in the sleeper count: either the sleeper's last look sees the
// work, or the waker sees the sleeper and bumps the epoch the sleeper
// compares with, under the lock, so no wake-up is lost between the last look
// and the sleep. While nobody sleeps a notify is one atomic operation: the
// lock is taken only on the way into a sleep and to wake a sleeper.
//
// Built on the standard mutex and condition variable, which every runtime
// the program ships on keeps (the atomic wait of one of them loses
// wake-ups). Standard library only, as the rest of the synthesizer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ml {

class WakeSignal {
public:
    // Touches the lock and the condition variable once, so that a runtime
    // that sets them up on first use does so here and not in a render.
    WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Counts the calling thread as a sleeper; the ticket goes to wait(). The
    // caller must follow with exactly one wait() or cancel().
    uint32_t prepare() noexcept {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        return epoch.load(std::memory_order_seq_cst);
    }
    // Sleeps until a notify after prepare() (returns at once if there was
    // one), then stops counting as a sleeper.
    void wait(uint32_t ticket) noexcept;
    // Not sleeping after all.
    void cancel() noexcept { sleepers.fetch_sub(1, std::memory_order_seq_cst); }
    // Sleeps while `idle()`, the last look, holds once the thread counts as
    // a sleeper; returns at once when it does not.
    template <class Idle>
    void sleepWhile(Idle idle) noexcept {
        const uint32_t ticket = prepare();
        if (idle()) {
            wait(ticket);
        } else {
            cancel();
        }
    }

    bool hasSleepers() const noexcept { return sleepers.load(std::memory_order_seq_cst) > 0; }
    // Wakes one sleeper, or every one; nothing (one atomic add of 0) when none.
    void notifyOne() noexcept {
        if (sleepersAfterStore()) wake(false);
    }
    void notifyAll() noexcept {
        if (sleepersAfterStore()) wake(true);
    }

private:
    void wake(bool all) noexcept;
    // The waker's look at the sleeper count, after its store of what the
    // sleeper looks for. A read-modify-write rather than a load: the
    // standard orders a sequentially consistent store before a later load
    // too, but an emulator that runs the ARM64 build on x86-64 (the build's
    // tests run so) lets that load pass the store, and the wake-up was lost
    // about once in ten thousand turns. A read-modify-write it keeps in order.
    bool sleepersAfterStore() noexcept { return sleepers.fetch_add(0, std::memory_order_seq_cst) > 0; }

    std::atomic<uint32_t> epoch{0};  // bumped, under the lock, by every wake
    std::atomic<int32_t> sleepers{0};
    std::mutex lock;
    std::condition_variable woken;
};

}  // namespace ml
