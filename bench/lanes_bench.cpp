// One voice's oscillator and distortion, one control block per iteration:
// the plain unit against its lane kernel, baseline and AVX2. Items are
// samples.
//
//   build/bench/meadowlights_bench --benchmark_filter=Lane
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <string>

#include "bench/bench_tables.h"
#include "synth/lanes/lane_kernels.h"

namespace {

constexpr int32_t kBlock = 128;

enum Path : int64_t { kPlain = 0, kBaseline = 1, kAvx2 = 2 };

const char* pathName(int64_t path) { return path == kPlain ? "plain" : path == kBaseline ? "baseline" : "avx2"; }

// A voice's signal before the distortion (or under a phase-modulating
// oscillator): a few tones, loud enough to reach every shape's clamp.
std::array<float, kBlock> voiceSignal() {
    std::array<float, kBlock> x{};
    for (int32_t i = 0; i < kBlock; ++i) {
        const float t = static_cast<float>(i);
        x[i] = 0.8f * std::sin(t * 0.071f) + 0.5f * std::sin(t * 0.43f);
    }
    return x;
}

// Times one block of voiceSignal() per iteration through the plain unit
// or its kernels, as the path argument (range 1) says; render(kernels,
// buffer) gets null kernels for the plain unit.
template <class Render>
void timeBlocks(benchmark::State& state, Render render) {
    const std::array<float, kBlock> input = voiceSignal();
    std::array<float, kBlock> buffer{};
    const ml::LaneKernels* kernels = nullptr;
    if (state.range(1) != kPlain) {
        kernels = &ml::laneKernels(state.range(1) == kAvx2 ? ml::LaneIsa::Avx2 : ml::LaneIsa::Baseline);
    }
    for (auto _ : state) {
        buffer = input;
        render(kernels, buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Arguments: oscillator mode (Sine 3, PhaseMod 5), path.
void BM_LaneOscillator(benchmark::State& state) {
    const ml::SampleRateTables tables = ml::bench::tables44k();
    ml::Oscillator osc{};
    osc.init(0);
    osc.basePitch = 72.0f;
    const float params[ml::kOscParamCount] = {static_cast<float>(state.range(0)), 0.0f, 64.0f, 70.0f, 40.0f, 100.0f};
    osc.set(params, tables);
    timeBlocks(state, [&osc](const ml::LaneKernels* kernels, float* buffer) {
        if (kernels == nullptr) {
            osc.render(buffer, kBlock, nullptr, nullptr);
        } else {
            ml::renderOscillator(*kernels, osc, buffer, kBlock, nullptr, nullptr);
        }
    });
    state.SetLabel(std::string(state.range(0) == 3 ? "Sine " : "PhaseMod ") + pathName(state.range(1)));
}
BENCHMARK(BM_LaneOscillator)->ArgsProduct({{3, 5}, {kPlain, kBaseline, kAvx2}});

// Arguments: distortion mode (ArcTan 1, Clip 2, BitCrush 3), path.
void BM_LaneDistortion(benchmark::State& state) {
    const ml::SampleRateTables tables = ml::bench::tables44k();
    ml::Distortion distortion{};
    const float params[4] = {static_cast<float>(state.range(0)), 60.0f, 100.0f, 40.0f};
    distortion.set(params, tables);
    distortion.init();
    timeBlocks(state, [&distortion](const ml::LaneKernels* kernels, float* buffer) {
        if (kernels == nullptr) {
            distortion.renderMono(buffer, kBlock);
        } else {
            ml::renderDistortion(*kernels, distortion, buffer, kBlock);
        }
    });
    static constexpr const char* kNames[] = {"Off", "ArcTan", "Clip", "BitCrush"};
    state.SetLabel(std::string(kNames[state.range(0)]) + " " + pathName(state.range(1)));
}
BENCHMARK(BM_LaneDistortion)->ArgsProduct({{1, 2, 3}, {kPlain, kBaseline, kAvx2}});

}  // namespace
