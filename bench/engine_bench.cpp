// Cost of one control block with every voice slot sounding.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/engine/synth_engine.h"

namespace {

// One patch: two detuned saws and a pulse through a resonant low-pass, with
// chorus, bass boost and a compressor on the strip and routes from the LFO.
std::vector<uint8_t> benchPatchMap() {
    uint8_t p[90] = {
        64, 64, 1, 0, 64, 66, 60, 50, 1, 0, 64, 62, 80, 50, 2, 0, 52, 64, 64, 40,
        1, 80, 60, 6, 90, 30, 1, 64, 1, 40, 90, 64, 10, 64, 110, 64, 50, 120,
        20, 70, 90, 60, 60, 100, 3, 0, 0, 70, 0, 0, 40, 1, 1, 0, 50, 0, 2, 30, 2,
        100, 0, 0, 0, 0, 60, 40, 0, 40, 1, 50, 110, 64, 90, 60, 40, 50, 60, 60, 90,
        1, 0, 1, 5, 50, 90, 30, 60, 70, 64, 2};
    const uint8_t routes[] = {10, 100, 21, 0, 110, 37};
    std::vector<uint8_t> map = {4, 0, 0, 0};
    map.insert(map.end(), p, p + 90);
    map.insert(map.end(), routes, routes + sizeof(routes));
    return map;
}

void BM_ControlBlockAllVoices(benchmark::State& state) {
    const std::vector<uint8_t> map = benchPatchMap();
    auto engine = std::make_unique<ml::SynthEngine>();
    engine->setRandomSeed(1);
    engine->init(map.data(), 44100);
    const uint8_t globals[23] = {52, 127, 34, 64, 82, 87, 79, 80, 12, 0, 64, 12, 98, 1, 1, 1, 2, 101, 13, 24, 64, 40, 0};
    engine->setGlobals(globals);
    engine->setMeterMode(1);
    std::vector<uint8_t> messages;
    for (int i = 0; i < ml::kVoiceCount; ++i) {
        messages.push_back(static_cast<uint8_t>(0x90 | (i % ml::kChannelCount)));
        messages.push_back(static_cast<uint8_t>(36 + i));
        messages.push_back(100);
    }
    messages.push_back(0xFD);
    engine->processMessages(messages.data());
    const int32_t n = engine->controlBlockLength();
    std::vector<float> out(2 * static_cast<size_t>(n));
    for (auto _ : state) {
        engine->render(out.data(), n, nullptr, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ControlBlockAllVoices);

}  // namespace
