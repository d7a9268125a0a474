// A thread that sleeps on a WakeSignal after its last look is woken by a
// notify that comes after that look, however closely the two meet. The
// threads here sleep at once, without spinning first, so that the last look
// and the notify race in every round; a lost wake-up shows as a round that
// makes no progress, which a watchdog reports (and then unsticks) instead of
// letting the test hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "synth/core/wake_signal.h"

namespace ml {
namespace {

// Set once a wake-up was lost: every loop ends early.
std::atomic<bool> givenUp{false};

// Sleeps on `signal` until `value` reaches at least `wanted`, after looking
// `spins` times first: varied from round to round, so that the other side's
// notify falls anywhere between this side's last look and its sleep.
void sleepUntil(WakeSignal& signal, const std::atomic<int64_t>& value, int64_t wanted, int32_t spins = 0) {
    for (int32_t k = 0; k < spins && value.load(std::memory_order_seq_cst) < wanted; ++k) {
    }
    while (value.load(std::memory_order_seq_cst) < wanted && !givenUp.load()) {
        signal.sleepWhile([&] { return value.load(std::memory_order_seq_cst) < wanted; });
    }
}

// Watches `progress` while `done` is false: when it stands still for a
// second, that is a lost wake-up; it says so (givenUp) and from then on
// wakes every sleeper now and then, so that the test ends.
struct Watchdog {
    std::atomic<bool> done{false};
    std::atomic<int32_t> stalls{0};
    std::thread thread;

    Watchdog(const std::atomic<int64_t>& progress, std::vector<WakeSignal*> signals) {
        givenUp.store(false);
        thread = std::thread([this, &progress, signals] {
            int64_t last = -1;
            auto since = std::chrono::steady_clock::now();
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int64_t now = progress.load();
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                } else if (givenUp.load() || std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) {
                    if (!givenUp.exchange(true)) stalls.fetch_add(1);
                    for (WakeSignal* s : signals) s->notifyAll();
                }
            }
        });
    }
    ~Watchdog() {
        done.store(true);
        thread.join();
    }
};

TEST(WakeSignal, PingPongLosesNoWakeUp) {
    // Two threads hand a count back and forth, each sleeping until the
    // other's turn is over: every round is one notify meeting one sleep.
    for (const bool wakeAll : {false, true}) {
        SCOPED_TRACE(wakeAll ? "notifyAll" : "notifyOne");
        constexpr int64_t kRounds = 20000;
        WakeSignal toOther;
        WakeSignal toMain;
        std::atomic<int64_t> turn{0};  // even: the main thread's, odd: the other's
        int32_t stalls = 0;
        {
            Watchdog watchdog(turn, {&toOther, &toMain});
            std::thread other([&] {
                for (int64_t r = 0; r < kRounds && !givenUp.load(); ++r) {
                    sleepUntil(toOther, turn, 2 * r + 1, static_cast<int32_t>((r * 7919) % 1000));
                    turn.store(2 * r + 2, std::memory_order_seq_cst);
                    wakeAll ? toMain.notifyAll() : toMain.notifyOne();
                }
            });
            for (int64_t r = 0; r < kRounds && !givenUp.load(); ++r) {
                turn.store(2 * r + 1, std::memory_order_seq_cst);
                wakeAll ? toOther.notifyAll() : toOther.notifyOne();
                sleepUntil(toMain, turn, 2 * r + 2, static_cast<int32_t>((r * 104729) % 300));
            }
            other.join();
            stalls = watchdog.stalls.load();
        }
        EXPECT_EQ(stalls, 0) << "wake-ups were lost";
        EXPECT_EQ(turn.load(), 2 * kRounds);
    }
}

TEST(WakeSignal, NotifyAllWakesEverySleeper) {
    // Several threads sleep on one signal for each step; one notifyAll must
    // bring every one of them to the next step.
    constexpr int32_t kSleepers = 4;
    constexpr int64_t kSteps = 3000;
    WakeSignal steps;
    WakeSignal arrived;
    std::atomic<int64_t> step{0};
    std::atomic<int64_t> arrivals{0};
    int32_t stalls = 0;
    {
        Watchdog watchdog(arrivals, {&steps, &arrived});
        std::vector<std::thread> sleepers;
        for (int32_t k = 0; k < kSleepers; ++k) {
            sleepers.emplace_back([&] {
                for (int64_t s = 1; s <= kSteps && !givenUp.load(); ++s) {
                    sleepUntil(steps, step, s);
                    arrivals.fetch_add(1, std::memory_order_seq_cst);
                    arrived.notifyOne();
                }
            });
        }
        for (int64_t s = 1; s <= kSteps && !givenUp.load(); ++s) {
            step.store(s, std::memory_order_seq_cst);
            steps.notifyAll();
            sleepUntil(arrived, arrivals, s * kSleepers);
        }
        for (std::thread& t : sleepers) t.join();
        stalls = watchdog.stalls.load();
    }
    EXPECT_EQ(stalls, 0) << "a sleeper missed a notifyAll";
    EXPECT_EQ(arrivals.load(), kSteps * kSleepers);
}

TEST(WakeSignal, NotifyWithoutSleepersIsKeptForNoOne) {
    // A notify with nobody asleep is not saved up: the next sleeper's ticket
    // comes after it. A notify between prepare() and wait() is not lost.
    WakeSignal signal;
    EXPECT_FALSE(signal.hasSleepers());
    signal.notifyOne();
    signal.notifyAll();
    const uint32_t ticket = signal.prepare();
    EXPECT_TRUE(signal.hasSleepers());
    signal.notifyOne();
    signal.wait(ticket);  // returns at once
    EXPECT_FALSE(signal.hasSleepers());
    signal.prepare();
    signal.cancel();
    EXPECT_FALSE(signal.hasSleepers());
}

}  // namespace
}  // namespace ml
