#include "synth/units/filter.h"

#include <algorithm>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr float kLadderShape = 0.8f;       // 0.800000011920929
constexpr float kFeedbackShape = 5.6f;     // 5.599999904632568

// The highest cutoff coefficient, the value cutoff 128 gives at 44100 Hz.
// Lower sample rates would scale the coefficient beyond it: the state-variable
// structure turns unstable from f ≈ 1.24 without resonance (f² + 2fq ≥ 4), and
// the ladder's stage factor K turns negative, so each stage rings at half the
// pass rate. Capping keeps both stable at every rate the engine runs at.
constexpr float kMaxCutoff = 1.0f;

template <FilterMode M>
void renderStateVariable(Filter& filter, const float* in, float* out, int32_t count) noexcept {
    const float f = filter.frequency;
    const float q = filter.damping;
    const int32_t stride = filter.stride;
    float low = filter.low;
    float band = filter.band;
    for (int32_t i = 0; i < count; ++i) {
        const float x = *in + kDenormalGuard;
        low = low + (band * f - kDenormalGuard);  // two passes per sample: the first
        float high = (x - band * q) - low;
        band = band + high * f;
        low = low + band * f;  // and the second, which gives the outputs
        high = (x - band * q) - low;
        band = band + high * f;
        if constexpr (M == FilterMode::LowPass) {
            *out = low;
        } else if constexpr (M == FilterMode::BandPass) {
            *out = band;
        } else if constexpr (M == FilterMode::HighPass) {
            *out = high;
        } else if constexpr (M == FilterMode::Notch) {
            *out = high + low;
        } else {
            *out = (high + band) + low;
        }
        in += stride;
        out += stride;
    }
    filter.low = low;
    filter.band = band;
}

struct LadderState {
    float p, k, r;  // coefficients
    float a, b, c, d, e;

    explicit LadderState(const Filter& filter) noexcept
        : p(filter.stageGain),
          k(filter.stageFactor),
          r(filter.feedback),
          a(filter.previousInput),
          b(filter.stage[0]),
          c(filter.stage[1]),
          d(filter.stage[2]),
          e(filter.stage[3]) {}

    // The ladder's two passes over one input sample.
    void step(float x) noexcept {
        for (int pass = 0; pass < 2; ++pass) {
            const float u = (x + kDenormalGuard) - e * r;  // input less the last stage's feedback
            const float b1 = (u + a) * p + b * k;  // four one-pole stages, each fed by the one before
            const float c1 = (b + b1) * p + c * k;
            const float d1 = (c + c1) * p + d * k;
            float e1 = (d + d1) * p + e * k;
            e1 = std::min(std::max(e1, -kLadderClipLimit), kLadderClipLimit);
            const float e2 = (e1 - ((e1 * e1) * e1) * kLadderSixth) - kDenormalGuard;  // cubic soft clip
            a = x;  // the next pass sees this input as the previous one
            b = b1;
            c = c1;
            d = d1;
            e = e2;
        }
    }

    void store(Filter& filter) const noexcept {
        filter.previousInput = a;
        filter.stage[0] = b;
        filter.stage[1] = c;
        filter.stage[2] = d;
        filter.stage[3] = e;
    }
};

template <FilterMode M>
void renderLadder(Filter& filter, const float* in, float* out, int32_t count) noexcept {
    const int32_t stride = filter.stride;
    LadderState state(filter);
    for (int32_t i = 0; i < count; ++i) {
        const float x = *in;
        state.step(x);
        if constexpr (M == FilterMode::LadderLowPass) {
            *out = state.e;
        } else {
            *out = x - state.e;
        }
        in += stride;
        out += stride;
    }
    state.store(filter);
}

// The pair forms below run both sides' recursions in one loop, where they
// overlap: each alone leaves the processor waiting on its previous result.
template <FilterMode M>
void renderStateVariablePair(Filter& left, Filter& right, StereoFrame* frames, int32_t count) noexcept {
    const float fL = left.frequency;
    const float qL = left.damping;
    const float fR = right.frequency;
    const float qR = right.damping;
    float lowL = left.low;
    float bandL = left.band;
    float lowR = right.low;
    float bandR = right.band;
    for (int32_t i = 0; i < count; ++i) {
        const float xL = frames[i].left + kDenormalGuard;
        const float xR = frames[i].right + kDenormalGuard;
        lowL = lowL + (bandL * fL - kDenormalGuard);
        lowR = lowR + (bandR * fR - kDenormalGuard);
        float highL = (xL - bandL * qL) - lowL;
        float highR = (xR - bandR * qR) - lowR;
        bandL = bandL + highL * fL;
        bandR = bandR + highR * fR;
        lowL = lowL + bandL * fL;
        lowR = lowR + bandR * fR;
        highL = (xL - bandL * qL) - lowL;
        highR = (xR - bandR * qR) - lowR;
        bandL = bandL + highL * fL;
        bandR = bandR + highR * fR;
        if constexpr (M == FilterMode::LowPass) {
            frames[i] = {lowL, lowR};
        } else if constexpr (M == FilterMode::BandPass) {
            frames[i] = {bandL, bandR};
        } else if constexpr (M == FilterMode::HighPass) {
            frames[i] = {highL, highR};
        } else if constexpr (M == FilterMode::Notch) {
            frames[i] = {highL + lowL, highR + lowR};
        } else {
            frames[i] = {(highL + bandL) + lowL, (highR + bandR) + lowR};
        }
    }
    left.low = lowL;
    left.band = bandL;
    right.low = lowR;
    right.band = bandR;
}


template <FilterMode M>
void renderLadderPair(Filter& left, Filter& right, StereoFrame* frames, int32_t count) noexcept {
    LadderState l(left);
    LadderState r(right);
    for (int32_t i = 0; i < count; ++i) {
        const float xL = frames[i].left;
        const float xR = frames[i].right;
        l.step(xL);
        r.step(xR);
        if constexpr (M == FilterMode::LadderLowPass) {
            frames[i] = {l.e, r.e};
        } else {
            frames[i] = {xL - l.e, xR - r.e};
        }
    }
    l.store(left);
    r.store(right);
}

}  // namespace

void Filter::init() noexcept {
    low = 0.0f;
    band = 0.0f;
    previousInput = 0.0f;
    stage[0] = 0.0f;
    stage[1] = 0.0f;
    stage[2] = 0.0f;
    stage[3] = 0.0f;
    stride = 1;
}

int32_t Filter::modeFrom(const float* params) noexcept { return roundToInt(params[0]); }

void Filter::set(const float* params, const SampleRateTables& tables) noexcept {
    mode = modeFrom(params);
    const float cutoff = std::min(expCurve10(params[1] * kParamScale) * tables.rateScale, kMaxCutoff);
    // Parameters beyond 0..128 would make the damping negative or above 1.
    const float resonance = std::clamp(params[2] * kParamScale, 0.0f, 1.0f);
    // Modes below 6 and the top value 128 take state-variable coefficients,
    // every other value from 6 up the ladder ones. Rendering uses mode & 7, so
    // a modulated mode such as 9 runs the state-variable path with the f and q
    // of the last state-variable set: that is how such values sound.
    if (mode < static_cast<int32_t>(FilterMode::LadderLowPass) || mode == 128) {
        frequency = cutoff;
        damping = 1.0f - resonance;
        return;
    }
    const float v = (cutoff * 0.5f) * 0.5f;
    const float t = 1.0f - v;
    const float p = ((t * v) * kLadderShape) + v;  // stage gain, warped towards the top
    stageGain = p;
    stageFactor = -((p + p) - 1.0f);
    // Resonance compensated for the stages' loss at low cutoffs.
    feedback = ((resonance * (1.0f + (0.5f * t) * ((kFeedbackShape * (t * t)) + (1.0f - t)))) * 2.0f) * 2.0f;
}

namespace {

// Calls stateVariable.operator()<M>() or ladder.operator()<M>() for the
// filter's mode M; nothing in bypass.
template <typename StateVariable, typename Ladder>
void forMode(int32_t mode, StateVariable&& stateVariable, Ladder&& ladder) noexcept {
    switch (static_cast<FilterMode>(mode & 7)) {
        case FilterMode::Bypass: break;
        case FilterMode::LowPass: stateVariable.template operator()<FilterMode::LowPass>(); break;
        case FilterMode::BandPass: stateVariable.template operator()<FilterMode::BandPass>(); break;
        case FilterMode::HighPass: stateVariable.template operator()<FilterMode::HighPass>(); break;
        case FilterMode::Notch: stateVariable.template operator()<FilterMode::Notch>(); break;
        case FilterMode::Peak: stateVariable.template operator()<FilterMode::Peak>(); break;
        case FilterMode::LadderLowPass: ladder.template operator()<FilterMode::LadderLowPass>(); break;
        case FilterMode::LadderHighPass: ladder.template operator()<FilterMode::LadderHighPass>(); break;
    }
}

}  // namespace

void Filter::render(const float* input, float* output, int32_t count) noexcept {
    if (static_cast<FilterMode>(mode & 7) == FilterMode::Bypass) {
        if (input != output) {
            for (int32_t i = 0; i < count; ++i) output[i * stride] = input[i * stride];
        }
        return;
    }
    forMode(
        mode, [&]<FilterMode M>() { renderStateVariable<M>(*this, input, output, count); },
        [&]<FilterMode M>() { renderLadder<M>(*this, input, output, count); });
}

void renderFilterPair(Filter& left, Filter& right, StereoFrame* frames, int32_t count) noexcept {
    forMode(
        left.mode, [&]<FilterMode M>() { renderStateVariablePair<M>(left, right, frames, count); },
        [&]<FilterMode M>() { renderLadderPair<M>(left, right, frames, count); });
}

}  // namespace ml
