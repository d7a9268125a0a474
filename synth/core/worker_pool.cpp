#include "synth/core/worker_pool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace ml {

namespace {

// About 50 µs of spinning before a worker sleeps: long enough to bridge the
// serial steps between the parallel ones of back-to-back control blocks, and
// short enough not to take a busy machine's cores from the threads that hold
// work.
constexpr int32_t kSpinRounds = 10000;
// The same for run() waiting for the last tasks of its job, which may be on
// a worker that lost its core.
constexpr int32_t kWaitRounds = 10000;

// One round of a spin wait. Every 64th round gives the processor away, so
// that on a machine with fewer cores than threads the thread that holds the
// work gets to run.
inline void relax(int32_t round) noexcept {
    if ((round & 63) == 63) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

constexpr uint64_t kIndexMask = 0xFFFFFFFFull;

}  // namespace

WorkerPool::WorkerPool(int32_t threads) {
    const int32_t workers = threads > 1 ? threads - 1 : 0;
    workers_.reserve(static_cast<size_t>(workers));
    try {
        for (int32_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // No destructor runs for a constructor that throws: the threads
        // already started must be stopped here.
        stopWorkers();
        throw;
    }
}

WorkerPool::~WorkerPool() { stopWorkers(); }

void WorkerPool::stopWorkers() noexcept {
    stop_.store(true, std::memory_order_seq_cst);
    work_.notifyAll();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

int32_t WorkerPool::hardwareThreads() noexcept {
#if defined(__linux__)
    // The cores this process may run on: a container, a CPU quota by
    // affinity or `taskset` leaves fewer than the machine has, and threads
    // beyond them only wait for each other's cores.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int32_t>(n);
}

int32_t WorkerPool::drain(uint64_t ticket) noexcept {
    const uint64_t job = ticket >> 32;
    const Task task = task_.load(std::memory_order_relaxed);
    void* const context = context_.load(std::memory_order_relaxed);
    const uint32_t count = static_cast<uint32_t>(count_.load(std::memory_order_relaxed));
    uint64_t t = ticket;
    int32_t ran = 0;
    for (;;) {
        if ((t >> 32) != job || (t & kIndexMask) >= count) return ran;
        if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acquire, std::memory_order_acquire)) {
            continue;  // t now holds the current ticket
        }
        task(context, static_cast<int32_t>(t & kIndexMask));
        ++ran;
        completed_.fetch_add(1, std::memory_order_seq_cst);
        done_.notifyOne();
        t = ticket_.load(std::memory_order_acquire);
    }
}

void WorkerPool::run(int32_t count, Task task, void* context) noexcept {
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
        for (int32_t i = 0; i < count; ++i) task(context, i);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    // Close the ticket under the new job number first: a worker still holding
    // the previous ticket then fails its claim instead of pairing an index
    // with the fields about to be written.
    const uint64_t job = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    ticket_.store((job << 32) | kIndexMask, std::memory_order_seq_cst);
    task_.store(task, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    completed_.store(0, std::memory_order_relaxed);
    const uint64_t ticket = job << 32;
    ticket_.store(ticket, std::memory_order_seq_cst);
    // Workers that were not asleep should take part at once.
    const bool awake = !work_.hasSleepers();
    work_.notifyAll();
    const int32_t own = drain(ticket);
    const auto ownDone = std::chrono::steady_clock::now();
    int32_t round = 0;
    for (int32_t done = completed_.load(std::memory_order_acquire); done < count;
         done = completed_.load(std::memory_order_acquire)) {
        if (++round < kWaitRounds) {
            relax(round);
            continue;
        }
        // The tasks still running are on workers that may be off their
        // cores: sleep until one finishes instead of taking a core from them.
        // Saying so before the last look means the worker cannot miss it.
        done_.sleepWhile([&] { return completed_.load(std::memory_order_seq_cst) == done; });
    }
    // Would this thread alone have been done sooner? Its own tasks tell how
    // long one takes here and now; a job that took longer than all of them
    // would have waited for a worker that lost its core (a busy machine).
    // Then the next blocks render here alone (worthSharing), twice as many
    // after each loss, before the workers get another try: at worst the pool
    // loses one such wait (tens of milliseconds on a crowded machine) per
    // run of lone blocks, a few seconds of one-thread work at the most,
    // which keeps it within a few hundredths of one thread.
    // A job this thread ran whole is lost too when the workers were awake
    // (they are off their cores), and tells nothing when they had to be
    // woken first.
    bool lost = own == count && awake;
    if (own > 0 && own < count) {
        const auto alone = (ownDone - started) * count / own;
        lost = std::chrono::steady_clock::now() - started > alone;
        // Halved, not started over: on a busy machine the workers win now
        // and then, and every loss on the way back up costs a wait.
        if (!lost) soloRun_ = soloRun_ / 2 > kMinSoloBlocks ? soloRun_ / 2 : kMinSoloBlocks;
    }
    if (lost) {
        soloBlocks_ = soloRun_;
        soloRun_ = soloRun_ * 2 < kMaxSoloBlocks ? soloRun_ * 2 : kMaxSoloBlocks;
    }
}

void WorkerPool::workerLoop() noexcept {
    uint64_t seenJob = ticket_.load(std::memory_order_acquire) >> 32;
    // A closed ticket is a job still being announced: not news yet.
    const auto nothingNew = [&seenJob](uint64_t t) noexcept {
        return (t >> 32) == seenJob || (t & kIndexMask) == kIndexMask;
    };
    while (!stop_.load(std::memory_order_acquire)) {
        uint64_t t = ticket_.load(std::memory_order_acquire);
        for (int32_t spin = 0; nothingNew(t) && spin < kSpinRounds; ++spin) {
            relax(spin);
            t = ticket_.load(std::memory_order_acquire);
        }
        if (nothingNew(t)) {
            // Nothing new for a while: sleep until run() or the destructor
            // bumps the wake counter. Counting as a sleeper before the last
            // look at the ticket means run() cannot miss this worker.
            work_.sleepWhile([&] {
                t = ticket_.load(std::memory_order_seq_cst);
                return nothingNew(t) && !stop_.load(std::memory_order_seq_cst);
            });
            continue;
        }
        seenJob = t >> 32;
        drain(t);
    }
}

}  // namespace ml
