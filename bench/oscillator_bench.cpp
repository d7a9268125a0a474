#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "bench/bench_tables.h"
#include "synth/core/core_types.h"
#include "synth/units/oscillator.h"

namespace {

// One control block at 44100 Hz, as a voice renders it.
constexpr int32_t kBlock = 128;

// Renders one oscillator into a voice-sized buffer, one control block per
// iteration; items are samples, so the rate reads as samples per second.
void oscillatorRender(benchmark::State& state) {
    const float mode = static_cast<float>(state.range(0));
    const float ring = static_cast<float>(state.range(1));
    const ml::SampleRateTables tables = ml::bench::tables44k();
    ml::Oscillator osc{};
    osc.init(0);
    osc.basePitch = 72.0f;
    const float params[ml::kOscParamCount] = {mode, ring, 64.0f, 70.0f, 40.0f, 100.0f};
    osc.set(params, tables);
    std::array<float, kBlock> input{};
    std::array<ml::StereoFrame, kBlock> aux{};
    for (int32_t i = 0; i < kBlock; ++i) {
        input[i] = 0.001f * static_cast<float>(i);
        aux[i] = {0.25f, -0.125f};
    }
    std::array<float, kBlock> buffer{};
    for (auto _ : state) {
        // A fresh copy each block, so that adding and multiplying never drift
        // into huge or subnormal values. Mode Off measures this copy alone.
        buffer = input;
        osc.render(buffer.data(), kBlock, aux.data(), aux.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    static constexpr const char* kNames[] = {"Off", "TriSaw", "Pulse", "Sine",
                                             "Noise", "PhaseMod", "Aux1", "Aux2"};
    state.SetLabel(std::string(kNames[state.range(0)]) + (state.range(1) ? " ring" : ""));
}
BENCHMARK(oscillatorRender)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}});

}  // namespace
