// The worker pool runs every task of every job exactly once, however many
// threads share it and however the jobs follow each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "synth/core/worker_pool.h"

namespace ml {
namespace {

struct Tally {
    std::atomic<int32_t> runs[64];
    int32_t plain[64];  // written without atomics: the pool must publish it
};

void count(void* context, int32_t index) noexcept {
    auto* tally = static_cast<Tally*>(context);
    tally->runs[index].fetch_add(1, std::memory_order_relaxed);
    tally->plain[index] += 1;
}

TEST(WorkerPool, RunsEveryTaskOnceInJobsBackToBack) {
    for (int32_t threads : {1, 2, 3, 8, 15}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        Tally tally{};
        constexpr int32_t kJobs = 3000;
        for (int32_t job = 0; job < kJobs; ++job) {
            // Counts from 1 to 64 and back, so that late workers of a long
            // job meet the start of a short one.
            const int32_t tasks = 1 + (job * 37) % 64;
            pool.run(tasks, count, &tally);
            for (int32_t i = 0; i < tasks; ++i) {
                ASSERT_EQ(tally.runs[i].load(), 1) << "job " << job << " task " << i;
                ASSERT_EQ(tally.plain[i], 1);
                tally.runs[i].store(0);
                tally.plain[i] = 0;
            }
            ASSERT_EQ(tally.runs[tasks % 64].load(), 0);
        }
        pool.run(0, count, &tally);
        for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(tally.runs[i].load(), 0);
    }
}

// Workers that have gone to sleep between jobs wake and take part in the next.
struct Takers {
    std::thread::id ids[16];
};

void slowTask(void* context, int32_t index) noexcept {
    static_cast<Takers*>(context)->ids[index] = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(WorkerPool, WakesSleepingWorkers) {
    WorkerPool pool(4);
    for (int32_t round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Takers takers{};
        pool.run(16, slowTask, &takers);
        std::set<std::thread::id> distinct(std::begin(takers.ids), std::end(takers.ids));
        EXPECT_GT(distinct.size(), 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace ml
