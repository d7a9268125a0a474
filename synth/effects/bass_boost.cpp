#include "synth/effects/bass_boost.h"

#include <cmath>

#include "synth/units/synth_math.h"

namespace ml {

namespace {

// One side of the block. The guard stays in the signal (and in the state), so
// a constant input v settles near (v + 2^-18) × A².
template <float StereoFrame::*Side>
void renderSide(StereoFrame* buffer, int32_t frames, float b0, float b1, float b2, float a1,
                float a2, float& x1, float& x2, float& y1, float& y2) noexcept {
    float px1 = x1;
    float px2 = x2;
    float py1 = y1;
    float py2 = y2;
    for (int32_t i = 0; i < frames; ++i) {
        const float u = buffer[i].*Side + kDenormalGuard;
        const float y = u * b0 + ((px1 * b1 - py1 * a1) + (px2 * b2 - py2 * a2));  // direct form I
        px2 = px1;
        px1 = u;
        py2 = py1;
        py1 = y;
        buffer[i].*Side = y;
    }
    x1 = px1;
    x2 = px2;
    y1 = py1;
    y2 = py2;
}

}  // namespace

void BassBoost::init() noexcept {}

void BassBoost::set(float amount, const SampleRateTables& tables) noexcept {
    enabled = roundToInt(amount);
    if (enabled == 0) return;

    const float a = pow2(amount * 0.0078125f);  // the 0 Hz gain is a²
    const float s = tables.boostSin;
    const float c = tables.boostCos;
    // K = sqrt(2A) × s, in the expanded form whose rounding the output depends on
    const float k = std::sqrt((a * a + 1.0f) - (a - 1.0f) * (a - 1.0f)) * s;
    const float ap1 = a + 1.0f;
    const float am1 = a - 1.0f;
    const float a0 = (ap1 + am1 * c) + k;
    const float inv = 1.0f / a0;
    b0 = (a * ((ap1 - am1 * c) + k)) * inv;
    b1 = ((2.0f * a) * (am1 - ap1 * c)) * inv;
    b2 = (a * ((ap1 - am1 * c) - k)) * inv;
    a1 = (-2.0f * (am1 + ap1 * c)) * inv;
    a2 = ((ap1 + am1 * c) - k) * inv;
}

void BassBoost::render(StereoFrame* buffer, int32_t frames) noexcept {
    if ((enabled & 0xFF) == 0) return;
    // The whole block's left side, then its right side.
    renderSide<&StereoFrame::left>(buffer, frames, b0, b1, b2, a1, a2, x1[0], x2[0], y1[0], y2[0]);
    renderSide<&StereoFrame::right>(buffer, frames, b0, b1, b2, a1, a2, x1[1], x2[1], y1[1], y2[1]);
}

}  // namespace ml
