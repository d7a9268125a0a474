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

#if defined(__linux__)
#include <sched.h>
#endif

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

// A worker that loses its core while it holds a task (a busy machine) makes
// the job slower than the calling thread alone: the engine is then told to
// render the next blocks alone, for longer after each loss, and for shorter
// runs again as the workers win jobs.
struct Stalls {
    std::thread::id caller;
    int32_t callerMs;  // what a task takes on the calling thread
    int32_t workerMs;  // and on a worker
};

void stallTask(void* context, int32_t) noexcept {
    const auto* stalls = static_cast<const Stalls*>(context);
    const bool onCaller = std::this_thread::get_id() == stalls->caller;
    std::this_thread::sleep_for(std::chrono::milliseconds(onCaller ? stalls->callerMs : stalls->workerMs));
}

// Runs losing jobs until one counts (a worker must have taken a task, which
// on a busy machine may take a few tries); returns how many blocks then go
// alone before sharing is worth it again.
int32_t loneBlocksAfterALoss(WorkerPool& pool) {
    Stalls losing{std::this_thread::get_id(), 1, 40};
    for (int32_t attempt = 0; attempt < 50; ++attempt) {
        pool.run(4, stallTask, &losing);
        int32_t alone = 0;
        while (!pool.worthSharing()) ++alone;
        if (alone > 0) return alone;
    }
    return 0;
}

TEST(WorkerPool, AfterLosingToOneThreadTheBlocksGoAloneForAWhile) {
    WorkerPool pool(2);
    EXPECT_TRUE(pool.worthSharing());
    // Not a loss: the calling thread alone ran this job whole.
    Stalls quick{std::this_thread::get_id(), 0, 0};
    pool.run(1, stallTask, &quick);
    EXPECT_TRUE(pool.worthSharing());

    EXPECT_EQ(loneBlocksAfterALoss(pool), WorkerPool::kMinSoloBlocks);
    EXPECT_EQ(loneBlocksAfterALoss(pool), 2 * WorkerPool::kMinSoloBlocks);
    EXPECT_EQ(loneBlocksAfterALoss(pool), 4 * WorkerPool::kMinSoloBlocks);
    // Each job the worker wins (the calling thread is the slow one) halves
    // the next run: enough of them bring it back to the shortest. (More
    // than the three needed: in one, the worker may not have woken in time.)
    Stalls winning{std::this_thread::get_id(), 20, 0};
    for (int32_t k = 0; k < 8; ++k) pool.run(16, stallTask, &winning);
    EXPECT_TRUE(pool.worthSharing());
    EXPECT_EQ(loneBlocksAfterALoss(pool), WorkerPool::kMinSoloBlocks);
}

TEST(WorkerPool, LoneBlocksStopGrowingAtTheMost) {
    WorkerPool pool(2);
    int32_t alone = 0;
    for (int32_t loss = 0; loss < 20 && alone < WorkerPool::kMaxSoloBlocks; ++loss) alone = loneBlocksAfterALoss(pool);
    EXPECT_EQ(alone, WorkerPool::kMaxSoloBlocks);
    EXPECT_EQ(loneBlocksAfterALoss(pool), WorkerPool::kMaxSoloBlocks);
}

#if defined(__linux__)
// The default export's thread count is what the process may run on, not the
// machine: on one core of a 15-core machine (`taskset -c 0`), 15 threads took
// turns on it and lost to one thread.
TEST(WorkerPool, HardwareThreadsAreTheCoresTheProcessMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) cores.push_back(c);
    }
    EXPECT_EQ(WorkerPool::hardwareThreads(), static_cast<int32_t>(cores.size()));
    for (size_t allowed : {size_t{1}, size_t{2}}) {
        if (allowed > cores.size()) continue;
        SCOPED_TRACE(allowed);
        int32_t seen = 0;
        std::thread([&] {
            cpu_set_t few;
            CPU_ZERO(&few);
            for (size_t i = 0; i < allowed; ++i) CPU_SET(cores[i], &few);
            if (sched_setaffinity(0, sizeof few, &few) == 0) seen = WorkerPool::hardwareThreads();
        }).join();
        EXPECT_EQ(seen, static_cast<int32_t>(allowed));
    }
}
#endif

}  // namespace
}  // namespace ml
