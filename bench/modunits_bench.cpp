// Cost of the envelope, LFO, DC filter and bass boost. Per-sample units report
// items per second in samples (frames for stereo); the control-rate units in
// advances. The filters start every iteration from the same input block (a
// 1 KiB copy, included in the figures) so that repeated passes cannot grow
// the signal into infinities.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "bench/bench_tables.h"
#include "synth/effects/bass_boost.h"
#include "synth/core/core_types.h"
#include "synth/units/dc_filter.h"
#include "synth/units/envelope.h"
#include "synth/units/lfo.h"

namespace ml {
namespace {

constexpr int32_t kFrames = 128;  // one control block at 44100 Hz

void fillMono(float* v, int32_t count) {
    for (int32_t i = 0; i < count; ++i) v[i] = static_cast<float>((i * 37) % 23 - 11) * 0.04f;
}

// The left side is the fillMono pattern. The right repeats every 19 frames instead of 23 and stays
// within -0.45 and 0.45, so the two sides carry different signals.
void fillStereo(StereoFrame* v, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        v[i].left = static_cast<float>((i * 37) % 23 - 11) * 0.04f;
        v[i].right = static_cast<float>((i * 29) % 19 - 9) * 0.05f;
    }
}

// Times advance alone, since set runs once before the loop.
void BM_EnvelopeAdvance(benchmark::State& state) {
    const float params[6] = {20.0f, 64.0f, 40.0f, 60.0f, 64.0f, 127.0f};
    Envelope env{};
    env.init();
    env.set(params);
    int32_t block = 0;
    for (auto _ : state) {
        // The gate follows a cycle of 1024 blocks: on for blocks 0 to 699, off for 700 to 1023,
        // then on again. The average therefore covers held and released blocks alike.
        env.advance((block & 1023) < 700 ? 1 : 0);  // attack, decay, sustain, release
        ++block;
        benchmark::DoNotOptimize(env.output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeAdvance);

// Sets the parameters again before each advance, with the same values as BM_EnvelopeAdvance and
// the gate always on.
void BM_EnvelopeSetAndAdvance(benchmark::State& state) {
    const float params[6] = {20.0f, 64.0f, 40.0f, 60.0f, 64.0f, 127.0f};
    Envelope env{};
    env.init();
    // Puts the envelope in its attack by hand before the first pass.
    env.stage = EnvelopeStage::Attack;
    for (auto _ : state) {
        env.set(params);
        env.advance(1);
        benchmark::DoNotOptimize(env.output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeSetAndAdvance);

// The range argument goes into the first parameter and picks the waveform; the other six stay
// fixed, so the runs differ in waveform only.
void BM_LfoAdvance(benchmark::State& state) {
    const float params[7] = {static_cast<float>(state.range(0)), 0.0f, 0.0f, 100.0f, 0.0f, 2.0f, 64.0f};
    Lfo lfo{};
    lfo.init(0x2545F491u);
    lfo.set(params);
    for (auto _ : state) {
        lfo.advance();
        benchmark::DoNotOptimize(lfo.output);
    }
    state.SetItemsProcessed(state.iterations());
}
// Saw, Triangle, Square, Sine, SampleHold
BENCHMARK(BM_LfoAdvance)->DenseRange(0, 4);

// Same start value and parameters as BM_LfoAdvance with argument 3, the sine, so the gap between
// the two figures is roughly the cost of set.
void BM_LfoSetAndAdvance(benchmark::State& state) {
    const float params[7] = {3.0f, 0.0f, 0.0f, 100.0f, 0.0f, 2.0f, 64.0f};
    Lfo lfo{};
    lfo.init(0x2545F491u);
    for (auto _ : state) {
        lfo.set(params);
        lfo.advance();
        benchmark::DoNotOptimize(lfo.output);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LfoSetAndAdvance);

// Filters in place, with buffer as both input and output, so source has to stay untouched for the
// next copy. init runs once, before the loop, and is not timed.
void BM_DcFilterMono(benchmark::State& state) {
    const SampleRateTables tables = bench::tables44k();
    float source[kFrames];
    float buffer[kFrames];
    fillMono(source, kFrames);
    DcFilter dc{};
    dc.init();
    for (auto _ : state) {
        std::copy(source, source + kFrames, buffer);
        dc.renderMono(buffer, buffer, kFrames, tables);
        benchmark::DoNotOptimize(buffer);
        // Makes the compiler treat the filtered samples as read, so the stores into buffer cannot
        // be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DcFilterMono);

void BM_DcFilterStereo(benchmark::State& state) {
    const SampleRateTables tables = bench::tables44k();
    StereoFrame source[kFrames];
    StereoFrame buffer[kFrames];
    fillStereo(source, kFrames);
    DcFilter dc{};
    dc.init();
    for (auto _ : state) {
        std::copy(source, source + kFrames, buffer);
        dc.renderStereo(buffer, buffer, kFrames, tables);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DcFilterStereo);

// The amount is set once before the loop, so the figure holds the render and the copy but not the
// work of set.
void BM_BassBoostRender(benchmark::State& state) {
    const SampleRateTables tables = bench::tables44k();
    StereoFrame source[kFrames];
    StereoFrame buffer[kFrames];
    fillStereo(source, kFrames);
    BassBoost boost{};
    boost.init();
    boost.set(static_cast<float>(state.range(0)), tables);
    for (auto _ : state) {
        std::copy(source, source + kFrames, buffer);
        boost.render(buffer, kFrames);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
// amount 0 (off) and 100 (on)
BENCHMARK(BM_BassBoostRender)->Arg(0)->Arg(100);

// Times set alone; nothing is rendered.
void BM_BassBoostSet(benchmark::State& state) {
    const SampleRateTables tables = bench::tables44k();
    BassBoost boost{};
    boost.init();
    float amount = 1.0f;
    for (auto _ : state) {
        boost.set(amount, tables);
        // Steps through 1 to 127 and back to 1, so each call gets a different amount from the one
        // before and the off setting, 0, never comes up.
        amount = amount < 127.0f ? amount + 1.0f : 1.0f;
        benchmark::DoNotOptimize(boost.b0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BassBoostSet);

}  // namespace
}  // namespace ml
