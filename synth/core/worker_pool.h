#pragma once
// Render path (run): no allocation, no locks, no logging, no exceptions.
//
// A small pool of worker threads that share the tasks of one job with the
// thread that starts it. The engine hands it the independent steps of a
// control block (voice groups, channel strips); the tasks decide nothing about
// order, so the output does not depend on how many threads take part.
//
// Threads are started by the constructor and stopped by the destructor, never
// on the render path. Between jobs the workers spin for a short while, then
// sleep until the next job; run() waits for the job's last tasks the same
// way. It allocates nothing, and takes a lock only to sleep or to wake a
// sleeper (WakeSignal), never while the tasks flow.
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

    // Every core of the machine (at least 1).
    static int32_t hardwareThreads() noexcept;

private:
    void workerLoop() noexcept;
    void stopWorkers() noexcept;
    // Takes and runs tasks of the job announced by `ticket` until none is left.
    void drain(uint64_t ticket) noexcept;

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
};

}  // namespace ml
