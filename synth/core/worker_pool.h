#pragma once
// Render path (run): no allocation, no logging, no exceptions, and no lock
// but the one a thread takes to fall asleep or to wake a sleeper.
//
// A small pool of worker threads that share the tasks of one job with the
// thread that starts it. The engine hands it the independent steps of a
// control block (voice groups, channel strips); the tasks decide nothing about
// order, so the output does not depend on how many threads take part.
//
// Threads are started by the constructor and stopped by the destructor, never
// on the render path. Between jobs the workers spin for a short while, then
// sleep until the next job; run() waits for the job's last tasks the same
// way. When the machine is so busy that waiting for a worker costs more
// than the calling thread doing the whole job (a worker lost its core while
// it held a task), the engine renders the next blocks on the one-thread path
// for a while (worthSharing): the export is then about as fast as one
// thread, never much slower.
// One thread at a time may call run().

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "synth/core/wake_signal.h"

namespace ml {

class WorkerPool {
public:
    using Task = void (*)(void* context, int32_t index) noexcept;

    // threads: how many threads share a job, the calling thread included
    // (at least 1; 1 starts no thread and runs every task on the caller).
    // Throws std::system_error when the system refuses a thread.
    explicit WorkerPool(int32_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int32_t threadCount() const noexcept { return static_cast<int32_t>(workers_.size()) + 1; }

    // Runs task(context, i) for every i in [0, count), each exactly once, on
    // the workers and the calling thread, and returns when all have finished.
    // Everything the tasks wrote is visible to the caller afterwards.
    void run(int32_t count, Task task, void* context) noexcept;

    // Every core the process may run on (at least 1).
    static int32_t hardwareThreads() noexcept;

    // Whether the caller's next control block should share its work out.
    // After a job that took longer than the calling thread alone would have
    // (a worker lost its core while it held a task, or the workers were
    // awake and took no task), this is false for kMinSoloBlocks calls, so
    // that those blocks take the one-thread path; twice as many after each
    // further loss, up to kMaxSoloBlocks. Each job the workers win halves
    // the next run, down to kMinSoloBlocks.
    bool worthSharing() noexcept {
        if (soloBlocks_ == 0) return true;
        --soloBlocks_;
        return false;
    }
    static constexpr int32_t kMinSoloBlocks = 8;
    static constexpr int32_t kMaxSoloBlocks = 65536;

private:
    void workerLoop() noexcept;
    void stopWorkers() noexcept;
    // Takes and runs tasks of the job announced by `ticket` until none is
    // left; returns how many it ran.
    int32_t drain(uint64_t ticket) noexcept;

    // High 32 bits: job number; low 32 bits: next task index of that job.
    // Claiming a task is a compare-and-swap on the whole word, so a worker that
    // comes late can never take an index of the next job with the previous
    // job's task.
    std::atomic<uint64_t> ticket_{0};
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<int32_t> count_{0};
    std::atomic<int32_t> completed_{0};
    std::atomic<bool> stop_{false};
    WakeSignal work_;  // the workers sleep here between jobs
    WakeSignal done_;  // run() sleeps here until a task completes
    std::vector<std::thread> workers_;
    // The calling thread's own: blocks still to render alone, and how many
    // the next loss sets.
    int32_t soloBlocks_ = 0;
    int32_t soloRun_ = kMinSoloBlocks;
};

}  // namespace ml
