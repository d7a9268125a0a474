#include "synth/core/wake_signal.h"

#include <chrono>

namespace ml {

WakeSignal::WakeSignal() {
    std::unique_lock<std::mutex> held(lock);
    woken.wait_for(held, std::chrono::nanoseconds(0));
    held.unlock();
    woken.notify_all();
}

void WakeSignal::wait(uint32_t ticket) noexcept {
    {
        std::unique_lock<std::mutex> held(lock);
        // A wake between prepare() and here has bumped the epoch already.
        while (epoch.load(std::memory_order_relaxed) == ticket) woken.wait(held);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeSignal::wake(bool all) noexcept {
    // Notified under the lock: a thread that comes to sleep after the bump
    // (with the new epoch) cannot take the one wake meant for an older
    // sleeper.
    const std::lock_guard<std::mutex> held(lock);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (all) {
        woken.notify_all();
    } else {
        woken.notify_one();
    }
}

}  // namespace ml
