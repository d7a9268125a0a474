// Export speed of whole songs as real-time factors (seconds of audio rendered
// per second), for a dense song (about 37 voices busy on 16 channels) and a
// song that keeps all 64 voices busy: the plain serial render the lane render
// is checked against, and the lane render on one thread and on every core.
// Also the cost of single control blocks, as percentiles in microseconds.
//
//   build/bench/meadowlights_bench --benchmark_filter=Song
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "support/busy_songs.h"
#include "synth/core/worker_pool.h"
#include "synth/engine/block_pipeline.h"
#include "synth/engine/synth_engine.h"

namespace {

constexpr int32_t kSongBlocks = 1500;  // 4.35 s at 44100 Hz

enum Song : int64_t { kDense = 0, kFull = 1 };
enum Path : int64_t { kReference = 0, kLanes = 1 };

const ml::test::BusySong& songFor(int64_t song) {
    static const ml::test::BusySong dense = ml::test::denseSong(kSongBlocks);
    static const ml::test::BusySong full = ml::test::fullSong(kSongBlocks);
    return song == kDense ? dense : full;
}

// Arguments: song, path, threads (0: every core).
void BM_Song(benchmark::State& state) {
    const ml::test::BusySong& song = songFor(state.range(0));
    const bool reference = state.range(1) == kReference;
    const int32_t threads =
        state.range(2) == 0 ? ml::WorkerPool::hardwareThreads() : static_cast<int32_t>(state.range(2));
    auto engine = std::make_unique<ml::SynthEngine>();
    std::unique_ptr<ml::WorkerPool> pool;
    if (threads > 1) pool = std::make_unique<ml::WorkerPool>(threads);
    engine->setReferenceRender(reference);
    engine->setWorkers(pool.get());
    std::vector<float> out(2 * ml::kMaxBlockLength);
    std::vector<double> blockMicros;
    blockMicros.reserve(static_cast<size_t>(kSongBlocks) * 64);
    double audioSeconds = 0.0;
    for (auto _ : state) {
        ml::test::startBusySong(*engine, song);
        const int32_t n = engine->controlBlockLength();
        for (size_t b = 0; b < song.messages.size(); ++b) {
            const auto start = std::chrono::steady_clock::now();
            ml::test::renderBusyBlock(*engine, song, b, out.data());
            const auto end = std::chrono::steady_clock::now();
            if (blockMicros.size() < blockMicros.capacity()) {
                blockMicros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
        }
        benchmark::DoNotOptimize(out.data());
        audioSeconds += static_cast<double>(n) * static_cast<double>(song.messages.size()) / 44100.0;
    }
    state.counters["threads"] = threads;
    state.counters["realtime_x"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    std::sort(blockMicros.begin(), blockMicros.end());
    const auto percentile = [&blockMicros](double p) {
        if (blockMicros.empty()) return 0.0;
        return blockMicros[static_cast<size_t>(p * static_cast<double>(blockMicros.size() - 1))];
    };
    state.counters["block_p50_us"] = percentile(0.50);
    state.counters["block_p90_us"] = percentile(0.90);
    state.counters["block_p99_us"] = percentile(0.99);
    state.counters["block_max_us"] = percentile(1.0);
}
BENCHMARK(BM_Song)
    ->ArgNames({"song", "lanes", "threads"})
    ->Args({kDense, kReference, 1})
    ->Args({kDense, kLanes, 1})
    ->Args({kDense, kLanes, 4})
    ->Args({kDense, kLanes, 0})
    ->Args({kFull, kReference, 1})
    ->Args({kFull, kLanes, 1})
    ->Args({kFull, kLanes, 4})
    ->Args({kFull, kLanes, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

bool keepLastFrame(void* context, const ml::StereoFrame* frames, int32_t count) {
    *static_cast<ml::StereoFrame*>(context) = frames[count - 1];
    return true;
}

// The export render: control blocks in flight side by side on `threads`
// threads (0: every core). Blocks overlap there, so only the rate counts.
void BM_SongPipeline(benchmark::State& state) {
    const ml::test::BusySong& song = songFor(state.range(0));
    const int32_t threads =
        state.range(1) == 0 ? ml::WorkerPool::hardwareThreads() : static_cast<int32_t>(state.range(1));
    auto control = std::make_unique<ml::SynthEngine>();
    auto sound = std::make_unique<ml::SynthEngine>();
    ml::StereoFrame last{};
    double audioSeconds = 0.0;
    for (auto _ : state) {
        ml::test::startBusySong(*control, song);
        ml::test::startBusySong(*sound, song);
        ml::BlockPipeline pipeline(*control, *sound, threads, keepLastFrame, &last);
        const int32_t n = control->controlBlockLength();
        for (const std::vector<uint8_t>& messages : song.messages) {
            if (!messages.empty()) control->processMessages(messages.data());
            pipeline.render(n);
        }
        pipeline.finish();
        benchmark::DoNotOptimize(last);
        audioSeconds += static_cast<double>(n) * static_cast<double>(song.messages.size()) / 44100.0;
    }
    state.counters["threads"] = threads;
    state.counters["realtime_x"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SongPipeline)
    ->ArgNames({"song", "threads"})
    ->Args({kDense, 2})
    ->Args({kDense, 4})
    ->Args({kDense, 8})
    ->Args({kDense, 0})
    ->Args({kFull, 2})
    ->Args({kFull, 4})
    ->Args({kFull, 8})
    ->Args({kFull, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
