// Per-sample cost of the effect units, one control block (128 frames at
// 44100 Hz) per iteration. items_per_second counts frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_tables.h"
#include "synth/effects/compressor.h"
#include "synth/effects/mod_delay.h"
#include "synth/effects/reverb.h"

namespace {

using namespace ml;

// Times delay, compressor and reverb renders by feeding each the same block of seeded noise over
// and over. Each benchmark builds its unit, buffers and input before the timed loop, so setup is
// not measured, and the unit is not reset between iterations, so any state it keeps carries into
// the next block. Renders that work in one buffer get a fresh copy of the input each time; those
// with a separate master buffer read a const input that needs no refill.
constexpr int32_t kBlock = 128;

std::vector<float> noise(size_t count, uint32_t seed) {
    std::vector<float> out(count);
    for (float& x : out) {
        // Unsigned overflow wraps modulo 2^32, so a given seed yields the same samples on every
        // run.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly and scale to [-0.5, 0.5). Seed 1 steps to
        // 1015568748, which shifts to 3967065 and gives about -0.264.
        x = (static_cast<float>(seed >> 8) * 0x1p-23f - 1.0f) * 0.5f;
    }
    return out;
}

std::vector<StereoFrame> stereoNoise(size_t count, uint32_t seed) {
    const std::vector<float> n = noise(2 * count, seed);
    std::vector<StereoFrame> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = {n[2 * i], n[2 * i + 1]};
    return out;
}

void BM_ModDelayInsert(benchmark::State& state) {
    std::vector<float> left(kChannelDelayLength), right(kChannelDelayLength);
    ModDelay d{};
    d.bufferLeft = left.data();
    d.bufferRight = right.data();
    // Length minus one works as a wrap mask only while the length is a power of two.
    d.mask = kChannelDelayLength - 1;
    d.init();
    const float p[kModDelayParamCount] = {90, 100, 20, 24, 70, 40, 32};
    d.set(p, bench::tables44k());
    const std::vector<StereoFrame> input = stereoNoise(kBlock, 1);
    std::vector<StereoFrame> buffer(kBlock);
    for (auto _ : state) {
        // This copy is inside the timed loop, so its cost is part of the result.
        buffer = input;
        d.renderInsert(buffer.data(), kBlock);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ModDelayInsert);

void BM_ModDelaySend(benchmark::State& state) {
    std::vector<float> left(kGlobalDelayLength), right(kGlobalDelayLength);
    ModDelay d{};
    d.bufferLeft = left.data();
    d.bufferRight = right.data();
    d.mask = kGlobalDelayLength - 1;
    d.init();
    const float p[kModDelayParamCount] = {82, 87, 79, 80, 12, 0, 64};
    d.set(p, bench::tables44k());
    const std::vector<float> input = noise(kBlock, 2);
    std::vector<StereoFrame> master(kBlock);
    for (auto _ : state) {
        d.renderSend(input.data(), master.data(), kBlock);
        benchmark::DoNotOptimize(master.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_ModDelaySend);

// Arg: compressor mode parameter (1 peak, 2 RMS) × 10 + stereo parameter.
void BM_Compressor(benchmark::State& state) {
    // Integer division and remainder split the argument: 21 gives mode 2 and stereo 1.
    const float mode = static_cast<float>(state.range(0) / 10);
    const float stereo = static_cast<float>(state.range(0) % 10);
    auto c = std::make_unique<Compressor>();
    c->init();
    const float p[kCompressorParamCount] = {mode, stereo, 1, 2, 101, 13, 24, 64, 40};
    c->set(p);
    StereoFrame levels[kMaxBlockLength];
    const std::vector<StereoFrame> input = stereoNoise(kBlock, 3);
    std::vector<StereoFrame> buffer(kBlock);
    for (auto _ : state) {
        buffer = input;
        c->render(buffer.data(), kBlock, levels);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Compressor)->Arg(10)->Arg(11)->Arg(20)->Arg(21);

void BM_Reverb(benchmark::State& state) {
    auto r = std::make_unique<Reverb>();
    r->init();
    const float p[kReverbParamCount] = {52, 127, 34, 64};
    r->set(p, bench::tables44k());
    const std::vector<float> input = noise(kBlock, 4);
    std::vector<StereoFrame> master(kBlock);
    for (auto _ : state) {
        r->render(input.data(), master.data(), kBlock);
        benchmark::DoNotOptimize(master.data());
    }
    // 1000 iterations count as 128000 frames; items_per_second divided by 44100 tells how many
    // times faster than real time the unit runs.
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Reverb);

}  // namespace
