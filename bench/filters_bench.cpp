// Per-sample cost of the filter and distortion modes. Each iteration renders
// one control block of 128 samples (frames in stereo use); the "perSample"
// counter is the time per sample (per frame in stereo). The distortion
// benchmarks refill the block each time; "Off" shows what that costs.

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/bench_tables.h"
#include "synth/units/distortion.h"
#include "synth/units/filter.h"

namespace ml {
namespace {

constexpr int32_t kBlock = 128;

void fillSignal(float* samples, int32_t count) {
    for (int32_t i = 0; i < count; ++i) samples[i] = 0.6f * std::sin(0.05f * static_cast<float>(i));
}

void setPerSample(benchmark::State& state) {
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr const char* kFilterNames[] = {
    "Bypass", "LowPass", "BandPass", "HighPass", "Notch", "Peak", "LadderLowPass", "LadderHighPass",
};

void filterRender(benchmark::State& state) {
    const float mode = static_cast<float>(state.range(0));
    state.SetLabel(kFilterNames[state.range(0)]);
    Filter filter{};
    const float params[3] = {mode, 80.0f, 60.0f};
    filter.set(params, bench::tables44k());
    filter.init();
    float input[kBlock];
    float output[kBlock];
    fillSignal(input, kBlock);
    for (auto _ : state) {
        filter.render(input, output, kBlock);
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    setPerSample(state);
}
BENCHMARK(filterRender)->DenseRange(0, 7);

constexpr const char* kDistortionNames[] = {
    "Off", "ArcTan", "Clip", "BitCrush", "Decimate", "FilterLowPass", "FilterBandPass", "FilterHighPass",
    "FilterNotch", "FilterPeak", "FilterLadderLowPass", "FilterLadderHighPass",
};

Distortion makeDistortion(int64_t mode) {
    Distortion distortion{};
    const float params[4] = {static_cast<float>(mode), 60.0f, 90.0f, 50.0f};
    distortion.set(params, bench::tables44k());
    distortion.init();
    return distortion;
}

void distortionMono(benchmark::State& state) {
    state.SetLabel(kDistortionNames[state.range(0)]);
    Distortion distortion = makeDistortion(state.range(0));
    float source[kBlock];
    float buffer[kBlock];
    fillSignal(source, kBlock);
    for (auto _ : state) {
        // Fresh input each block so that the shapers never settle on a fixed point.
        for (int32_t i = 0; i < kBlock; ++i) buffer[i] = source[i];
        distortion.renderMono(buffer, kBlock);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    setPerSample(state);
}
BENCHMARK(distortionMono)->DenseRange(0, 11);

void distortionStereo(benchmark::State& state) {
    state.SetLabel(kDistortionNames[state.range(0)]);
    Distortion distortion = makeDistortion(state.range(0));
    float source[2 * kBlock];
    StereoFrame frames[kBlock];
    fillSignal(source, 2 * kBlock);
    for (auto _ : state) {
        for (int32_t i = 0; i < kBlock; ++i) frames[i] = {source[2 * i], source[2 * i + 1]};
        distortion.renderStereo(frames, kBlock);
        benchmark::DoNotOptimize(frames);
        benchmark::ClobberMemory();
    }
    setPerSample(state);
}
BENCHMARK(distortionStereo)->DenseRange(0, 11);

}  // namespace
}  // namespace ml
