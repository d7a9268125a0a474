#include "synth/effects/reverb.h"

#include <cfenv>
#include <cstddef>
#include <cstring>

#include "synth/core/synth_math.h"
#include "synth/core/underflow_watch.h"

namespace ml {
namespace {

// Gains that make a loop of each stage's left length fall by 60 dB in six
// seconds at 44100 Hz; set raises them to the power that gives the decay time.
constexpr float kBaseGain[6] = {0.9663846f, 0.9581864f, 0.9537839f, 0.95093316f, 0.9942601f, 0.9980447f};

// Global parameters come from raw song bytes. Above 128 the comb low-pass
// coefficient passes 1, where the loops can grow without bound.
float clampParam(float v) noexcept {
    if (!(v >= 0.0f)) return 0.0f;
    return v > 128.0f ? 128.0f : v;
}

struct Coefficients {
    float combGain[4];
    float allpassGain[2];
    float inputGain;
    float damp;
    float lowCut;
};

#if defined(FE_UNDERFLOW)
// The floating-point environment's underflow flag tells whether a block
// produced a tiny result.
inline float product(float a, float b) noexcept { return a * b; }
#else
// No floating-point flags here (WebAssembly): the products are watched one by
// one. A sum of floats never underflows (a tiny sum is exact), so products
// are all there is. One engine renders at a time where this applies.
bool gUnderflow = false;

inline float product(float a, float b) noexcept {
    const float r = a * b;
    if (productUnderflows(a, b, r)) gUnderflow = true;
    return r;
}
#endif

template <int32_t N>
inline int32_t advance(int32_t pos) noexcept {
    return pos + 1 == N ? 0 : pos + 1;
}

template <int32_t N>
inline float comb(float (&line)[N], int32_t& pos, float& state, float gain, float input, float damp) noexcept {
    const float b = line[pos];
    const float v = product(b, gain) + input;
    state = state + product(v - state, damp);
    line[pos] = state;
    pos = advance<N>(pos);
    return state;
}

template <int32_t N>
inline float allpass(float (&line)[N], int32_t& pos, float gain, float a) noexcept {
    const float b = line[pos];
    const float v = a + product(gain, b);
    line[pos] = v;
    pos = advance<N>(pos);
    return b - product(gain, v);
}

// One side's network for one frame; returns the high-passed output. Combs 1
// and 3 take the input inverted.
template <int32_t C0, int32_t C1, int32_t C2, int32_t C3, int32_t A0, int32_t A1>
inline float side(float (&comb0)[C0], float (&comb1)[C1], float (&comb2)[C2], float (&comb3)[C3],
                  float (&allpass0)[A0], float (&allpass1)[A1], int32_t (&pos)[6], float (&combState)[4],
                  float& hpState, const Coefficients& k, float x) noexcept {
    // Four parallel combs.
    const float out0 = comb(comb0, pos[0], combState[0], k.combGain[0], x, k.damp);
    const float out1 = comb(comb1, pos[1], combState[1], k.combGain[1], -x, k.damp);
    const float out2 = comb(comb2, pos[2], combState[2], k.combGain[2], x, k.damp);
    const float out3 = comb(comb3, pos[3], combState[3], k.combGain[3], -x, k.damp);
    float a = ((out0 + out1) + out2) + out3;
    // Two allpasses in series.
    a = allpass(allpass0, pos[4], k.allpassGain[0], a);
    a = allpass(allpass1, pos[5], k.allpassGain[1], a);
    // Low cut: subtract a one-pole low-pass.
    hpState = hpState + product(a - hpState, k.lowCut);
    return a - hpState;
}

// Kept out of line so that no arithmetic of the block moves across the
// clearing and the testing of the underflow flag around it.
[[gnu::noinline]] void renderFrames(Reverb& r, const float* input, StereoFrame* output, int32_t frames) noexcept {
    const Coefficients k = {{r.combGain[0], r.combGain[1], r.combGain[2], r.combGain[3]},
                            {r.allpassGain[0], r.allpassGain[1]},
                            r.inputGain,
                            r.damp,
                            r.lowCutCoef};
    for (int32_t i = 0; i < frames; ++i) {
        const float x = product(input[i], k.inputGain) + kDenormalGuard;
        output[i].left += side(r.combLineLeft0, r.combLineLeft1, r.combLineLeft2, r.combLineLeft3,
                               r.allpassLineLeft0, r.allpassLineLeft1, r.posLeft, r.combStateLeft,
                               r.hpStateLeft, k, x);
        output[i].right += side(r.combLineRight0, r.combLineRight1, r.combLineRight2, r.combLineRight3,
                                r.allpassLineRight0, r.allpassLineRight1, r.posRight, r.combStateRight,
                                r.hpStateRight, k, x);
    }
}

}  // namespace

void Reverb::init() noexcept {
    std::memset(static_cast<void*>(this), 0, sizeof(Reverb));
}

void Reverb::clearState() noexcept {
    constexpr size_t first = offsetof(Reverb, posLeft);
    std::memset(reinterpret_cast<unsigned char*>(this) + first, 0, sizeof(Reverb) - first);
}

void Reverb::set(const float* params, const SampleRateTables& tables) noexcept {
    const float time = clampParam(params[0]);
    const float brightness = clampParam(params[1]);
    const float lowCut = clampParam(params[2]);
    const float input = clampParam(params[3]);
    // The loops are fixed in samples; scaling the exponent by the rate keeps
    // the decay per second the same at every rate.
    const float t = 64.0f / (time + 1.0f);
    const float d = (t * t) * tables.rateScale;
    for (int k = 0; k < 4; ++k) combGain[k] = powXY(kBaseGain[k], d);
    for (int j = 0; j < 2; ++j) allpassGain[j] = powXY(kBaseGain[4 + j], d);
    damp = (brightness / 128.0f) * tables.rateScale;
    const float q = lowCut / 128.0f;
    lowCutCoef = ((q * q) * (q * q)) * tables.rateScale;
    inputGain = input / 128.0f;
}

void Reverb::render(const float* input, StereoFrame* output, int32_t frames) noexcept {
#if defined(FE_UNDERFLOW)
    std::feclearexcept(FE_UNDERFLOW);
    renderFrames(*this, input, output, frames);
    const bool underflow = std::fetestexcept(FE_UNDERFLOW) != 0;
#else
    gUnderflow = false;
    renderFrames(*this, input, output, frames);
    const bool underflow = gUnderflow;
#endif
    // Subnormal tails cost far more than the sound is worth: drop them all.
    if (underflow) clearState();
}

}  // namespace ml
