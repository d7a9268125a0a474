// Cost of the speech channel per sample: one reader step and one render of a
// 128-sample control block per iteration, on a saw excitation.

#include <benchmark/benchmark.h>

#include <cstring>

#include "synth/speech/speech_synth.h"

namespace {

ml::SpeechSynth makeSpeech(const char* text) {
    ml::SpeechSynth s;
    std::memset(static_cast<void*>(&s), 0, sizeof(s));
    s.setSampleRate(44100);
    s.init();
    const char* table[ml::kSpeechTextSlots] = {text};
    s.setTexts(table);
    return s;
}

void BM_SpeechControlBlock(benchmark::State& state) {
    ml::SpeechSynth s = makeSpeech("hEHlow 2wrld sIHNG3IH4NG thAX4sAA4NG");
    constexpr int32_t kBlock = 128;
    ml::StereoFrame excitation[kBlock];
    for (int32_t i = 0; i < kBlock; ++i) {
        const float v = 0.5f * (static_cast<float>(i % 64) / 32.0f - 1.0f);
        excitation[i] = {v, v};
    }
    ml::StereoFrame buf[kBlock];
    for (auto _ : state) {
        std::memcpy(buf, excitation, sizeof(buf));
        s.advanceBlock();
        s.render(buf, kBlock);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SpeechControlBlock);

// The reader's share alone: one target set (seven resonators) per block.
void BM_SpeechAdvanceBlock(benchmark::State& state) {
    ml::SpeechSynth s = makeSpeech("hEHlow 2wrld sIHNG3IH4NG thAX4sAA4NG");
    for (auto _ : state) {
        s.advanceBlock();
        benchmark::DoNotOptimize(s.target);
    }
}
BENCHMARK(BM_SpeechAdvanceBlock);

}  // namespace
